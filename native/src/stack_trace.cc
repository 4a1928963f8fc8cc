#include "stack_trace.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace quiro {
namespace {

constexpr int kMaxTraceFrames = 128;

// The trace a failure hook kept for the failing thread.
struct KeptTrace {
  void* frames[kMaxTraceFrames];
  int count = 0;
};
thread_local KeptTrace t_kept_trace;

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

}  // namespace

bool BacktraceEnabled() {
  static const bool enabled = [] {
    const char* setting = std::getenv("QUIRO_BACKTRACE");
    return setting != nullptr && std::string_view(setting) != "0";
  }();
  return enabled;
}

std::string WithBacktrace(std::string message) {
  if (!BacktraceEnabled()) return message;
  return TrimTrailingSpace(std::move(message) + "\n\nStack backtrace:\n" + CurrentTrace());
}

void KeepThisThreadsBacktrace() {
  if (BacktraceEnabled()) t_kept_trace.count = ::backtrace(t_kept_trace.frames, kMaxTraceFrames);
}

void WriteBacktraceToStderr() {
  KeptTrace& trace = t_kept_trace;
  if (trace.count == 0) trace.count = ::backtrace(trace.frames, kMaxTraceFrames);
  ::backtrace_symbols_fd(trace.frames, trace.count, STDERR_FILENO);
}

void PreloadUnwinder() {
  void* frame;
  ::backtrace(&frame, 1);
}

}  // namespace quiro
