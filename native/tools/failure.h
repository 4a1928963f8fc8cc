// How quiro-denoise reports a problem: one line on standard error and exit
// status 2.
#pragma once

#include <string>

namespace quiro_denoise {

inline constexpr int kFailureExitStatus = 2;

// Thrown on any problem; main prints it as one line and exits with
// kFailureExitStatus. Temporary outputs are removed by their owners while it
// unwinds.
struct Failure {
  std::string message;
};

}  // namespace quiro_denoise
