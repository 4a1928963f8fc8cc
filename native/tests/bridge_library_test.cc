// The bridge as the Dart side meets it: through libquiro.so's exports.
#include <gtest/gtest.h>

#include "bridge_fake_dart.h"
#include "bridge_requests.h"
#include "quiro.h"
#include "quiro_bridge.h"

namespace quiro::bridge::testing {
namespace {

TEST(BridgeLibraryTest, FramesRoundTripThroughTheSharedLibrary) {
  quiro_bridge_store_post_function(&FakeDartVm::Post);
  EXPECT_EQ(quiro_bridge_content_hash(), 1257734925);
  const std::uint64_t handle = CreateIsolator();
  EXPECT_EQ(handle, 1u);
  const auto reply = ProcessFrame(handle, TestFrame(0));
  EXPECT_EQ(reply.kind, 0);
  EXPECT_EQ(reply.frame.size(), kFrameSamples);
  const auto pcm = ProcessFrame(handle, std::vector<std::int16_t>(kFrameSamples, 1000));
  EXPECT_EQ(pcm.kind, 0);
  EXPECT_EQ(pcm.frame.size(), kFrameSamples);
  quiro_bridge_handle_release(handle);
}

// A Dart listener with an asynchronous handler sends a stream's frames
// without waiting for the results. The Isolator must still see them in the
// order they were sent: every output equals what the native interface makes
// of the same frames one by one.
TEST(BridgeLibraryTest, BurstOnOneHandleMatchesSequentialProcessing) {
  quiro_bridge_store_post_function(&FakeDartVm::Post);
  constexpr int kFrames = 600;
  std::vector<std::vector<float>> frames;
  for (int i = 0; i < kFrames; ++i) frames.push_back(TestFrame(i));
  const std::uint64_t handle = CreateIsolator();
  std::vector<Dart_Port> ports;
  for (const auto& frame : frames) {
    ports.push_back(NewPort());
    SendFrame(handle, ports.back(), frame);
  }

  QuiroIsolator* native = quiro_isolator_create(/*VoiceGate*/ 1);
  int mismatches = 0;
  int first_mismatch = -1;
  for (int i = 0; i < kFrames; ++i) {
    std::vector<float> expected = frames[i];
    ASSERT_EQ(quiro_isolator_process_frame_f32(native, expected.data(), expected.size()), 0);
    auto result = FakeDartVm::Get().NextOn(ports[i]);
    ASSERT_TRUE(result);
    const auto reply = ReadFrameReply<float>(result->bytes());
    ASSERT_EQ(reply.kind, 0);
    if (reply.frame != expected && mismatches++ == 0) first_mismatch = i;
  }
  quiro_isolator_destroy(native);
  quiro_bridge_handle_release(handle);
  EXPECT_EQ(mismatches, 0) << "first at frame " << first_mismatch;
}

}  // namespace
}  // namespace quiro::bridge::testing
