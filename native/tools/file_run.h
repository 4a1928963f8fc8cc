// A file through the isolator: read, mixed down, resampled to the
// isolator's rate and back, written, with the scores and the picture.
#pragma once

#include "options.h"
#include "summary.h"

namespace quiro_denoise {

// Runs `options`' input to its outputs and prints the summary; throws
// Failure, leaving no output behind.
void RunFile(const Options& options);

}  // namespace quiro_denoise
