// The global key monitor: keeps the bindings and the held keys, chooses where the keys come from,
// and acts on every edge of a bound key. It is the one place that calls the push-to-talk gate, asks
// the cue player for cues and queues edges for the Dart side, whatever source saw the key.
//
// Sources, in order of preference: the kernel's event devices, when a keyboard among them can be
// opened; otherwise the fallback sources in their order (kFallbackSources), the first that
// delivers keys. The event devices stay watched while another source serves: a readable keyboard
// plugged in later makes them the source again.
#ifndef RUNNER_KEYS_KEY_MONITOR_H_
#define RUNNER_KEYS_KEY_MONITOR_H_

#include <memory>
#include <string>
#include <vector>

#include "key_source.h"
#include "key_state.h"

namespace ptt_hook::key_monitor {

using SetEnabledFn = void (*)(bool);

// A source to turn to when no event device can be read.
struct FallbackSource {
  std::unique_ptr<KeySource> (*make)();
  // What the log calls it: "keys from <description>: no readable input device".
  const char* description;
};

// The gate's enable function, null when there is none. Main thread, while the monitor is stopped.
void SetGate(SetEnabledFn set_enabled);

// Whether the gate's enable function is known. Main thread.
bool HasGate();

// Closes the gate, when there is one, for a push-to-talk hold that ends without an edge (the
// channel is going away). Main thread, while the monitor is stopped.
void CloseGate();

// Whether push-to-talk edges ask for cues: a track is armed and cues are wanted. Applies from the
// next edge on. Main thread.
void SetCues(bool armed, bool cue);

// Binds `code` to `action`, from the next press on: held keys keep the action they were pressed
// under. The running sources learn of it. Main thread.
void Bind(int code, std::string action);

// Starts the sources for the bindings made. Returns false when none could be started. Main
// thread, while the edges' way to the main loop is open (edge_dispatch::Start).
bool Start();

// Whether the monitor runs (a source serves or waits to). When its last source is lost and none is
// left to try, it stops by itself, with a warning, and closes the edges' way to the main loop
// (edge_dispatch::Stop); the bindings stay for the next Start.
bool Running();

// Stops every source and forgets the held keys, whose releases are returned for the caller to
// act on (or not). The bindings stay. Main thread; safe when nothing runs.
std::vector<KeyEdge> Stop();

// Forgets every binding. Main thread.
void ClearBindings();

// Acts on an edge as if a source had reported it: the gate, the cue, the Dart side. Main thread,
// while no source runs.
void ActOnEdge(const KeyEdge& edge);

// The name of the source the keys come from ("evdev", "x11", "portal"), or "none".
const char* SourceName();

// The source that runs but waits for its desktop (the portal's shortcuts are being bound, its user
// asked, the portal restarts) while none delivers keys: "portal"; null when there is none.
const char* WaitingSourceName();

// The desktop's descriptions of the bound actions' triggers, where the source that serves, or
// waits to, has them. Main thread.
Triggers CurrentTriggers();

}  // namespace ptt_hook::key_monitor

#endif  // RUNNER_KEYS_KEY_MONITOR_H_
