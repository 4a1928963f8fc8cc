/*
 * Drives the bridge's request operations through its exported C entry points, with a fake Dart VM
 * receiving the posted results. Replies are checked byte for byte, or against an Isolator run
 * directly on the same frames. The fixture resets the trace switch and the handle table and stores
 * the fake post function before each test, so handles are issued from 1 and error texts carry no
 * trace. Handle counts are read from the internal table: a request carries a count of its own, and
 * the operation gives it back before posting. Death tests check that malformed requests, unknown
 * ids and unknown handles end the process with a report naming the source file and thread.
 */
#include "bridge_operations.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bridge_fake_dart.h"
#include "bridge_requests.h"
#include "failure_report.h"
#include "handle_table.h"
#include "handle_table_internal.h"
#include "quiro_bridge.h"
#include "result_delivery.h"
#include "stack_trace.h"
#include "stack_trace_internal.h"

namespace quiro::bridge::testing {
namespace {

// Every test starts as a fresh process would, with traces off so that error
// texts are the messages alone: an empty handle table issuing 1 next.
class BridgeOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The switch is set to "0" first, so a library_init test finds it already set off and leaves
    // it alone.
    ResetBacktraceSwitchForTesting("0");
    ResetHandlesForTesting();
    // Every result in these tests reaches the fake VM through this function.
    quiro_bridge_store_post_function(&FakeDartVm::Post);
  }
  void TearDown() override {
    ResetHandlesForTesting();
    // nullptr puts the switch back as if QUIRO_BACKTRACE were absent, so the next suite starts
    // from its own known setting.
    ResetBacktraceSwitchForTesting(nullptr);
  }
};
using BridgeOperationsDeathTest = BridgeOperationsTest;

// Writes the lowest byte first and drops bits above 8*bytes: LittleEndian(1, 8) gives 01 followed
// by seven zero bytes.
std::vector<std::uint8_t> LittleEndian(std::uint64_t value, int bytes) {
  std::vector<std::uint8_t> out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return out;
}

TEST_F(BridgeOperationsTest, ContentHashIdentifiesTheInterface) {
  // The library test expects the same constant, so the two tests must change together.
  EXPECT_EQ(quiro_bridge_content_hash(), 1257734925);
}

// The expected reply is a 0 status byte, then the 8-byte handle, then the 4-byte size of
// SharedIsolator, both little-endian. With the table reset, two creates give handles 1 and then 2.
TEST_F(BridgeOperationsTest, CreateIssuesHandlesFromOneWithTheObjectSize) {
  // The body is an empty byte list followed by three floats.
  const Bytes body = Bytes().PutList<std::uint8_t>({}).Put(100.0f).Put(0.02f).Put(-10.0f);
  for (const std::uint64_t expected_handle : {1, 2}) {
    SCOPED_TRACE(expected_handle);
    std::vector<std::uint8_t> expected{0};
    for (auto b : LittleEndian(expected_handle, 8)) expected.push_back(b);
    for (auto b : LittleEndian(sizeof(SharedIsolator), 4)) expected.push_back(b);
    EXPECT_EQ(Call(kCreate, body), expected);
  }
}

// The byte list and the numbers have no effect: any values give an Isolator
// that processes frames exactly as a fresh VoiceGate Isolator does.
TEST_F(BridgeOperationsTest, CreateIgnoresItsArguments) {
  ResultReader created(
      Call(kCreate, Bytes().PutList<std::uint8_t>({1, 2, 3}).Put(-1.0f).Put(NAN).Put(1e30f)));
  // The status byte comes before the handle; 0 is success.
  ASSERT_EQ(created.Get<std::uint8_t>(), 0);
  const std::uint64_t handle = created.Get<std::uint64_t>();
  const auto direct = ProcessDirectly({TestFrame(0)});
  const auto reply = ProcessFrame(handle, TestFrame(0));
  EXPECT_EQ(reply.frame, direct[0].frame);
  EXPECT_EQ(reply.score, direct[0].score);
}

