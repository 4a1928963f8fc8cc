/*
 * Tests the Isolator's per-frame path: a level gate on the frame's rms, the denoiser call, the
 * voice gate that attenuates in VoiceGate mode, the score, and how bad lengths and non-finite or
 * out-of-range samples are handled. Most tests inject a ScriptedDenoiser through
 * IsolatorInternals::CreateWithDenoiser; it copies input to output and returns scripted voice
 * probabilities. They read the hold counters and the last outcome through IsolatorInternals, while
 * a few use the real RNNoise-backed constructor. DenoiserLog records what the denoiser saw: its
 * call count, its last input and the MXCSR during the call.
 */
#include "isolator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

#include "isolator_internal.h"
#include "subnormal_guard.h"

namespace quiro {
namespace {

using Frame = std::array<float, kFrameSamples>;

// VoiceGateHoldsTwentyFramesThenAttenuates expects each attenuated sample to equal its input times
// this factor.
constexpr float kAttenuation = 0.031622775f;  // 10^(-30/20) in single precision

// A sine well above the level threshold.
Frame LoudFrame(float amplitude = 0.1f) {
  // A 440 Hz sine sampled at kSampleRate; at the default amplitude of 0.1 its rms is about 0.1/√2
  // ≈ 0.07, far above the 0.002 threshold.
  Frame frame;
  for (std::size_t i = 0; i < kFrameSamples; ++i) {
    frame[i] = amplitude * std::sin(2.0f * std::numbers::pi_v<float> * 440.0f * i / kSampleRate);
  }
  return frame;
}

// rms about 0.0007, below the level threshold of 0.002.
Frame QuietFrame() { return LoudFrame(0.001f); }

// Exact comparison: -0.0f counts as zero, while a NaN does not.
bool AllZero(const Frame& frame) {
  return std::all_of(frame.begin(), frame.end(), [](float s) { return s == 0.0f; });
}

// Owned by the fixture and shared by every ScriptedDenoiser it makes, so it outlives the
// isolators; tests clear it with log_ = {} between cases.
struct DenoiserLog {
  int calls = 0;
  Frame last_input{};
  unsigned mxcsr = 0;  // as the denoiser found it
};

// Stands in for RNNoise where a test needs exact probabilities: passes its
// input through unchanged and returns the scripted probabilities in turn,
// repeating the last one.
class ScriptedDenoiser final : public Denoiser {
 public:
  ScriptedDenoiser(std::vector<float> probabilities, DenoiserLog* log)
      : probabilities_(std::move(probabilities)), log_(log) {}

  float ProcessFrame(std::span<const float, kFrameSamples> input,
                     std::span<float, kFrameSamples> output) override {
    std::copy(input.begin(), input.end(), output.begin());
    std::copy(input.begin(), input.end(), log_->last_input.begin());
    // Read inside the call, so it shows the mode the isolator set up for the denoiser rather than
    // the caller's.
    log_->mxcsr = _mm_getcsr();
    // Past the end of the script the last probability repeats, so a one-entry script gives the
    // same probability on every frame.
    const std::size_t index = std::min<std::size_t>(log_->calls, probabilities_.size() - 1);
    ++log_->calls;
    return probabilities_[index];
  }

 private:
  std::vector<float> probabilities_;
  DenoiserLog* log_;
};

class ScriptedIsolatorTest : public ::testing::Test {
 protected:
  // The returned isolator logs into log_, so a test that makes several of them must reset the log
  // between them.
  std::unique_ptr<Isolator> Make(IsolatorMode mode, std::vector<float> probabilities) {
    return IsolatorInternals::CreateWithDenoiser(
        mode, std::make_unique<ScriptedDenoiser>(std::move(probabilities), &log_));
  }

