// The real denoiser really denoises: synthetic speech (espeak-ng, made at
// build time) in brown noise, through a Denoise isolator; and flushing
// subnormals inside it changes nothing on that input.

#include <gtest/gtest.h>
#include <rnnoise.h>
#include <sndfile.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "isolator.h"
#include "subnormal_guard.h"

namespace quiro {
namespace {

using Frame = std::array<float, kFrameSamples>;

constexpr int kNoiseOnlyFrames = 150;  // 1.5 s of noise before and after the speech
constexpr int kWarmUpFrames = 50;      // the denoiser's estimates settle first
constexpr float kNoiseRms = 0.02f;     // about -34 dBFS
constexpr float kVoicedFrameRms = 0.05f;

// If the file won't open, the test fails and gets an empty vector. Otherwise only the frames
// actually read are kept, so a short read shrinks the vector.
std::vector<float> ReadSpeech() {
  SF_INFO info{};
  SNDFILE* file = sf_open(QUIRO_SPEECH_WAV, SFM_READ, &info);
  if (file == nullptr) {
    ADD_FAILURE() << "cannot open " << QUIRO_SPEECH_WAV << ": " << sf_strerror(nullptr);
    return {};
  }
  EXPECT_EQ(info.samplerate, static_cast<int>(kSampleRate));
  EXPECT_EQ(info.channels, 1);
  std::vector<float> samples(info.frames);
  samples.resize(sf_readf_float(file, samples.data(), info.frames));
  sf_close(file);
  return samples;
}

// Leaky integral of white noise, scaled to `rms`: most energy at low
// frequencies, like rumble and fans.
std::vector<float> BrownNoise(std::size_t length, float rms) {
  // Seed 7 makes the noise, and so every measured number, the same on each run. The 0.995 leak
  // keeps the running sum from drifting without bound while still weighting low frequencies. The
  // scale uses the RMS over the whole length.
  std::mt19937 rng(7);
  std::normal_distribution<float> white(0.0f, 1.0f);
  std::vector<float> noise(length);
  float state = 0.0f;
  double energy = 0.0;
  for (float& sample : noise) {
    state = 0.995f * state + white(rng);
    sample = state;
    energy += double{sample} * sample;
  }
  const float scale = rms / static_cast<float>(std::sqrt(energy / length));
  for (float& sample : noise) sample *= scale;
  return noise;
}

float FrameRms(const float* frame) {
  double sum = 0.0;
  // Sums in double so that 480 squared samples lose no precision.
  for (std::size_t i = 0; i < kFrameSamples; ++i) sum += double{frame[i]} * frame[i];
  return static_cast<float>(std::sqrt(sum / kFrameSamples));
}

// The voice probability back from the score (exact up to its clamp).
double ProbabilityFromScore(float score_db) {
  // This inverts score = 20*log10(p/(1-p)). A score of 0 dB gives 0.5, and 20 dB gives 1/(1+0.1),
  // about 0.909.
  return 1.0 / (1.0 + std::pow(10.0, -score_db / 20.0));
}

// The test speech between stretches of noise only, all in brown noise.
struct SpeechInNoise {
  std::vector<float> clean;
  std::vector<float> noisy;
  int speech_frames = 0;
  int total_frames = 0;
};

SpeechInNoise MakeSpeechInNoise() {
  const std::vector<float> speech = ReadSpeech();
  SpeechInNoise mix;
  // Only whole frames of speech are used, so a trailing partial frame is dropped. For example, 300
  // speech frames give 600 frames in total.
  mix.speech_frames = static_cast<int>(speech.size() / kFrameSamples);
  mix.total_frames = mix.speech_frames + 2 * kNoiseOnlyFrames;
  // The clean track is zero for the noise-only frames before and after the speech, while the noisy
  // track has noise over its whole length.
  mix.clean.assign(mix.total_frames * kFrameSamples, 0.0f);
  std::copy(speech.begin(), speech.begin() + mix.speech_frames * kFrameSamples,
            mix.clean.begin() + kNoiseOnlyFrames * kFrameSamples);
  const std::vector<float> noise = BrownNoise(mix.clean.size(), kNoiseRms);
  mix.noisy.resize(mix.clean.size());
  for (std::size_t i = 0; i < mix.noisy.size(); ++i) mix.noisy[i] = mix.clean[i] + noise[i];
  return mix;
}

TEST(DenoiseQualityTest, SpeechScoresHighNoiseIsRemoved) {
  const SpeechInNoise mix = MakeSpeechInNoise();
  ASSERT_GT(mix.speech_frames, 100);
  const int speech_frames = mix.speech_frames;
  const int total_frames = mix.total_frames;

  Isolator isolator(IsolatorMode::Denoise);
  double voiced_probability = 0.0, noise_probability = 0.0;
  double noise_in_energy = 0.0, noise_out_energy = 0.0;
  int voiced_count = 0, noise_count = 0;
  for (int n = 0; n < total_frames; ++n) {
    const float* clean_frame = mix.clean.data() + n * kFrameSamples;
    Frame frame;
    std::copy_n(mix.noisy.data() + n * kFrameSamples, kFrameSamples, frame.begin());
    // process_frame overwrites frame in place, so the input is kept to measure the noise energy
    // before processing.
    const Frame input = frame;
    const FrameResult result = isolator.process_frame(frame);
    ASSERT_TRUE(result.ok());
    const bool noise_only = n < kNoiseOnlyFrames || n >= kNoiseOnlyFrames + speech_frames;
    // Since kWarmUpFrames is smaller than kNoiseOnlyFrames, only the start of the leading noise is
    // skipped; the trailing noise counts in full.
    if (noise_only && n >= kWarmUpFrames) {
      noise_probability += ProbabilityFromScore(result.score());
      ++noise_count;
      for (std::size_t i = 0; i < kFrameSamples; ++i) {
        noise_in_energy += double{input[i]} * input[i];
        noise_out_energy += double{frame[i]} * frame[i];
      }
    } else if (!noise_only && FrameRms(clean_frame) >= kVoicedFrameRms) {
      voiced_probability += ProbabilityFromScore(result.score());
      ++voiced_count;
    }
  }
  ASSERT_GT(voiced_count, 50);
  ASSERT_GT(noise_count, 100);
  voiced_probability /= voiced_count;
  noise_probability /= noise_count;
  // The ratio of input to output energy over the noise-only frames. Passing 25 dB means the output
  // keeps less than about 1/316 of the noise energy.
  const double attenuation_db = 10.0 * std::log10(noise_in_energy / noise_out_energy);
  std::printf("voiced frames: %d, mean voice probability %.3f\n", voiced_count, voiced_probability);
  std::printf("noise-only frames: %d, mean voice probability %.4f, noise attenuated by %.1f dB\n",
              noise_count, noise_probability, attenuation_db);
  RecordProperty("voiced_mean_probability", std::to_string(voiced_probability));
  RecordProperty("noise_mean_probability", std::to_string(noise_probability));
  RecordProperty("noise_attenuation_db", std::to_string(attenuation_db));

  EXPECT_GT(voiced_probability, 0.6);
  EXPECT_LT(noise_probability, 0.05);
  EXPECT_GT(attenuation_db, 25.0);
}

// The denoiser runs with subnormals flushed to zero for speed; on speech in
// noise that must not change a single output bit or probability.
TEST(DenoiseQualityTest, FlushingSubnormalsChangesNothingOnSpeechInNoise) {
  const SpeechInNoise mix = MakeSpeechInNoise();
  ASSERT_GT(mix.speech_frames, 100);
  // Two separate states get identical input, and only the second runs under the guard.
  DenoiseState* plain = rnnoise_create(nullptr);
  DenoiseState* flushed = rnnoise_create(nullptr);
  int differing_frames = 0;
  for (int n = 0; n < mix.total_frames; ++n) {
    Frame in, plain_out, flushed_out;
    for (std::size_t i = 0; i < kFrameSamples; ++i) {
      // rnnoise works on samples on the 16-bit scale, so the unit-scale mix is multiplied up.
      in[i] = mix.noisy[n * kFrameSamples + i] * 32768.0f;
    }
    const float plain_probability = rnnoise_process_frame(plain, plain_out.data(), in.data());
    float flushed_probability;
    {
      // The guard's scope covers only the flushed state's call, so the plain state never runs with
      // flushing on.
      const SubnormalsFlushedToZero guard;
      flushed_probability = rnnoise_process_frame(flushed, flushed_out.data(), in.data());
    }
    // The arrays are compared with ==, so every sample and the probability must be equal for the
    // frame to count as the same.
    if (plain_out != flushed_out || plain_probability != flushed_probability) ++differing_frames;
  }
  rnnoise_destroy(plain);
  rnnoise_destroy(flushed);
  EXPECT_EQ(differing_frames, 0) << "of " << mix.total_frames;
}

}  // namespace
}  // namespace quiro
