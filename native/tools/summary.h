// What the isolator did to a stream, frame by frame and in sum.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "isolator.h"
#include "isolator_internal.h"

namespace quiro_denoise {

// The voice gate's threshold, a voice probability of 0.85, as a voice score:
// 20 × log10(0.85 / 0.15). Frames scoring at least this count as speech.
inline constexpr float kVoiceGateThresholdDb = 15.07f;
// Frames scoring below this (a voice probability under one half) count as
// free of voice.
inline constexpr float kVoiceFreeBelowDb = 0.0f;

using Frame = std::span<float, quiro::kFrameSamples>;

struct FrameRecord {
  float score;  // dB
  quiro::FrameOutcome outcome;
};

const char* OutcomeName(quiro::FrameOutcome outcome);

class Summary {
 public:
  // `energy_in` and `energy_out`: the frame's sum of squares before and after.
  void Add(const FrameRecord& record, double energy_in, double energy_out);
  void AddNonFinite(std::int64_t samples) { non_finite_samples_ += samples; }

  std::int64_t frames() const { return frames_; }
  // Energy removed from frames free of voice, in dB: nothing when they held
  // none, infinity when all of it went.
  std::optional<double> NoiseRemovedDb() const;
  // Level of the speech frames after, relative to before, in dB; nothing
  // when there were none.
  std::optional<double> SpeechLevelChangeDb() const;

  // The summary's lines.
  void Print(std::FILE* out) const;
  // The same figures on two lines, for the picture's title.
  std::vector<std::string> TitleLines() const;

 private:
  std::string NoiseRemovedText() const;
  std::string SpeechLevelChangeText() const;

  std::int64_t frames_ = 0;
  std::int64_t level_gated_ = 0;
  std::int64_t attenuated_ = 0;
  double score_sum_ = 0.0;
  // Energy before and after over a kind of frame.
  struct EnergyTally {
    double in = 0.0;
    double out = 0.0;
    std::int64_t frames = 0;
  };
  EnergyTally voice_free_;
  EnergyTally speech_;
  std::int64_t non_finite_samples_ = 0;
};

// An Isolator and the summary of what it did.
class IsolatedStream {
 public:
  explicit IsolatedStream(quiro::IsolatorMode mode) : isolator_(mode) {}

  // Processes `frame` in place.
  FrameRecord Process(Frame frame);
  const Summary& summary() const { return summary_; }
  Summary& summary() { return summary_; }

 private:
  quiro::Isolator isolator_;
  Summary summary_;
};

}  // namespace quiro_denoise
