#include "stack_trace.h"

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include "fatal.h"
#include "stack_trace_internal.h"

namespace quiro {
namespace {

constexpr int kMaxTraceFrames = 128;

// The trace a failure hook kept for the failing thread.
struct KeptTrace {
  void* frames[kMaxTraceFrames];
  int count = 0;
};
thread_local KeptTrace t_kept_trace;

// The switch lives in the process, not in the environment: changing the
// environment is not safe while other threads (GLib, the Dart VM) read it.
struct BacktraceSwitch {
  // Read on every failure report and error text, from any thread.
  std::atomic<bool> enabled;
  // Whether QUIRO_BACKTRACE was absent, which leaves the choice to
  // library_init.
  std::atomic<bool> undecided;

  explicit BacktraceSwitch(const char* setting) { Set(setting); }
  void Set(const char* setting) {
    undecided.store(setting == nullptr, std::memory_order_relaxed);
    enabled.store(setting != nullptr && std::string_view(setting) != "0",
                  std::memory_order_relaxed);
  }
};

BacktraceSwitch& Switch() {
  static BacktraceSwitch read_once(std::getenv("QUIRO_BACKTRACE"));
  return read_once;
}

std::string TrimTrailingSpace(std::string text) {
  const auto last = text.find_last_not_of(" \t\r\n");
  text.erase(last == std::string::npos ? 0 : last + 1);
  return text;
}

std::string CurrentTrace() {
  void* frames[kMaxTraceFrames];
  const int count = ::backtrace(frames, kMaxTraceFrames);
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count),
                                                       &std::free);
  std::string trace;
  for (int i = 0; i < count; ++i) {
    trace += std::to_string(i) + ": " + (symbols ? symbols.get()[i] : "?") + "\n";
  }
  return trace;
}

// Keeps the failing thread's trace, which the report printed further down
// the chain then shows, taken before any other hook could change the stack.
void KeepTraceThenRunEarlier(const FailureReport& report, const FailureHook* earlier) {
  if (BacktraceEnabled()) t_kept_trace.count = ::backtrace(t_kept_trace.frames, kMaxTraceFrames);
  earlier->run(report, earlier->earlier);
}

void InstallTraceKeepingHook() {
  static FailureHook hook{&KeepTraceThenRunEarlier, nullptr};
  InstallFailureHook(&hook);
  // Loads the unwinder now, so the first report does not have to while the
  // heap may be broken.
  void* frame;
  ::backtrace(&frame, 1);
}

}  // namespace

bool BacktraceEnabled() { return Switch().enabled.load(std::memory_order_relaxed); }

void EnableBacktracesByDefault() {
  BacktraceSwitch& backtraces = Switch();
  if (backtraces.undecided.load(std::memory_order_relaxed)) {
    backtraces.enabled.store(true, std::memory_order_relaxed);
  }
  static std::once_flag hook_installed;
  std::call_once(hook_installed, &InstallTraceKeepingHook);
}

std::string WithBacktrace(std::string message) {
  if (!BacktraceEnabled()) return message;
  return TrimTrailingSpace(std::move(message) + "\n\nStack backtrace:\n" + CurrentTrace());
}

void WriteBacktraceToStderr() {
  KeptTrace& trace = t_kept_trace;
  if (trace.count == 0) trace.count = ::backtrace(trace.frames, kMaxTraceFrames);
  ::backtrace_symbols_fd(trace.frames, trace.count, STDERR_FILENO);
}

void ResetBacktraceSwitchForTesting(const char* setting) { Switch().Set(setting); }

}  // namespace quiro