TEST_F(BridgeOperationsTest, DefaultTuningBytes) {
  const std::vector<std::uint8_t> expected{0x00, 0x00, 0x00, 0xC8, 0x42, 0x0A, 0xD7,
                                           0xA3, 0x3C, 0x00, 0x00, 0x20, 0xC1};
  // Spare room after the body does not change the reply.
  EXPECT_EQ(Call(kDefaultTuning, Bytes()), expected);
  EXPECT_EQ(Call(kDefaultTuning, Bytes(), /*spare=*/16), expected);
}

// As if QUIRO_BACKTRACE=0 had been set: library_init leaves traces off.
TEST_F(BridgeOperationsTest, LibraryInitSucceedsAndLeavesASwitchSetOffAlone) {
  // A successful library_init answers with a single 0 byte.
  EXPECT_EQ(Call(kLibraryInit, Bytes(), /*spare=*/3), std::vector<std::uint8_t>{0});
  EXPECT_FALSE(BacktraceEnabled());
}

TEST_F(BridgeOperationsTest, FramesMatchADirectIsolatorFrameAfterFrame) {
  const std::uint64_t handle = CreateIsolator();
  const std::vector<std::vector<float>> frames{TestFrame(1), TestFrame(2), TestFrame(3)};
  // A fresh direct Isolator run on the same sequence gives the expected frames and scores, so
  // state carried from frame to frame must match as well.
  const auto direct = ProcessDirectly(frames);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    const auto reply = ProcessFrame(handle, frames[i]);
    ASSERT_EQ(reply.kind, 0);
    EXPECT_EQ(reply.frame, direct[i].frame);
    EXPECT_EQ(reply.score, direct[i].score);
  }
}

// A 479-sample frame is rejected with kind 1 and a message naming both lengths. The next correct
// frame then matches a fresh direct Isolator, which shows the rejected frame left no state behind.
TEST_F(BridgeOperationsTest, WrongFrameLengthIsAnErrorAndChangesNothing) {
  const std::uint64_t handle = CreateIsolator();
  const auto error = ProcessFrame(handle, std::vector<float>(479, 0.5f));
  EXPECT_EQ(error.kind, 1);
  EXPECT_EQ(error.error, "frame size mismatch: expected 480, got 479");
  const auto direct = ProcessDirectly({TestFrame(4)});
  const auto reply = ProcessFrame(handle, TestFrame(4));
  EXPECT_EQ(reply.frame, direct[0].frame);
}

TEST_F(BridgeOperationsTest, NegativeCountIsAnEmptyFrame) {
  const std::uint64_t handle = CreateIsolator();
  // Both the float path and the 16-bit path are tested. Send is used raw here, so the test retains
  // first to supply the count that the operation gives back.
  for (const std::int32_t id : {kProcessF32, kProcessI16}) {
    SCOPED_TRACE(id);
    quiro_bridge_handle_retain(handle);
    const Dart_Port port = NewPort();
    // A count of -5 with no samples after it is handled as a frame of length 0, as the error text
    // shows.
    Send(id, port, Bytes().Put(handle).Put(std::int32_t{-5}));
    auto result = FakeDartVm::Get().NextOn(port);
    ASSERT_TRUE(result);
    const auto reply = ReadFrameReply<float>(result->bytes());
    EXPECT_EQ(reply.kind, 1);
    EXPECT_EQ(reply.error, "frame size mismatch: expected 480, got 0");
  }
}

// A full-scale 16-bit frame of 32767 matches a float frame of 1.0. Each output sample must equal
// the direct float output passed through ToPcm16, and the score must match.
TEST_F(BridgeOperationsTest, SixteenBitFramesGoThroughTheUnitScale) {
  const std::uint64_t handle = CreateIsolator();
  const auto direct = ProcessDirectly({std::vector<float>(kFrameSamples, 1.0f)});
  const auto reply = ProcessFrame(handle, std::vector<std::int16_t>(kFrameSamples, 32767));
  ASSERT_EQ(reply.kind, 0);
  ASSERT_EQ(reply.frame.size(), kFrameSamples);
  for (std::size_t i = 0; i < kFrameSamples; ++i) {
    ASSERT_EQ(reply.frame[i], ToPcm16(direct[0].frame[i])) << "sample " << i;
  }
  EXPECT_EQ(reply.score, direct[0].score);
  // A 3-sample 16-bit frame gets the same length check as a float frame.
  EXPECT_EQ(ProcessFrame(handle, std::vector<std::int16_t>(3, 1)).error,
            "frame size mismatch: expected 480, got 3");
}

