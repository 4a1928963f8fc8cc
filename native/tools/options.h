// quiro-denoise's command line.
#pragma once

#include <optional>
#include <string>

#include "isolator.h"

namespace quiro_denoise {

// The rates the tool reads, writes and resamples between.
inline constexpr int kLowestRate = 8000;
inline constexpr int kHighestRate = 192000;

// The isolator's modes as the command line names them, and what each runs.
struct ModeText {
  quiro::IsolatorMode mode;
  const char* name;
  const char* stages;
};
inline constexpr ModeText kModes[] = {
    {quiro::IsolatorMode::Denoise, "denoise", "level gate and denoiser"},
    {quiro::IsolatorMode::VoiceGate, "voice-gate", "level gate, denoiser and voice gate"},
    {quiro::IsolatorMode::Bypass, "bypass", "level gate only"},
};
const ModeText& TextOf(quiro::IsolatorMode mode);

struct Options {
  bool help = false;
  quiro::IsolatorMode mode = quiro::IsolatorMode::Denoise;

  // A file run.
  std::string input;
  std::string output;
  std::string scores;              // empty: no scores file
  std::string plot;                // empty: no picture
  std::optional<int> output_rate;  // the input's rate when absent
  int channels = 1;                // the processed mono signal, copied to each

  // A live run from a capture source to a playback sink.
  bool live = false;
  bool verbose = false;
  std::string source;  // empty: the sound server's default
  std::string sink;    // empty: the sound server's default
};

// Throws Failure for anything it cannot use.
Options ParseArguments(int argc, char** argv);

// What --help prints.
extern const char kUsage[];

}  // namespace quiro_denoise
