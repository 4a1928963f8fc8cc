/*
 * Drives DispatchAsync with a one-field echo operation and checks, through FakeDartVm installed as
 * the post function, that each result comes back on the port it was dispatched on, and that
 * operations sharing one serial queue are answered in dispatch order. Each request is a 4-byte
 * buffer from BufferNew holding one int32, and Echo writes that int32 back, so a result's value
 * names its job. A death test checks that a declared length not matching the body stops the
 * process with a report from dispatch.cc.
 */
#include "dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bridge_fake_dart.h"
#include "failure_report.h"
#include "request_buffer.h"
#include "result_delivery.h"

namespace quiro::bridge {
namespace {

using quiro::testing::ReportPattern;
using testing::FakeDartVm;

// Echoes the i32 of its request body back as the result.
class Echo : public Operation {
 public:
  explicit Echo(WireReader& body) : value_(body.Read<std::int32_t>()) {}
  WireWriter Perform() override {
    WireWriter result;
    result.Write(value_);
    return result;
  }

 private:
  std::int32_t value_;
};

std::unique_ptr<Operation> DecodeEcho(WireReader& body) { return std::make_unique<Echo>(body); }

// An Echo that goes through one shared serial queue.
std::shared_ptr<SerialQueue> g_stream;

class StreamEcho final : public Echo {
 public:
  using Echo::Echo;
  SerialQueue* serial_queue() override { return g_stream.get(); }
};

std::unique_ptr<Operation> DecodeStreamEcho(WireReader& body) {
  return std::make_unique<StreamEcho>(body);
}

// Copies the value into a fresh 4-byte buffer and dispatches it with both the buffer size and the
// declared data length at 4, the exact size Echo reads.
void Dispatch(Decoder decode, Dart_Port port, std::int32_t value) {
  std::uint8_t* buffer = BufferNew(4);
  std::memcpy(buffer, &value, 4);
  DispatchAsync(decode, port, buffer, 4, 4);
}

// Reads the first four bytes of a posted result, the int32 that Echo wrote.
std::int32_t ValueOf(const testing::PostedResult& result) {
  std::int32_t value = 0;
  std::memcpy(&value, result.bytes().data(), 4);
  return value;
}

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override { StorePostFunction(&FakeDartVm::Post); }
};

TEST_F(DispatchTest, EveryQueuedJobIsAnsweredOnItsPort) {
  constexpr int kJobs = 64;
  // Job i is sent to port i with value i, so a result whose value equals its port was answered on
  // the right port; 64 results with all 64 values marked means each job was answered once.
  for (int i = 0; i < kJobs; ++i) Dispatch(&DecodeEcho, i, i);
  std::vector<bool> answered(kJobs, false);
  for (int i = 0; i < kJobs; ++i) {
    auto result = FakeDartVm::Get().Next();
    ASSERT_TRUE(result);
    EXPECT_EQ(ValueOf(*result), result->port());
    answered.at(ValueOf(*result)) = true;
  }
  EXPECT_EQ(std::count(answered.begin(), answered.end(), true), kJobs);
}

// Operations of one serial queue are performed, and so answered, in the
// order they were dispatched.
TEST_F(DispatchTest, OperationsOfOneQueueAreAnsweredInDispatchOrder) {
  g_stream = std::make_shared<SerialQueue>(Pool());
  constexpr int kJobs = 200;
  // All 200 jobs share port 1 and one queue on Pool(), so only their values tell them apart, and
  // they must arrive as 0, 1, 2 and so on.
  for (int i = 0; i < kJobs; ++i) Dispatch(&DecodeStreamEcho, 1, i);
  for (int i = 0; i < kJobs; ++i) {
    auto result = FakeDartVm::Get().Next();
    ASSERT_TRUE(result);
    EXPECT_EQ(ValueOf(*result), i);
  }
  g_stream.reset();
}

TEST(DispatchDeathTest, DeclaredLengthMustMatchTheBody) {
  // Echo reads only four bytes, so a declared length of 5 in an 8-byte buffer is reported as a
  // malformed request.
  std::uint8_t* buffer = BufferNew(8);
  EXPECT_DEATH(
      DispatchAsync(&DecodeEcho, 1, buffer, 8, 5),
      ReportPattern("dispatch\\.cc", "malformed request: body of 4 bytes, declared data length 5"));
  // The dispatch ran only in the death-test child, so this process still holds the buffer and
  // frees it.
  BufferFree(buffer, 8);
}

}  // namespace
}  // namespace quiro::bridge
