// libquiro's failure path: the report, the hook chain in front of it, and the
// allocation failure that bypasses the hooks, with stack traces off.
#include "fatal.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <thread>

#include "failure_report.h"
#include "stack_trace_internal.h"

namespace quiro {
namespace {

using quiro::testing::ReportPattern;

std::string ThisThreadName() {
  char name[32] = "";
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

void WriteLine(std::string_view text) {
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, text.data(), text.size());
}

// Hooks for the chain; each writes its name, and some go on down the chain.
void First(const FailureReport& report, const FailureHook* earlier) {
  WriteLine("first\n");
  earlier->run(report, earlier->earlier);
}
void Second(const FailureReport& report, const FailureHook* earlier) {
  WriteLine("second\n");
  earlier->run(report, earlier->earlier);
}
void Silent(const FailureReport&, const FailureHook*) { WriteLine("silent\n"); }

FailureHook g_first{&First, nullptr};
FailureHook g_second{&Second, nullptr};
FailureHook g_silent{&Silent, nullptr};

class FatalDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetBacktraceSwitchForTesting("0"); }
  void TearDown() override { ResetBacktraceSwitchForTesting(nullptr); }
};

TEST_F(FatalDeathTest, ReportNamesThreadLocationAndMessage) {
  EXPECT_DEATH(Fail("the message"),
               "^" + ReportPattern("fatal_test\\.cc", "the message\n$", ThisThreadName()));
  const int line = __LINE__ + 1;
  EXPECT_DEATH(Fail("at a line"), ":" + std::to_string(line) + ":\nat a line\n$");
}

TEST_F(FatalDeathTest, MarkedThreadsAreReportedUnnamed) {
  EXPECT_DEATH(std::thread([] {
                 ReportThisThreadAsUnnamed();
                 Fail("off a worker");
               }).join(),
               ReportPattern("fatal_test\\.cc", "off a worker", "<unnamed>"));
}

TEST_F(FatalDeathTest, HooksRunLastInstalledFirstAndTheReportLast) {
  EXPECT_DEATH(
      {
        InstallFailureHook(&g_first);
        InstallFailureHook(&g_second);
        Fail("chained");
      },
      "^second\nfirst\n" + ReportPattern("fatal_test\\.cc", "chained\n$"));
}

// A hook that does not hand on leaves out the report, but the process still
// stops.
TEST_F(FatalDeathTest, AHookThatStopsTheChainStillEndsTheProcess) {
  EXPECT_DEATH(
      {
        InstallFailureHook(&g_silent);
        Fail("unreported");
      },
      "^silent\n$");
}

TEST_F(FatalDeathTest, AllocationFailureNamesTheBytesWithoutHooks) {
  EXPECT_DEATH(
      {
        InstallFailureHook(&g_first);
        CheckedAlloc(std::size_t{1} << 62);
      },
      "^memory allocation of 4611686018427387904 bytes failed\n$");
  EXPECT_DEATH(CheckedRealloc(nullptr, std::size_t{1} << 61),
               "^memory allocation of 2305843009213693952 bytes failed\n$");
}

}  // namespace
}  // namespace quiro
