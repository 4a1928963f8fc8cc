// Helpers for running the ptt_hook module inside a test process against the
// stand-in embedder's in-process Dart side and the gate stand-in.
#ifndef TESTS_SUPPORT_PTT_INPROCESS_H_
#define TESTS_SUPPORT_PTT_INPROCESS_H_

#include <flutter_linux/flutter_linux.h>
#include <flutter_standin/testing.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace ptt_test {

inline constexpr const char* kChannel = "corvel/ptt_hook";

// One corvel_ptt_set_enabled call as the gate saw it.
struct GateCall {
  bool enabled;
  int64_t monotonic_ns;
};

// Watches the gate stand-in's enable calls, which arrive on the reader thread.
class GateWatcher {
 public:
  GateWatcher();
  ~GateWatcher();
  GateWatcher(const GateWatcher&) = delete;
  GateWatcher& operator=(const GateWatcher&) = delete;

  // Blocks the calling thread until `count` calls have arrived in all;
  // false after `timeout`.
  bool WaitForCalls(size_t count, std::chrono::milliseconds timeout);
  std::vector<GateCall> calls() const;
  // The states the gate was given, in order.
  std::vector<bool> States() const;

 private:
  static void Observe(bool enabled, int64_t monotonic_ns, void* self);

  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<GateCall> calls_;
};

// {"action": action, "keycode": keycode}
FlValue* RegisterArgs(const char* action, int64_t keycode);

// Calls `method` on the push-to-talk channel as the Dart side; returns a
// description of the response: "null" for success with a null result,
// "error <code>: <message>", "not implemented", "no response", or
// "success <type>" for another result.
std::string CallPtt(FlBinaryMessenger* messenger, const char* method, FlValue* args);

// How often the key monitor's reader thread "ptt-evdev" of this process has gone to sleep (its
// voluntary context switches): each wake-up it had ends in one. -1 when no such thread runs.
int64_t ReaderSleeps();

// Whether that thread sleeps in poll now, waiting for input.
bool ReaderSleepsInPoll();

// "getKeySource"'s answer as text: "source=evdev", "source=portal triggers=mute:F10,ptt:F9",
// "source=none waiting=portal triggers=mute:null", or the description of a response that is not a
// success with a map.
std::string KeySourceAnswer(FlBinaryMessenger* messenger);

// "keyEvent down", "muteEvent up", ... for every call the host made on the Dart side.
std::vector<std::string> DartEdges(const flutter_standin::DartCallRecorder& recorder);

}  // namespace ptt_test

#endif  // TESTS_SUPPORT_PTT_INPROCESS_H_
