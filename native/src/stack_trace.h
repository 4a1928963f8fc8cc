// Stack traces for failure reports and error texts. Whether they are
// captured is decided once per process, at the first question, from
// QUIRO_BACKTRACE ("0" or unset: off).
#pragma once

#include <string>

namespace quiro {

bool BacktraceEnabled();

// `message`, followed by "\n\nStack backtrace:\n" and the calling thread's
// frames when capture is on, trailing white space removed.
std::string WithBacktrace(std::string message);

// Keeps the calling thread's trace (when capture is on), for
// WriteBacktraceToStderr to print instead of taking a fresh one.
void KeepThisThreadsBacktrace();

// Writes the kept trace of this thread, or a fresh one, straight to fd 2
// without touching the heap.
void WriteBacktraceToStderr();

// Loads the unwinder now, so the first failure report does not have to while
// the heap may be broken.
void PreloadUnwinder();

}  // namespace quiro
