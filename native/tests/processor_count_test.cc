/*
 * Checks how the processor count is derived. Two quota parsers must agree on every case: one takes
 * a quota and a period as separate texts, the other takes them as one line. A forked child
 * narrowed to a single processor must then count exactly one.
 */
#include "processor_count.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <string>

namespace quiro::bridge {
namespace {

TEST(ProcessorCountTest, QuotaTexts) {
  struct Case {
    const char* quota;
    const char* period;
    std::optional<std::size_t> processors;
  };
  // A quota covering whole periods counts them and any fraction is cut down, with at least one:
  // 200000 over 100000 gives 2, 150000 gives 1, 50000 gives 1. The texts 'max', '-1' and 'x', and
  // a zero period, give no quota.
  for (const Case c :
       {Case{"max", "100000", std::nullopt}, Case{"-1", "100000", std::nullopt},
        Case{"200000", "100000", 2}, Case{"150000", "100000", 1}, Case{"50000", "100000", 1},
        Case{"x", "100000", std::nullopt}, Case{"100000", "0", std::nullopt}}) {
    SCOPED_TRACE(std::string(c.quota) + " " + c.period);
    EXPECT_EQ(QuotaFromCfs(c.quota, c.period), c.processors);
    EXPECT_EQ(QuotaFromCpuMax(std::string(c.quota) + " " + c.period), c.processors);
  }
  EXPECT_EQ(QuotaFromCpuMax("max"), std::nullopt);
}

// A child process pinned to one processor counts exactly one.
TEST(ProcessorCountDeathTest, OneProcessorInTheAffinityMaskCountsOne) {
  // A quota, when present, would decide the count instead of the affinity mask, so the expected 1
  // would not hold.
  if (ControlGroupQuota()) GTEST_SKIP() << "a control-group quota decides the count here";
  // The affinity change happens only in the child that EXPECT_EXIT runs. The child hands the count
  // back as its exit code, so an exit status of 1 means exactly one processor.
  EXPECT_EXIT(
      {
        cpu_set_t one;
        sched_getaffinity(0, sizeof one, &one);
        int first = 0;
        while (!CPU_ISSET(first, &one)) ++first;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        sched_setaffinity(0, sizeof one, &one);
        _exit(static_cast<int>(AvailableProcessors()));
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace quiro::bridge