  DenoiserLog log_;
};

TEST(ModeFromCodeTest, OnlyOneAndTwoNameTheirModes) {
  struct Case {
    std::int32_t code;
    IsolatorMode expected;
  };
  // Only the full values 1 and 2 select VoiceGate and Bypass; 257 and 258, whose low bytes are 1
  // and 2, still give Denoise, so the code is not cut down to a byte. Negative codes also give
  // Denoise.
  const Case cases[] = {
      {.code = 0, .expected = IsolatorMode::Denoise},
      {.code = 1, .expected = IsolatorMode::VoiceGate},
      {.code = 2, .expected = IsolatorMode::Bypass},
      {.code = 3, .expected = IsolatorMode::Denoise},
      {.code = 255, .expected = IsolatorMode::Denoise},
      {.code = 257, .expected = IsolatorMode::Denoise},  // low byte 1
      {.code = 258, .expected = IsolatorMode::Denoise},  // low byte 2
      {.code = -1, .expected = IsolatorMode::Denoise},
      {.code = std::numeric_limits<std::int32_t>::min(), .expected = IsolatorMode::Denoise},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(ModeFromCode(c.code), c.expected);
  }
}

TEST(IsolatorErrorTest, MessagesFollowTheirKind) {
  struct Case {
    const char* name;
    IsolatorError error;
    const char* expected;
  };
  const auto mismatch = std::make_shared<const IsolatorError>(
      IsolatorError::FrameSizeMismatch{.expected = 480, .got = 479});
  // Other wraps another error and its message is the wrapped error's own, shown here with a frame
  // size mismatch; SIZE_MAX is printed in full as 18446744073709551615, its 64-bit value.
  const Case cases[] = {
      {"model load", IsolatorError(IsolatorError::ModelLoad{"no such file"}),
       "model load failed: no such file"},
      {"frame size", IsolatorError(IsolatorError::FrameSizeMismatch{480, 479}),
       "frame size mismatch: expected 480, got 479"},
      {"frame size, large", IsolatorError(IsolatorError::FrameSizeMismatch{480, SIZE_MAX}),
       "frame size mismatch: expected 480, got 18446744073709551615"},
      {"inference", IsolatorError(IsolatorError::Inference{"bad state"}),
       "inference failed: bad state"},
      {"other", IsolatorError(IsolatorError::Other{mismatch}),
       "frame size mismatch: expected 480, got 479"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.message(), c.expected);
  }
}

TEST_F(ScriptedIsolatorTest, WrongLengthIsRefusedAndChangesNothing) {
  struct Case {
    std::size_t length;
  };
  // One length short, one long and an empty frame, each on a fresh isolator whose first loud frame
  // at p = 0.9 has opened the level and voice gates.
  for (const Case c : {Case{479}, Case{481}, Case{0}}) {
    SCOPED_TRACE(c.length);
    auto isolator = Make(IsolatorMode::VoiceGate, {0.9f, 0.1f});
    Frame loud = LoudFrame();
    ASSERT_TRUE(isolator->process_frame(loud).ok());  // opens both gates
    const std::uint32_t level_hold = IsolatorInternals::level_hold_left(*isolator);
    const std::uint32_t vad_hold = IsolatorInternals::vad_hold_left(*isolator);

    std::vector<float> samples(c.length + 1, 0.25f);  // one spare to look past the end
    // The span is c.length long, so if all c.length + 1 samples are still 0.25, nothing was
    // written inside the span or past its end.
    const FrameResult result = isolator->process_frame(std::span(samples.data(), c.length));

    ASSERT_FALSE(result.ok());
    const auto* mismatch = std::get_if<IsolatorError::FrameSizeMismatch>(&result.error().kind());
    ASSERT_NE(mismatch, nullptr);
    EXPECT_EQ(mismatch->expected, kFrameSamples);
    EXPECT_EQ(mismatch->got, c.length);
    EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](float s) { return s == 0.25f; }));
    EXPECT_EQ(IsolatorInternals::level_hold_left(*isolator), level_hold);
    EXPECT_EQ(IsolatorInternals::vad_hold_left(*isolator), vad_hold);
    // The refused frame must not reach the denoiser, and the next good frame must still be
    // processed as normal.
    EXPECT_EQ(log_.calls, 1);

    Frame next = LoudFrame();
    EXPECT_TRUE(isolator->process_frame(next).ok());
    EXPECT_EQ(log_.calls, 2);
    // The next case's fresh isolator must start the count from zero again.
    log_ = {};
  }
}

