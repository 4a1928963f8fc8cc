// Error texts and failure reports with and without stack traces, and what
// library_init switches on. Each suite starts from the switch as one value of
// QUIRO_BACKTRACE would leave it: WithoutTrace "0", WithTrace "1",
// LibraryInit absent.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "bridge_fake_dart.h"
#include "bridge_requests.h"
#include "fatal.h"
#include "quiro_bridge.h"
#include "stack_trace_internal.h"

namespace quiro::bridge::testing {
namespace {

constexpr char kMismatch[] = "frame size mismatch: expected 480, got 479";
constexpr char kTraceHeader[] = "\n\nStack backtrace:\n";

std::string ErrorOfShortFrame() {
  const std::uint64_t handle = CreateIsolator();
  const std::string error = ProcessFrame(handle, std::vector<float>(479, 0.0f)).error;
  quiro_bridge_handle_release(handle);
  return error;
}

void ExpectTextWithTrace(const std::string& text) {
  const std::string head = std::string(kMismatch) + kTraceHeader;
  ASSERT_EQ(text.substr(0, head.size()), head);
  EXPECT_GT(text.size(), head.size());  // At least one frame follows.
  EXPECT_FALSE(std::isspace(static_cast<unsigned char>(text.back())));
}

template <const char* kSetting>
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetBacktraceSwitchForTesting(kSetting);
    quiro_bridge_store_post_function(&FakeDartVm::Post);
  }
  void TearDown() override { ResetBacktraceSwitchForTesting(nullptr); }
};

constexpr char kOff[] = "0";
constexpr char kOn[] = "1";
constexpr const char* kAbsent = nullptr;
using WithoutTrace = TraceTest<kOff>;
using WithTrace = TraceTest<kOn>;
using LibraryInit = TraceTest<kAbsent>;

TEST_F(WithoutTrace, ErrorTextIsTheMessageAlone) { EXPECT_EQ(ErrorOfShortFrame(), kMismatch); }

TEST_F(WithoutTrace, LibraryInitLeavesTracesOff) {
  ASSERT_EQ(Call(kLibraryInit, Bytes()), std::vector<std::uint8_t>{0});
  EXPECT_EQ(ErrorOfShortFrame(), kMismatch);
  EXPECT_DEATH(quiro_bridge_handle_release(9),
               "failed at [^\n]*handle_table\\.cc:[0-9]+:\nunknown handle 9\n$");
}

TEST_F(WithoutTrace, FailureReportHasNoTrace) {
  EXPECT_DEATH(quiro_bridge_handle_release(9),
               "failed at [^\n]*handle_table\\.cc:[0-9]+:\nunknown handle 9\n$");
}

TEST_F(WithTrace, ErrorTextCarriesTheTrace) { ExpectTextWithTrace(ErrorOfShortFrame()); }

TEST_F(WithTrace, FailureReportCarriesTheTrace) {
  EXPECT_DEATH(quiro_bridge_handle_release(9),
               "failed at [^\n]*handle_table\\.cc:[0-9]+:\nunknown handle 9\n"
               "Stack backtrace:\n[^\n]+\n");
}

TEST_F(LibraryInit, NoTracesBeforeIt) {
  EXPECT_EQ(ErrorOfShortFrame(), kMismatch);
  EXPECT_DEATH(quiro_bridge_handle_release(9),
               "failed at [^\n]*handle_table\\.cc:[0-9]+:\nunknown handle 9\n$");
}

TEST_F(LibraryInit, SwitchesTracesOnWhenTheVariableIsAbsent) {
  ASSERT_EQ(Call(kLibraryInit, Bytes()), std::vector<std::uint8_t>{0});
  ExpectTextWithTrace(ErrorOfShortFrame());
}

// Counts the hooks behind it, then hands on down the chain.
void CountHooksThenRunEarlier(const FailureReport& report, const FailureHook* earlier) {
  int behind = 0;
  for (const FailureHook* hook = earlier; hook != nullptr; hook = hook->earlier) ++behind;
  std::fprintf(stderr, "hooks behind: %d\n", behind);
  earlier->run(report, earlier->earlier);
}
FailureHook g_hook_counter{&CountHooksThenRunEarlier, nullptr};

// However often library_init runs, one hook of its own sits in front of the
// one that writes the report; it keeps the trace and hands on.
TEST_F(LibraryInit, InstallsItsHookOnceAndTheReportStillFollows) {
  EXPECT_DEATH(
      {
        for (int i = 0; i < 3; ++i) Call(kLibraryInit, Bytes());
        InstallFailureHook(&g_hook_counter);
        quiro_bridge_handle_retain(5);
      },
      "hooks behind: 2\nlibquiro: [^\n]*failed at [^\n]*handle_table\\.cc:[0-9]+:\n"
      "unknown handle 5\nStack backtrace:\n[^\n]+\n");
}

}  // namespace
}  // namespace quiro::bridge::testing
