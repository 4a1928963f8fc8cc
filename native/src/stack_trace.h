// Stack traces for failure reports and error texts. QUIRO_BACKTRACE decides
// whether they are captured ("0": off, any other value: on); it is read once,
// at the first question, and never written. While it is absent, capture is
// off until library_init switches it on.
#pragma once

#include <string>

namespace quiro {

bool BacktraceEnabled();

// What library_init asks for: capture from now on unless QUIRO_BACKTRACE
// already decided, and a failure hook, installed once however often this
// runs, that keeps the failing thread's trace for the report.
void EnableBacktracesByDefault();

// `message`, followed by "\n\nStack backtrace:\n" and the calling thread's
// frames when capture is on, trailing white space removed.
std::string WithBacktrace(std::string message);

// Writes the kept trace of this thread, or a fresh one, straight to fd 2
// without touching the heap.
void WriteBacktraceToStderr();

}  // namespace quiro
