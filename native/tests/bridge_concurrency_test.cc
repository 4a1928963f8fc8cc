// Several threads driving several handles at once, and frames overlapping on
// one handle. Built under Thread- and AddressSanitizer.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "bridge_fake_dart.h"
#include "bridge_operations.h"
#include "bridge_requests.h"
#include "handle_table.h"
#include "quiro_bridge.h"
#include "result_delivery.h"

namespace quiro::bridge::testing {
namespace {

class BridgeConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override { quiro_bridge_store_post_function(&FakeDartVm::Post); }
};

// Each thread streams frames through its own handles; every stream must come
// out exactly as a direct Isolator processes it, and every handle must be
// gone (and, under AddressSanitizer, freed) once released.
TEST_F(BridgeConcurrencyTest, ManyHandlesFromSeveralThreads) {
  constexpr int kThreads = 4;
  constexpr int kHandlesPerThread = 2;
  constexpr int kFrames = 8;
  std::vector<std::vector<float>> frames;
  for (int i = 0; i < kFrames; ++i) frames.push_back(TestFrame(i));
  const auto direct = ProcessDirectly(frames);

  std::vector<std::uint64_t> handles(kThreads * kHandlesPerThread);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::uint64_t* mine = &handles[t * kHandlesPerThread];
      for (int h = 0; h < kHandlesPerThread; ++h) mine[h] = CreateIsolator();
      for (int f = 0; f < kFrames; ++f) {
        std::vector<Dart_Port> ports;
        for (int h = 0; h < kHandlesPerThread; ++h) {
          ports.push_back(NewPort());
          SendFrame(mine[h], ports.back(), frames[f]);
        }
        for (const Dart_Port port : ports) {
          auto result = FakeDartVm::Get().NextOn(port);
          ASSERT_TRUE(result);
          const auto reply = ReadFrameReply<float>(result->bytes());
          EXPECT_EQ(reply.frame, direct[f].frame) << "frame " << f;
          EXPECT_EQ(reply.score, direct[f].score) << "frame " << f;
        }
      }
      for (int h = 0; h < kHandlesPerThread; ++h) quiro_bridge_handle_release(mine[h]);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::uint64_t handle : handles) EXPECT_EQ(Handles().CountOf(handle), std::nullopt);
  EXPECT_EQ(LiveResultBuffers(), 0);  // Every result collected was freed once.
}

// Frames sent for one handle without waiting are processed one after the
// other, in the order they were sent; the Dart side's release in between
// does not cut them short.
TEST_F(BridgeConcurrencyTest, FramesInFlightOnOneHandleKeepTheirOrder) {
  constexpr int kFrames = 6;
  const std::uint64_t handle = CreateIsolator();
  std::weak_ptr<SharedIsolator> watch =
      std::static_pointer_cast<SharedIsolator>(Handles().Resolve(handle));
  std::vector<std::vector<float>> frames;
  std::vector<Dart_Port> ports;
  for (int i = 0; i < kFrames; ++i) {
    frames.push_back(TestFrame(10 + i));
    ports.push_back(NewPort());
    SendFrame(handle, ports.back(), frames.back());
  }
  quiro_bridge_handle_release(handle);

  const auto direct = ProcessDirectly(frames);
  for (int i = 0; i < kFrames; ++i) {
    auto result = FakeDartVm::Get().NextOn(ports[i]);
    ASSERT_TRUE(result);
    const auto reply = ReadFrameReply<float>(result->bytes());
    EXPECT_EQ(reply.frame, direct[i].frame) << "frame " << i;
    EXPECT_EQ(reply.score, direct[i].score) << "frame " << i;
  }
  EXPECT_EQ(Handles().CountOf(handle), std::nullopt);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace quiro::bridge::testing
