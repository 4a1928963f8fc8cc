#include "cue_tone.h"

#include <algorithm>
#include <cmath>

namespace cue_tone {
namespace {

constexpr uint32_t kRate = 44100;
constexpr int kSamples = 4410;
constexpr int kFadeSamples = 200;
constexpr double kPeak = 0.2;
constexpr size_t kBytesPerSample = 2;

}  // namespace

ptt_sound::Cue Synthesize(double hz) {
  ptt_sound::Cue cue{.pcm = std::vector<uint8_t>(size_t{kSamples} * kBytesPerSample),
                     .rate = kRate,
                     .channels = 1};
  for (int i = 0; i < kSamples; ++i) {
    // The envelope ramps linearly over the first and last 200 samples, e.g. 0.5 at sample 100 and
    // again at sample 4310.
    const double envelope = std::min({1.0, static_cast<double>(i) / kFadeSamples,
                                      static_cast<double>(kSamples - i) / kFadeSamples});
    double value =
        std::sin(static_cast<double>(i) / kRate * (hz * 2.0 * M_PI)) * envelope * kPeak * 32767.0;
    value = std::clamp(value, -32768.0, 32767.0);
    // Going through int16_t keeps a negative sample's two's-complement bits before the value is
    // split into its low and high bytes.
    const auto sample = static_cast<uint16_t>(static_cast<int16_t>(value));
    cue.pcm[2 * i] = static_cast<uint8_t>(sample & 0xff);
    cue.pcm[2 * i + 1] = static_cast<uint8_t>(sample >> 8);
  }
  return cue;
}

}  // namespace cue_tone