// ToPcm16 clamps to ±32767, so -32768 never appears, and it maps NaN of either sign to 0. It
// scales by 32767 and drops the fraction toward zero: 0.5 gives 16383.5, which becomes 16383, and
// -0.5 becomes -16383.
TEST(BridgePcm16Test, Conversions) {
  struct Case {
    float in;
    std::int16_t out;
  };
  for (const Case c : {Case{1.0f, 32767}, Case{-1.0f, -32767}, Case{2.5f, 32767},
                       Case{-3.0f, -32767}, Case{0.5f, 16383}, Case{-0.5f, -16383}, Case{NAN, 0},
                       Case{-NAN, 0}, Case{INFINITY, 32767}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ToPcm16(c.in), c.out);
  }
  // FromPcm16 makes 32767 exactly 1.0, which puts -32768 just below -1.0.
  EXPECT_EQ(FromPcm16(32767), 1.0f);
  EXPECT_LT(FromPcm16(-32768), -1.0f);
}

// The poisoned flag cannot be set by a running process (every abnormal end
// stops it), so the test sets it to see the error result.
TEST_F(BridgeOperationsTest, PoisonedIsolatorAnswersWithAnError) {
  const std::uint64_t handle = CreateIsolator();
  // The flag is set straight on the object in the table, behind the bridge's back.
  std::static_pointer_cast<SharedIsolator>(Handles().Resolve(handle))->poisoned = true;
  const auto reply = ProcessFrame(handle, TestFrame(0));
  EXPECT_EQ(reply.kind, 1);
  EXPECT_EQ(reply.error, "isolator lock poisoned");
  EXPECT_EQ(Handles().CountOf(handle), 1);  // The request's count came back.
}

// Each ProcessFrame, accepted or rejected, gives back the count it brought, so after two calls the
// count is 1 again. The last release removes the handle, and CountOf then gives nullopt.
TEST_F(BridgeOperationsTest, OperationsGiveBackTheRequestCount) {
  const std::uint64_t handle = CreateIsolator();
  EXPECT_EQ(Handles().CountOf(handle), 1);
  quiro_bridge_handle_retain(handle);
  EXPECT_EQ(Handles().CountOf(handle), 2);
  quiro_bridge_handle_release(handle);
  ProcessFrame(handle, TestFrame(0));
  ProcessFrame(handle, std::vector<float>(10, 0.0f));
  EXPECT_EQ(Handles().CountOf(handle), 1);
  quiro_bridge_handle_release(handle);
  EXPECT_EQ(Handles().CountOf(handle), std::nullopt);
}

// What the post function found of one handle when the result came: by then
// the operation must have given back its count and its reference.
struct SeenAtPost {
  // The handle to look up when the result is posted.
  std::uint64_t handle = 0;
  // A weak pointer, so that watching the object does not keep it alive.
  std::weak_ptr<SharedIsolator> object;
  bool count_gone = false;
  bool object_gone = false;
};
// This is a global because the post function is a plain function pointer with no context argument.
SeenAtPost g_seen_at_post;

// Records whether the handle's count and object were already gone at the moment of posting, then
// forwards to the fake VM so the result can still be read.
bool PostAfterLookingAtTheHandle(Dart_Port port, Dart_CObject* object) {
  g_seen_at_post.count_gone = !Handles().CountOf(g_seen_at_post.handle).has_value();
  g_seen_at_post.object_gone = g_seen_at_post.object.expired();
  return FakeDartVm::Post(port, object);
}

