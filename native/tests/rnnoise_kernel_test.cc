// The translated denoiser's recurrent layers are computed by a vector kernel
// that must give the translated code's results bit for bit. This test runs
// against the checking build of the provider, in which every layer step is
// computed by both and any difference stops the process: signals of every
// kind go through it, so that each layer sees inputs of every range.

#include <gtest/gtest.h>
#include <rnnoise.h>

#include <array>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kFrameSamples = 480;
constexpr float kSampleRate = 48000.0f;
constexpr int kFrames = 300;

using Signal = std::vector<float>;  // 16-bit scale

// A voiced, speech-like tone (harmonics of a wandering pitch, in syllables)
// in brown noise.
Signal VoiceInNoise(float voice_level, float noise_level) {
  std::mt19937 rng(11);
  std::normal_distribution<float> white(0.0f, 1.0f);
  Signal signal(kFrames * kFrameSamples);
  float phase = 0.0f, brown = 0.0f;
  for (std::size_t n = 0; n < signal.size(); ++n) {
    const float t = static_cast<float>(n) / kSampleRate;
    const float pitch = 120.0f + 20.0f * std::sin(2.0f * std::numbers::pi_v<float> * 1.5f * t);
    phase += 2.0f * std::numbers::pi_v<float> * pitch / kSampleRate;
    float voice = 0.0f;
    for (int h = 1; h <= 16; ++h) voice += std::sin(h * phase) / h;
    const float syllable = std::max(0.0f, std::sin(2.0f * std::numbers::pi_v<float> * 2.0f * t));
    brown = 0.995f * brown + white(rng);
    signal[n] = voice_level * syllable * voice + noise_level * brown;
  }
  return signal;
}

Signal WhiteNoise(float level) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> uniform(-level, level);
  Signal signal(kFrames * kFrameSamples);
  for (float& sample : signal) sample = uniform(rng);
  return signal;
}

struct KernelCase {
  std::string name;
  Signal signal;
  bool voiced;  // must reach the voiced regime, where the gates saturate
};

TEST(RnnoiseKernelTest, LayersMatchTheTranslatedCodeOnEverySignal) {
  const std::vector<KernelCase> cases = {
      {"voice in brown noise", VoiceInNoise(3000.0f, 60.0f), true},
      {"loud voice, no noise", VoiceInNoise(30000.0f, 0.0f), true},
      {"white noise at full scale", WhiteNoise(32767.0f), false},
      {"faint white noise", WhiteNoise(0.01f), false},
      {"silence", Signal(kFrames * kFrameSamples, 0.0f), false},
  };
  for (const KernelCase& test : cases) {
    SCOPED_TRACE(test.name);
    DenoiseState* state = rnnoise_create(nullptr);
    std::array<float, kFrameSamples> out;
    float highest_probability = 0.0f;
    for (int n = 0; n < kFrames; ++n) {
      const float probability =
          rnnoise_process_frame(state, out.data(), test.signal.data() + n * kFrameSamples);
      ASSERT_GE(probability, 0.0f);
      ASSERT_LE(probability, 1.0f);
      highest_probability = std::max(highest_probability, probability);
    }
    rnnoise_destroy(state);
    if (test.voiced) {
      EXPECT_GT(highest_probability, 0.5f);
    }
  }
}

}  // namespace
