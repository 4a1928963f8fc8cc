// Where the global keys come from.
//
// A key source watches one kind of input (the kernel's event devices, the X server, the desktop's
// GlobalShortcuts portal) on a thread of its own and reports what it saw to a KeySink: a key code
// went down or up, the source became able or unable to deliver keys. It knows nothing of what a
// binding means: the key monitor alone keeps the held keys, calls the gate, asks for cues and
// queues edges for the Dart side, so every rule about held keys holds for every source.
#ifndef RUNNER_KEYS_KEY_SOURCE_H_
#define RUNNER_KEYS_KEY_SOURCE_H_

#include <map>
#include <string>

namespace ptt_hook {

// Bound keys: Linux key code (KEY_* of <linux/input-event-codes.h>) -> "ptt", "mute" or "deafen".
// Several codes may be bound to one action.
using Bindings = std::map<int, std::string>;

// The desktop's own description of the trigger of each bound action ("ptt" -> "Right Ctrl"); an
// empty description: the desktop bound no key for that action.
using Triggers = std::map<std::string, std::string>;

class KeySource;

// Receives what running sources report. Called on a source's own thread, at any time between the
// source's Start and the return of its Stop.
class KeySink {
 public:
  // `code` (a Linux key code) went down or up. A source reports each physical edge once and
  // auto-repeat not at all. A source that loses track of a key it reported down (a device went
  // away, a portal session was closed for a rebinding) reports it up, unless it knows the key is
  // still down.
  virtual void OnKey(KeySource& source, int code, bool down) = 0;

  // The source became able (true) or unable (false) to deliver keys: the portal's shortcuts are
  // bound, or its session was closed or its bus went away; the X connection broke. After false
  // the source reports nothing more until it is stopped, and the keys it reported down and not up
  // are to be let go. A source that reported OnWaiting may report true again.
  virtual void OnAvailable(KeySource& source, bool available) = 0;

  // The source delivered keys and waits for its desktop again, which will answer later: the
  // portal restarts, or it binds the shortcuts anew. It is not lost: OnAvailable(true) tells when
  // it delivers again, OnAvailable(false) that it gave up. The keys it reported down and not up
  // are to be let go now, on the source's thread, so the gate does not wait for the desktop.
  virtual void OnWaiting(KeySource& source) = 0;

 protected:
  ~KeySink() = default;
};

class KeySource {
 public:
  enum class StartResult {
    kFailed,     // cannot deliver keys here; nothing is left running and the sink hears nothing
    kAvailable,  // delivering keys from now on
    kPending,    // running and waiting; OnAvailable tells later whether it can deliver keys
  };

  KeySource() = default;
  KeySource(const KeySource&) = delete;
  KeySource& operator=(const KeySource&) = delete;
  // Stops the source first when it still runs.
  virtual ~KeySource() = default;

  // What "getKeySource" calls the source: "evdev", "x11" or "portal".
  virtual const char* Name() const = 0;

  // Starts watching for the keys of `bindings` (never empty), reporting to `sink`. Main thread.
  virtual StartResult Start(const Bindings& bindings, KeySink& sink) = 0;

  // The bindings changed while the source runs. Main thread.
  virtual void UpdateBindings(const Bindings& bindings) = 0;

  // Stops the source's thread; no sink call is made once it returns. Main thread; safe to call
  // when the source was never started and more than once.
  virtual void Stop() = 0;

  // The desktop's descriptions of the triggers it assigned, for sources where the desktop chooses
  // them (the portal); empty for the others. Any thread.
  virtual Triggers CurrentTriggers() const { return {}; }
};

}  // namespace ptt_hook

#endif  // RUNNER_KEYS_KEY_SOURCE_H_
