// Shared by the benchmark files of quiro-bench.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "isolator.h"

namespace quiro_bench {

// The benchmark every other one is compared with.
inline constexpr const char* kBaselineName = "BM_RnnoiseProcessFrame/SpeechInNoise";

using Frame = std::array<float, quiro::kFrameSamples>;

// Two seconds of a voiced, speech-like signal in brown noise, unit scale.
const std::vector<Frame>& SpeechInNoise();

// Times two builds of libquiro, each loaded from the path given, side by side
// in `rounds` interleaved rounds and prints the figures; returns the exit code.
int RunSideBySide(const std::string& ours_path, const std::string& reference_path, int rounds);

}  // namespace quiro_bench