// Uses the real RNNoise: a fresh isolator silences a silent frame in every mode.
TEST(IsolatorTest, FreshIsolatorSilencesZeroFrameInEveryMode) {
  for (IsolatorMode mode : {IsolatorMode::Denoise, IsolatorMode::VoiceGate, IsolatorMode::Bypass}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Isolator isolator(mode);
    EXPECT_EQ(isolator.mode(), mode);
    Frame frame{};
    const FrameResult result = isolator.process_frame(frame);
    ASSERT_TRUE(result.ok());
    // A zero frame fails the level gate, which scores -30 and leaves the frame zeroed, in every
    // mode.
    EXPECT_EQ(result.score(), -30.0f);
    EXPECT_TRUE(AllZero(frame));
  }
}

TEST_F(ScriptedIsolatorTest, LevelGateHoldsThirtyQuietFramesAfterLoudOne) {
  // p = 0.5 scores exactly 0 dB, as Bypass does, so every passed frame scores 0.
  for (IsolatorMode mode : {IsolatorMode::Denoise, IsolatorMode::VoiceGate, IsolatorMode::Bypass}) {
    SCOPED_TRACE(static_cast<int>(mode));
    log_ = {};
    auto isolator = Make(mode, {0.5f});
    Frame loud = LoudFrame();
    // The loud frame sets the level hold to 30, and each quiet frame after it still passes but
    // takes one off, so after quiet frame i the hold is 30 - i.
    ASSERT_TRUE(isolator->process_frame(loud).ok());
    for (int i = 1; i <= 30; ++i) {
      SCOPED_TRACE(i);
      Frame quiet = QuietFrame();
      const FrameResult result = isolator->process_frame(quiet);
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(result.score(), 0.0f);
      EXPECT_FALSE(AllZero(quiet));
      EXPECT_EQ(IsolatorInternals::level_hold_left(*isolator), 30u - i);
    }
    // The 31st quiet frame finds the hold spent and is gated.
    Frame gated = QuietFrame();
    EXPECT_EQ(isolator->process_frame(gated).score(), -30.0f);
    EXPECT_TRUE(AllZero(gated));
    // Bypass never calls the denoiser; the other modes call it for the loud frame and the 30 held
    // quiet frames, 31 calls in all.
    EXPECT_EQ(IsolatorInternals::last_outcome(*isolator), FrameOutcome::LevelGated);
    // The denoiser never saw the gated frame.
    EXPECT_EQ(log_.calls, mode == IsolatorMode::Bypass ? 0 : 31);

    // A new loud frame restores the full hold of 30, so the next quiet frame passes again.
    Frame again = LoudFrame();
    EXPECT_TRUE(isolator->process_frame(again).ok());
    EXPECT_EQ(IsolatorInternals::level_hold_left(*isolator), 30u);
    Frame quiet = QuietFrame();
    EXPECT_EQ(isolator->process_frame(quiet).score(), 0.0f);
    EXPECT_FALSE(AllZero(quiet));
  }
}

TEST_F(ScriptedIsolatorTest, LevelGatedFrameLeavesVoiceHoldAlone) {
  // Every frame here scores p = 0.9, which keeps the voice hold at 20; the last frame is gated on
  // level and must not count the voice hold down.
  auto isolator = Make(IsolatorMode::VoiceGate, {0.9f});
  Frame loud = LoudFrame();
  isolator->process_frame(loud);
  for (int i = 0; i < 31; ++i) {
    Frame quiet = QuietFrame();
    isolator->process_frame(quiet);
  }
  // The 31 quiet frames: 30 denoised at p = 0.9 (hold stays 20), then one gated.
  EXPECT_EQ(IsolatorInternals::last_outcome(*isolator), FrameOutcome::LevelGated);
  EXPECT_EQ(IsolatorInternals::vad_hold_left(*isolator), 20u);
}

TEST_F(ScriptedIsolatorTest, NanRmsCountsAsQuiet) {
  auto isolator = Make(IsolatorMode::Denoise, {0.5f});
  Frame frame = LoudFrame();
  // A single NaN sample makes the rms NaN, and the isolator treats it as below the threshold: the
  // frame is zeroed before the denoiser is called.
  frame[7] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(isolator->process_frame(frame).score(), -30.0f);
  EXPECT_TRUE(AllZero(frame));
  EXPECT_EQ(log_.calls, 0);
}

