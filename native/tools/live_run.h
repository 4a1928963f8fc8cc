// The isolator live: from a capture source to a playback sink of the sound
// server (PulseAudio, or PipeWire through its PulseAudio service).
#pragma once

#include "options.h"

namespace quiro_denoise {

// Runs until SIGINT or SIGTERM (Ctrl-C), then prints the summary; throws
// Failure when there is no sound server, the source or sink does not exist,
// or the server goes away.
void RunLive(const Options& options);

}  // namespace quiro_denoise