// The Dart side lets go of its handle while a frame for it is still queued:
// the frame still runs, and the operation's own release destroys the object.
TEST_F(BridgeOperationsTest, ObjectOutlivesTheLastReleaseWhileAnOperationHoldsIt) {
  const std::uint64_t handle = CreateIsolator();
  // The shared_ptr gives the test the isolator's mutex. It is reset inside the block so that only
  // the request keeps the object alive.
  std::shared_ptr<SharedIsolator> shared =
      std::static_pointer_cast<SharedIsolator>(Handles().Resolve(handle));
  std::weak_ptr<SharedIsolator> watch = shared;
  g_seen_at_post = {.handle = handle, .object = watch};
  quiro_bridge_store_post_function(&PostAfterLookingAtTheHandle);
  const Dart_Port port = NewPort();
  {
    // Holding the mutex keeps the worker from processing the frame while the Dart count and the
    // test's own reference are dropped.
    std::lock_guard hold_the_worker(shared->mutex);
    SendFrame(handle, port, TestFrame(0));
    quiro_bridge_handle_release(handle);
    shared.reset();
    EXPECT_EQ(Handles().CountOf(handle), 1);  // Only the request's count is left.
    EXPECT_FALSE(watch.expired());
  }
  // Leaving the block frees the worker, and the reply is awaited only after that.
  auto result = FakeDartVm::Get().NextOn(port);
  ASSERT_TRUE(result);
  EXPECT_EQ(ReadFrameReply<float>(result->bytes()).kind, 0);
  // Given back before the result was posted, not merely by the time it is read.
  EXPECT_TRUE(g_seen_at_post.count_gone);
  EXPECT_TRUE(g_seen_at_post.object_gone);
  EXPECT_EQ(Handles().CountOf(handle), std::nullopt);
  EXPECT_TRUE(watch.expired());
}

// ---- Failures that stop the process ----