// One sample of 0x1.66f49ap-5 in a silent frame gives an rms of exactly
// 0.002f, the threshold itself; the next float down gives less.
TEST_F(ScriptedIsolatorTest, LevelGateOpensAtTheThresholdItself) {
  struct Case {
    const char* name;
    float sample;
    bool passes;
  };
  const Case cases[] = {
      {"rms at the threshold", 0x1.66f49ap-5f, true},
      {"rms just below", std::nextafter(0x1.66f49ap-5f, 0.0f), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_ = {};
    auto isolator = Make(IsolatorMode::Denoise, {0.5f});
    Frame frame{};
    frame[0] = c.sample;
    const FrameResult result = isolator->process_frame(frame);
    ASSERT_TRUE(result.ok());
    // A passing frame scores 0 dB from the scripted p = 0.5 and calls the denoiser once; a gated
    // frame scores -30 and does not call it.
    EXPECT_EQ(result.score(), c.passes ? 0.0f : -30.0f);
    EXPECT_EQ(log_.calls, c.passes ? 1 : 0);
  }
}

TEST(IsolatorTest, BypassReturnsLoudFrameBitForBit) {
  Isolator isolator(IsolatorMode::Bypass);
  // Bypass neither scales nor clamps an open frame: 3.0, -7.5 and the smallest subnormal all come
  // back with identical bits.
  Frame frame = LoudFrame(3.0f);  // far beyond full scale
  frame[0] = -7.5f;
  frame[1] = std::numeric_limits<float>::denorm_min();
  const Frame original = frame;
  const FrameResult result = isolator.process_frame(frame);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.score(), 0.0f);
  EXPECT_EQ(std::memcmp(frame.data(), original.data(), sizeof(frame)), 0);

  // A fresh Bypass isolator has no level hold yet, so a quiet frame is still gated and zeroed.
  Isolator fresh(IsolatorMode::Bypass);
  Frame quiet = QuietFrame();
  EXPECT_EQ(fresh.process_frame(quiet).score(), -30.0f);
  EXPECT_TRUE(AllZero(quiet));
}

TEST_F(ScriptedIsolatorTest, DenoiseModeNeverAttenuates) {
  // p = 0 never reaches the voice gate in Denoise mode. Because the scripted denoiser returns its
  // input, an unchanged frame also shows that scaling by 32768 and back is exact for these
  // samples, since a power of two only shifts the exponent.
  auto isolator = Make(IsolatorMode::Denoise, {0.0f});
  for (int i = 0; i < 25; ++i) {
    SCOPED_TRACE(i);
    Frame frame = LoudFrame();
    const Frame original = frame;
    ASSERT_TRUE(isolator->process_frame(frame).ok());
    EXPECT_EQ(frame, original);
    EXPECT_EQ(IsolatorInternals::vad_hold_left(*isolator), 0u);
  }
}

// Frame 0 at 0.9 sets a voice hold of 20, and frames 1 to 20 pass on it. Frames 21 to 30, still at
// 0.1, find the hold spent and are attenuated. Frame 31 at exactly 0.85 reopens the gate, and
// frame 32 passes on the new hold, leaving 19.
TEST_F(ScriptedIsolatorTest, VoiceGateHoldsTwentyFramesThenAttenuates) {
  // One voiced frame, 30 unvoiced ones, then voice again.
  std::vector<float> probabilities{0.9f};
  probabilities.insert(probabilities.end(), 30, 0.1f);
  probabilities.push_back(0.85f);  // the threshold itself opens the gate
  probabilities.push_back(0.1f);
  auto isolator = Make(IsolatorMode::VoiceGate, probabilities);

  for (std::size_t i = 0; i < probabilities.size(); ++i) {
    SCOPED_TRACE(i);
    const bool attenuated = i >= 21 && i <= 30;
    Frame frame = LoudFrame();
    Frame expected = frame;
    if (attenuated) {
      for (float& s : expected) s *= kAttenuation;
    }
    ASSERT_TRUE(isolator->process_frame(frame).ok());
    // ASSERT_FLOAT_EQ allows a few ulps between the isolator's product and the one computed here.
    for (std::size_t k = 0; k < kFrameSamples; ++k) ASSERT_FLOAT_EQ(frame[k], expected[k]) << k;
    EXPECT_EQ(IsolatorInternals::last_outcome(*isolator),
              attenuated ? FrameOutcome::Attenuated : FrameOutcome::Passed);
  }
  EXPECT_EQ(IsolatorInternals::vad_hold_left(*isolator), 19u);
}

