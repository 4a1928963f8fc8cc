// The tone that stands in for a missing cue file: its format, length, pitch, level and fades.
#include "cue_tone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "support/pulse_daemon.h"

namespace {

constexpr double kFullScale = 32767.0;

std::vector<int16_t> Samples(const ptt_sound::Cue& cue) {
  std::vector<int16_t> samples(cue.pcm.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int16_t>(cue.pcm[2 * i] | cue.pcm[2 * i + 1] << 8);
  }
  return samples;
}

TEST(CueToneTest, HundredMillisecondsOfFadedSineAtAFifthOfFullScale) {
  struct ToneCase {
    const char* name;
    double hz;
    double other_hz;  // A pitch the tone must not carry.
  };
  const ToneCase cases[] = {
      {.name = "on cue", .hz = 800.0, .other_hz = 500.0},
      {.name = "off cue", .hz = 500.0, .other_hz = 800.0},
  };
  for (const ToneCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ptt_sound::Cue tone = cue_tone::Synthesize(c.hz);
    EXPECT_EQ(tone.rate, 44100u);
    EXPECT_EQ(tone.channels, 1);
    ASSERT_EQ(tone.pcm.size(), 8820u);
    const std::vector<int16_t> samples = Samples(tone);

    // The fades: sample 0 is silent, sample 1 and the last sample carry a two-hundredth of the
    // sine, truncated toward zero.
    const double step = c.hz * 2 * M_PI / 44100.0;
    EXPECT_EQ(samples[0], 0);
    EXPECT_EQ(samples[1], static_cast<int16_t>(std::sin(step) / 200 * 0.2 * kFullScale));
    EXPECT_EQ(samples[4409], static_cast<int16_t>(std::sin(4409 * step) / 200 * 0.2 * kFullScale));
    // Within the fades no sample rises above its share of the peak.
    for (size_t i = 0; i < 200; ++i) {
      EXPECT_LE(std::abs(samples[i]), i / 200.0 * 0.2 * kFullScale) << "sample " << i;
      const size_t from_end = samples.size() - 1 - i;
      EXPECT_LE(std::abs(samples[from_end]), (i + 1) / 200.0 * 0.2 * kFullScale)
          << "sample " << from_end;
    }

    const auto [low, high] = std::minmax_element(samples.begin(), samples.end());
    EXPECT_NEAR(*high, 0.2 * kFullScale, 3);
    EXPECT_NEAR(*low, -0.2 * kFullScale, 3);
    // Between the fades: the pitch asked for at the full level, nothing of the other one.
    EXPECT_NEAR(corvel_test::ToneAmplitude(samples.data() + 200, 4000, 44100, c.hz), 0.2, 0.005);
    EXPECT_LT(corvel_test::ToneAmplitude(samples.data() + 200, 4000, 44100, c.other_hz), 0.01);
  }
}

}  // namespace
