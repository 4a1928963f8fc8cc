// What a failure report written by libquiro's failure path looks like, as a
// pattern for death tests.
#pragma once

#include <string>

namespace quiro::testing {

// The head of a report from a line of `file` (a pattern, such as
// "wire\\.cc") on a thread named `thread`, followed by `message`.
inline std::string ReportPattern(const std::string& file, const std::string& message,
                                 const std::string& thread = "[^']+") {
  return "libquiro: thread '" + thread + "' \\(tid [0-9]+\\) failed at [^\n]*" + file +
         ":[0-9]+:\n" + message;
}

}  // namespace quiro::testing