TEST_F(ScriptedIsolatorTest, ScoreIsClampedLogOdds) {
  struct Case {
    float probability;
    float expected_db;
  };
  // The score is 20·log10(p/(1-p)): 0.85 gives 20·log10(5.667) ≈ 15.07 and 0.1 gives 20·log10(1/9)
  // ≈ -19.08. The ends, ±59.9913, equal ±20·log10(999), the value for p = 0.999, so 0 and 1 behave
  // as p held 0.001 away from them and stay finite.
  const Case cases[] = {
      {.probability = 0.0f, .expected_db = -59.9913f},
      {.probability = 1.0f, .expected_db = 59.9913f},
      {.probability = 0.5f, .expected_db = 0.0f},
      {.probability = 0.85f, .expected_db = 15.0666f},
      {.probability = 0.1f, .expected_db = -19.0849f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.probability);
    auto isolator = Make(IsolatorMode::VoiceGate, {c.probability});
    Frame frame = LoudFrame();
    const FrameResult result = isolator->process_frame(frame);
    ASSERT_TRUE(result.ok());
    EXPECT_TRUE(std::isfinite(result.score()));
    EXPECT_NEAR(result.score(), c.expected_db, 1e-3);
  }
}

TEST_F(ScriptedIsolatorTest, OutOfRangeInputReachesDenoiserUnclampedOutputIsClamped) {
  auto isolator = Make(IsolatorMode::Denoise, {0.9f});
  // At amplitude 4 the samples reach the denoiser multiplied by 32768 with no clamp, while the
  // output the scripted denoiser copies back is scaled down and clamped to [-1, 1].
  Frame frame = LoudFrame(4.0f);
  const Frame original = frame;
  ASSERT_TRUE(isolator->process_frame(frame).ok());
  for (std::size_t i = 0; i < kFrameSamples; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log_.last_input[i], original[i] * 32768.0f);
    EXPECT_EQ(frame[i], std::clamp(original[i], -1.0f, 1.0f));
  }
}

// A NaN coming out of the denoiser is not hidden by the clamp.
TEST(IsolatorTest, ClampKeepsNan) {
  // Every output sample is NaN except one of 1e9, which after scaling is brought down to 1 by the
  // clamp; Denoise mode passes the frame on, so both values reach the caller.
  class NanDenoiser final : public Denoiser {
    float ProcessFrame(std::span<const float, kFrameSamples>,
                       std::span<float, kFrameSamples> output) override {
      std::fill(output.begin(), output.end(), std::numeric_limits<float>::quiet_NaN());
      output[1] = 1e9f;
      return 0.9f;
    }
  };
  auto isolator =
      IsolatorInternals::CreateWithDenoiser(IsolatorMode::Denoise, std::make_unique<NanDenoiser>());
  Frame frame = LoudFrame();
  ASSERT_TRUE(isolator->process_frame(frame).ok());
  EXPECT_TRUE(std::isnan(frame[0]));
  EXPECT_EQ(frame[1], 1.0f);
}

TEST_F(ScriptedIsolatorTest, NonFiniteSamplesEnterDenoiserAsSilence) {
  auto isolator = Make(IsolatorMode::Denoise, {0.9f});
  Frame loud = LoudFrame();
  // The level hold lets the next frame reach the denoiser even though its bad samples make its own
  // rms unusable.
  isolator->process_frame(loud);  // opens the level gate for the NaN frame
  Frame frame = LoudFrame();
  frame[5] = std::numeric_limits<float>::quiet_NaN();
  frame[6] = std::numeric_limits<float>::infinity();
  frame[7] = -std::numeric_limits<float>::infinity();
  frame[8] = 1e38f;   // finite, but not once scaled to 16 bits
  frame[9] = -1e20f;  // finite even scaled, but beyond what RNNoise's arithmetic survives
  frame[10] = 1e6f;   // far beyond full scale, still passed on unclamped
  const Frame original = frame;
  ASSERT_TRUE(isolator->process_frame(frame).ok());
  for (std::size_t i = 0; i < kFrameSamples; ++i) {
    SCOPED_TRACE(i);
    // Only samples 5 to 9 become silence; every other sample arrives scaled by 32768, including
    // sample 10.
    const float expected = (i >= 5 && i <= 9) ? 0.0f : original[i] * 32768.0f;
    EXPECT_EQ(log_.last_input[i], expected);
  }
}

