/*
 * Tests Deliver, which posts a WireWriter's bytes to a Dart port through the function handed to
 * StorePostFunction, here a fake VM. A non-empty message goes as external Uint8 typed data. Its
 * buffer, counted by LiveResultBuffers, stays alive until the VM drops the Dart object. An empty
 * message goes as plain typed data and keeps no buffer. When the VM refuses a message, or no post
 * function is stored, the buffer is freed at once and kPostFailedLine is printed once per result.
 */
#include "result_delivery.h"

#include <gtest/gtest.h>

#include <vector>

#include "bridge_fake_dart.h"

namespace quiro::bridge {
namespace {

using testing::FakeDartVm;
using testing::StdoutCapture;

// One int32 is written little-endian, so 0x01020304 arrives as the bytes 4, 3, 2, 1.
WireWriter Message(std::int32_t value) {
  WireWriter message;
  message.Write(value);
  return message;
}

class ResultDeliveryTest : public ::testing::Test {
 protected:
  // The post function is stored before every test because the no-post-function test leaves it
  // null.
  void SetUp() override { StorePostFunction(&FakeDartVm::Post); }
  // The fake VM is one shared object, so a test that stops it accepting must not leak that into
  // later tests.
  void TearDown() override { FakeDartVm::Get().set_accepting(true); }
};

TEST_F(ResultDeliveryTest, ResultArrivesAsExternalBytesOnItsPort) {
  Deliver(77, Message(0x01020304));
  auto result = FakeDartVm::Get().Next();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->port(), 77);
  EXPECT_EQ(result->type(), Dart_CObject_kExternalTypedData);
  EXPECT_EQ(result->element_type(), Dart_TypedData_kUint8);
  EXPECT_EQ(result->bytes(), (std::vector<std::uint8_t>{4, 3, 2, 1}));
  EXPECT_EQ(LiveResultBuffers(), 1);  // Only the VM frees an accepted result...
  result.reset();
  EXPECT_EQ(LiveResultBuffers(), 0);  // ...when it collects the Dart list.
}

TEST_F(ResultDeliveryTest, EmptyMessageGoesAsPlainTypedData) {
  Deliver(3, WireWriter());
  auto result = FakeDartVm::Get().Next();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->type(), Dart_CObject_kTypedData);
  EXPECT_EQ(LiveResultBuffers(), 0);
}

// The VM refusing a message leaves the buffer with the library, which frees
// it at once, exactly once.
TEST_F(ResultDeliveryTest, RefusedResultIsFreedAndReported) {
  // refused() counts over the whole run, so only the difference across this test is checked.
  const int refused_before = FakeDartVm::Get().refused();
  StdoutCapture stdout_lines;
  FakeDartVm::Get().set_accepting(false);
  Deliver(5, Message(1));
  Deliver(6, Message(2));
  EXPECT_EQ(stdout_lines.NextLine(), kPostFailedLine);
  EXPECT_EQ(stdout_lines.NextLine(), kPostFailedLine);
  EXPECT_FALSE(stdout_lines.HasMoreOutput());  // One line per result, no more.
  EXPECT_EQ(FakeDartVm::Get().refused() - refused_before, 2);
  EXPECT_EQ(LiveResultBuffers(), 0);
}

TEST(ResultDeliveryNoPostFunctionTest, EachResultIsDroppedWithOneLine) {
  StorePostFunction(nullptr);
  StdoutCapture stdout_lines;
  for (int i = 0; i < 3; ++i) Deliver(i, Message(i));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(stdout_lines.NextLine(), kPostFailedLine);
  EXPECT_FALSE(stdout_lines.HasMoreOutput());
  EXPECT_EQ(LiveResultBuffers(), 0);
}

}  // namespace
}  // namespace quiro::bridge