std::string MainThreadName() {
  // 32 bytes is more than the 16-byte limit Linux sets on thread names.
  char name[32] = "";
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// A failure report from the test's own (the dispatching) thread.
std::string Report(const std::string& file, const std::string& message) {
  // These failures happen on the thread that dispatches the request, so the pattern expects this
  // thread's name.
  return quiro::testing::ReportPattern(file, message, MainThreadName());
}

// Fewer bytes than the handle and count need, or a count of 480 followed by one sample, fail while
// the fields are decoded. A declared data length that differs from the body fails earlier, at
// dispatch. In the last case the empty list takes four bytes, which makes a 16-byte body.
TEST_F(BridgeOperationsDeathTest, MalformedRequestsStopTheProcess) {
  struct Case {
    const char* name;
    std::int32_t function_id;
    Bytes body;
    std::int32_t data_length;
    const char* file;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"body shorter than its fields", kProcessF32, Bytes().Put(std::uint64_t{1}), 8, "wire\\.cc",
       "malformed request"},
      {"frame past the buffer", kProcessF32,
       Bytes().Put(std::uint64_t{1}).Put(std::int32_t{480}).Put(1.0f), 16, "wire\\.cc",
       "malformed request"},
      {"data length longer than the body", kDefaultTuning, Bytes().Put(std::uint8_t{0}), 1,
       "dispatch\\.cc", "malformed request: body of 0 bytes, declared data length 1"},
      {"data length shorter than the body", kCreate,
       Bytes().PutList<std::uint8_t>({}).Put(1.0f).Put(1.0f).Put(1.0f), 12, "dispatch\\.cc",
       "malformed request: body of 16 bytes, declared data length 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The block stores the post function and creates handle 1 itself, so every case starts from
    // the same state inside the death test.
    EXPECT_DEATH(
        {
          quiro_bridge_store_post_function(&FakeDartVm::Post);
          const std::uint64_t handle = CreateIsolator();
          ASSERT_EQ(handle, 1u);
          Send(c.function_id, NewPort(), c.body, 0, c.data_length);
          FakeDartVm::Get().Next();
        },
        Report(c.file, c.message));
  }
}

TEST_F(BridgeOperationsDeathTest, UnknownFunctionIdsAndSyncDispatchStopTheProcess) {
  // None of 0, 6 and -1 is a known function id.
  for (const std::int32_t id : {0, 6, -1}) {
    SCOPED_TRACE(id);
    EXPECT_DEATH(Send(id, NewPort(), Bytes()),
                 Report("bridge_operations\\.cc", "unknown function id " + std::to_string(id)));
  }
  // The message names kDefaultTuning by its number, 4.
  EXPECT_DEATH(quiro_bridge_dispatch_sync(kDefaultTuning, quiro_bridge_buffer_new(0), 0, 0),
               Report("bridge_exports\\.cc",
                      "dispatch_sync called for function id 4: no function is synchronous"));
}

// The table issues handles from 1, so 0 is unknown, and in a fresh table 7 and 3 are unknown too.
// After the only release, handle 1 is gone: both a request for it and a second release end the
// process.
TEST_F(BridgeOperationsDeathTest, UnknownOrReleasedHandlesStopTheProcessAtDispatch) {
  EXPECT_DEATH(Send(kProcessF32, NewPort(), Bytes().Put(std::uint64_t{0}).PutList(TestFrame(0))),
               Report("handle_table\\.cc", "unknown handle 0"));
  EXPECT_DEATH(Send(kProcessI16, NewPort(), Bytes().Put(std::uint64_t{7}).Put(std::int32_t{0})),
               Report("handle_table\\.cc", "unknown handle 7"));
  EXPECT_DEATH(quiro_bridge_handle_retain(3), Report("handle_table\\.cc", "unknown handle 3"));
  EXPECT_DEATH(
      {
        quiro_bridge_store_post_function(&FakeDartVm::Post);
        const std::uint64_t handle = CreateIsolator();
        quiro_bridge_handle_release(handle);
        Send(kProcessF32, NewPort(), Bytes().Put(handle).PutList(TestFrame(0)));
      },
      Report("handle_table\\.cc", "unknown handle 1"));
  EXPECT_DEATH(
      {
        quiro_bridge_store_post_function(&FakeDartVm::Post);
        const std::uint64_t handle = CreateIsolator();
        quiro_bridge_handle_release(handle);
        quiro_bridge_handle_release(handle);
      },
      Report("handle_table\\.cc", "unknown handle 1"));
}

// The Dart side released its count and the request's: the operation's own
// release finds the handle gone and stops the process on the worker.
TEST_F(BridgeOperationsDeathTest, OverReleasedHandleStopsTheProcessOnTheWorker) {
  // While the worker waits on the mutex, the two releases drop the Dart count and the request's
  // count. Once the mutex is released, the worker's own release finds no handle, and the report
  // names the worker's unnamed thread.
  EXPECT_DEATH(
      {
        quiro_bridge_store_post_function(&FakeDartVm::Post);
        const std::uint64_t handle = CreateIsolator();
        auto shared = std::static_pointer_cast<SharedIsolator>(Handles().Resolve(handle));
        {
          std::lock_guard hold_the_worker(shared->mutex);
          SendFrame(handle, NewPort(), TestFrame(0));
          quiro_bridge_handle_release(handle);
          quiro_bridge_handle_release(handle);
        }
        FakeDartVm::Get().Next();
      },
      quiro::testing::ReportPattern("handle_table\\.cc", "unknown handle 1", "<unnamed>"));
}

TEST_F(BridgeOperationsDeathTest, NegativeBufferLengthsStopTheProcess) {
  // Both creating a buffer and resizing one reject a negative length in request_buffer.cc.
  EXPECT_DEATH(quiro_bridge_buffer_new(-4),
               Report("request_buffer\\.cc", "negative buffer length -4"));
  EXPECT_DEATH(quiro_bridge_buffer_resize(quiro_bridge_buffer_new(0), 0, -1),
               Report("request_buffer\\.cc", "negative buffer length -1"));
}

}  // namespace
}  // namespace quiro::bridge::testing