// The denoiser runs with flush-to-zero and denormals-are-zero, whatever the
// caller's mode; the caller gets its own mode back after process_frame, with
// RNNoise as with any denoiser.
TEST_F(ScriptedIsolatorTest, DenoiserRunsWithSubnormalsFlushedAndTheCallerKeepsItsMode) {
  // The status flags (the low six bits) are sticky results of the caller's own
  // arithmetic, not a mode; the gates' arithmetic may raise them.
  constexpr unsigned kControlBits = ~0x3Fu;
  // MXCSR keeps its rounding control in bits 13 and 14, and 3 there selects rounding toward zero.
  constexpr unsigned kRoundTowardZero = 3u << 13;
  constexpr unsigned kFlushed = kMxcsrFlushToZero | kMxcsrDenormalsAreZero;
  struct Case {
    const char* name;
    unsigned caller_mxcsr;
  };
  // 0x1F80 is the MXCSR reset value, with every exception masked, rounding to nearest and no
  // flushing.
  const Case cases[] = {
      {"default", 0x1F80},
      {"rounding toward zero", 0x1F80 | kRoundTowardZero},
      {"flush-to-zero already set", 0x1F80 | kMxcsrFlushToZero},
      {"denormals-are-zero already set", 0x1F80 | kMxcsrDenormalsAreZero},
  };
  // The test's own MXCSR is restored in each case before any EXPECT, so the test framework's
  // arithmetic never runs in the case's mode.
  const unsigned saved = _mm_getcsr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto scripted = Make(IsolatorMode::VoiceGate, {0.9f});
    Isolator real(IsolatorMode::VoiceGate);
    Frame frame = LoudFrame();
    // Both isolators are called with the caller's mode in place: the scripted one records in
    // log_.mxcsr what the denoiser saw, and the real one shows that RNNoise gets the same restore.
    _mm_setcsr(c.caller_mxcsr);
    scripted->process_frame(frame);
    const unsigned after_scripted = _mm_getcsr();
    frame = LoudFrame();
    real.process_frame(frame);
    const unsigned after_real = _mm_getcsr();
    _mm_setcsr(saved);
    // Inside the call both flush bits are added to the caller's mode, rounding included;
    // afterwards the caller's control bits come back exactly, so flush bits it had already set
    // stay set.
    EXPECT_EQ(log_.mxcsr & kControlBits, (c.caller_mxcsr | kFlushed) & kControlBits);
    EXPECT_EQ(after_scripted & kControlBits, c.caller_mxcsr & kControlBits);
    EXPECT_EQ(after_real & kControlBits, c.caller_mxcsr & kControlBits);
  }
}

// With the real RNNoise, one bad sample (not a number, infinite or absurdly
// large) used to turn later output samples of the stream into NaN.
TEST(IsolatorTest, NonFiniteSampleDoesNotPoisonLaterFrames) {
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    1e20f, 1e34f}) {
    SCOPED_TRACE(bad);
    Isolator isolator(IsolatorMode::Denoise);
    // Five clean frames run first, so the bad sample arrives in the middle of a running stream.
    for (int i = 0; i < 5; ++i) {
      Frame frame = LoudFrame();
      isolator.process_frame(frame);
    }
    Frame poisoned = LoudFrame();
    poisoned[100] = bad;
    ASSERT_TRUE(isolator.process_frame(poisoned).ok());
    // All 40 clean frames after it must give a finite score and finite samples throughout.
    for (int i = 0; i < 40; ++i) {
      SCOPED_TRACE(i);
      Frame frame = LoudFrame();
      const FrameResult result = isolator.process_frame(frame);
      ASSERT_TRUE(result.ok());
      ASSERT_TRUE(std::isfinite(result.score()));
      ASSERT_TRUE(
          std::all_of(frame.begin(), frame.end(), [](float s) { return std::isfinite(s); }));
    }
  }
}

}  // namespace
}  // namespace quiro
