/*
 * Tallies, for each processed frame, the isolator's outcome and voice score, together with the
 * energy before and after for frames counted as voice-free or as speech. IsolatedStream::Process
 * measures a frame, lets the isolator rewrite it in place, then measures it again and passes both
 * figures to Summary::Add. The tallies become dB figures and percentages, printed as lines or as
 * two title lines.
 */
#include "summary.h"

#include <cmath>
#include <limits>

namespace quiro_denoise {
namespace {

double Energy(std::span<const float> frame) {
  double sum = 0.0;
  for (float sample : frame) {
    // Non-finite samples are skipped, so a single NaN or infinity cannot make the whole tally
    // non-finite.
    if (std::isfinite(sample)) sum += double{sample} * sample;
  }
  return sum;
}

double Percent(std::int64_t part, std::int64_t whole) {
  // A zero whole gives 0% instead of dividing by zero.
  return 100.0 * static_cast<double>(part) / static_cast<double>(whole > 0 ? whole : 1);
}

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.*f", decimals, value);
  return text;
}

}  // namespace

const char* OutcomeName(quiro::FrameOutcome outcome) {
  switch (outcome) {
    case quiro::FrameOutcome::LevelGated:
      return "level-gated";
    case quiro::FrameOutcome::Attenuated:
      return "attenuated";
    default:
      return "passed";
  }
}

void Summary::Add(const FrameRecord& record, double energy_in, double energy_out) {
  ++frames_;
  // The comparison adds 1 when it holds and 0 when it does not.
  level_gated_ += record.outcome == quiro::FrameOutcome::LevelGated;
  attenuated_ += record.outcome == quiro::FrameOutcome::Attenuated;
  score_sum_ += record.score;
  // Frames scoring from 0 up to 15.07 dB fall in neither tally: a score of -3 goes to voice_free_,
  // 20 goes to speech_, and 8 goes to neither.
  EnergyTally* tally = record.score < kVoiceFreeBelowDb        ? &voice_free_
                       : record.score >= kVoiceGateThresholdDb ? &speech_
                                                               : nullptr;
  if (tally != nullptr) {
    tally->in += energy_in;
    tally->out += energy_out;
    ++tally->frames;
  }
}

std::optional<double> Summary::NoiseRemovedDb() const {
  if (voice_free_.in <= 0.0) return std::nullopt;
  // All of the energy removed gives infinity instead of the log of zero.
  if (voice_free_.out <= 0.0) return std::numeric_limits<double>::infinity();
  // For example, 100 in and 1 out gives 10 × log10(100) = 20 dB removed.
  return 10.0 * std::log10(voice_free_.in / voice_free_.out);
}

std::optional<double> Summary::SpeechLevelChangeDb() const {
  if (speech_.in <= 0.0 || speech_.out <= 0.0) return std::nullopt;
  return 10.0 * std::log10(speech_.out / speech_.in);
}

std::string Summary::NoiseRemovedText() const {
  const std::optional<double> removed = NoiseRemovedDb();
  // Tells apart having no voice-free frames at all from having voice-free frames that held no
  // energy.
  if (!removed) return voice_free_.frames == 0 ? "no voice-free frames" : "none there (silent)";
  if (std::isinf(*removed)) return "all (silenced)";
  return Fixed(*removed, 1) + " dB";
}

std::string Summary::SpeechLevelChangeText() const {
  const std::optional<double> change = SpeechLevelChangeDb();
  return change ? Fixed(*change, 1) + " dB" : "no speech frames";
}

void Summary::Print(std::FILE* out) const {
  // Frames are 10 ms each, so frames × 0.01 is seconds: 250 frames print as 2.50 s.
  std::fprintf(out, "frames: %lld (%.2f s)\n", static_cast<long long>(frames_), frames_ * 0.01);
  std::fprintf(out, "level-gated: %.1f%%\n", Percent(level_gated_, frames_));
  std::fprintf(out, "attenuated by the voice gate: %.1f%%\n", Percent(attenuated_, frames_));
  std::fprintf(out, "mean score: %.2f dB\n", score_sum_ / (frames_ > 0 ? frames_ : 1));
  std::fprintf(out, "noise removed in voice-free frames: %s\n", NoiseRemovedText().c_str());
  std::fprintf(out, "speech level change: %s\n", SpeechLevelChangeText().c_str());
  if (non_finite_samples_ > 0) {
    std::fprintf(out, "samples that were not finite numbers: %lld\n",
                 static_cast<long long>(non_finite_samples_));
  }
}

std::vector<std::string> Summary::TitleLines() const {
  std::string counts =
      std::to_string(frames_) + " frames of 10 ms (" + Fixed(frames_ * 0.01, 2) +
      " s)  ·  silenced by the level gate: " + Fixed(Percent(level_gated_, frames_), 1) +
      "%  ·  attenuated by the voice gate: " + Fixed(Percent(attenuated_, frames_), 1) +
      "%  ·  mean voice score: " + Fixed(score_sum_ / (frames_ > 0 ? frames_ : 1), 1) + " dB";
  if (non_finite_samples_ > 0) {
    counts += "  ·  samples that were not finite numbers: " + std::to_string(non_finite_samples_);
  }
  return {counts, "noise removed in voice-free frames: " + NoiseRemovedText() +
                      "  ·  speech level change: " + SpeechLevelChangeText()};
}

FrameRecord IsolatedStream::Process(Frame frame) {
  const double energy_in = Energy(frame);
  // The isolator rewrites frame in place, so the second Energy call below measures the output, and
  // last_outcome is read after process_frame because it describes this frame.
  const float score = isolator_.process_frame(frame).score();
  const FrameRecord record{score, quiro::IsolatorInternals::last_outcome(isolator_)};
  summary_.Add(record, energy_in, Energy(frame));
  return record;
}

}  // namespace quiro_denoise
