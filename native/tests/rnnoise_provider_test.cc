// The RNNoise provider as libquiro sees it: the plain C API.

#include <gtest/gtest.h>
#include <rnnoise.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Virtual memory size of this process in kB, from /proc/self/status.
std::uint64_t VmSizeKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7));
  }
  ADD_FAILURE() << "no VmSize in /proc/self/status";
  return 0;
}

// Each state reserves a large range of address space for its own memory;
// releasing a state must give all of it back, or a process that opens and
// closes streams runs out of address space.
TEST(RnnoiseProviderTest, DestroyGivesBackAllAddressSpace) {
  rnnoise_destroy(rnnoise_create(nullptr));  // one-time set-up out of the way
  const std::uint64_t before = VmSizeKb();
  for (int i = 0; i < 8; ++i) rnnoise_destroy(rnnoise_create(nullptr));
  const std::uint64_t after = VmSizeKb();
  EXPECT_LT(after, before + 64 * 1024) << "grew by " << (after - before) / 1024 << " MiB";
}

TEST(RnnoiseProviderTest, SilenceInSilenceOut) {
  DenoiseState* state = rnnoise_create(nullptr);
  ASSERT_NE(state, nullptr);
  float in[480] = {};
  float out[480];
  for (int n = 0; n < 10; ++n) {
    const float probability = rnnoise_process_frame(state, out, in);
    EXPECT_GE(probability, 0.0f);
    EXPECT_LT(probability, 0.5f);
    for (float sample : out) ASSERT_EQ(sample, 0.0f);
  }
  rnnoise_destroy(state);
}

using Frame = std::array<float, 480>;

// A pulsing tone of `pitch` Hz on the 16-bit scale.
std::vector<Frame> Tone(float pitch, int frame_count) {
  std::vector<Frame> frames(frame_count);
  for (int n = 0; n < frame_count; ++n) {
    for (int i = 0; i < 480; ++i) {
      const float t = static_cast<float>(n * 480 + i) / 48000.0f;
      const float pulse = (n / 10) % 2 == 0 ? 1.0f : 0.1f;
      frames[n][i] = 8000.0f * pulse * std::sin(2.0f * 3.14159265f * pitch * t);
    }
  }
  return frames;
}

// Runs `frames` through `state`, returning every output frame.
std::vector<Frame> Denoise(DenoiseState* state, const std::vector<Frame>& frames) {
  std::vector<Frame> out(frames.size());
  for (std::size_t n = 0; n < frames.size(); ++n) {
    rnnoise_process_frame(state, out[n].data(), frames[n].data());
  }
  return out;
}

// States share what they only read; nothing one state does, before or
// beside another, may show in the other's output.
TEST(RnnoiseProviderTest, StatesAreIndependentOfEachOther) {
  const std::vector<Frame> stream = Tone(220.0f, 40);
  const std::vector<Frame> other = Tone(1000.0f, 40);
  DenoiseState* first = rnnoise_create(nullptr);
  const std::vector<Frame> alone = Denoise(first, stream);

  DenoiseState* beside = rnnoise_create(nullptr);
  DenoiseState* again = rnnoise_create(nullptr);
  std::vector<Frame> interleaved(stream.size());
  Frame scratch;
  for (std::size_t n = 0; n < stream.size(); ++n) {
    rnnoise_process_frame(beside, scratch.data(), other[n].data());
    rnnoise_process_frame(again, interleaved[n].data(), stream[n].data());
  }
  EXPECT_EQ(interleaved, alone) << "a state running beside it changed the output";
  rnnoise_destroy(beside);
  rnnoise_destroy(again);
  rnnoise_destroy(first);

  DenoiseState* after = rnnoise_create(nullptr);
  EXPECT_EQ(Denoise(after, stream), alone) << "states made and used before changed the output";
  rnnoise_destroy(after);
}

}  // namespace
