/*
 * Checks HandleTable: which ids Insert issues and where they wrap, the count kept by Retain and
 * Release, and that Resolve hands out a shared reference without changing that count. Unknown ids,
 * and an id issued again while still live, stop the process with a report from handle_table.cc.
 */
#include "handle_table.h"

#include <gtest/gtest.h>

#include <string>

#include "failure_report.h"

namespace quiro::bridge {
namespace {

using quiro::testing::ReportPattern;

TEST(HandleTableTest, IssuesIdsFromOneAndWrapsAfterTheLastId) {
  HandleTable from_start;
  EXPECT_EQ(from_start.Insert(std::make_shared<int>(0)), 1u);
  EXPECT_EQ(from_start.Insert(std::make_shared<int>(0)), 2u);

  // Starting one below kLastHandleIdBeforeWrap, the table issues 2147483599 and then 2147483600,
  // which is the last id before the wrap, and then starts again at 1.
  HandleTable near_wrap(kLastHandleIdBeforeWrap - 1);
  EXPECT_EQ(near_wrap.Insert(std::make_shared<int>(0)), 2147483599u);
  EXPECT_EQ(near_wrap.Insert(std::make_shared<int>(0)), 2147483600u);
  EXPECT_EQ(near_wrap.Insert(std::make_shared<int>(0)), 1u);
}

TEST(HandleTableTest, ReleaseToZeroRemovesAndDestroysOnceUnreferenced) {
  HandleTable table;
  auto object = std::make_shared<int>(7);
  std::weak_ptr<int> watch = object;
  const std::uint64_t id = table.Insert(std::move(object));
  // Insert starts the count at 1 and Retain raises it to 2, so it takes two Releases to reach
  // zero, after which CountOf finds no entry.
  table.Retain(id);
  EXPECT_EQ(table.CountOf(id), 2);
  std::shared_ptr<void> held_by_operation = table.Resolve(id);
  EXPECT_EQ(table.CountOf(id), 2);  // Resolving takes a reference, not a count.
  table.Release(id);
  table.Release(id);
  EXPECT_EQ(table.CountOf(id), std::nullopt);
  EXPECT_FALSE(watch.expired());  // Still held by the operation.
  // Dropping the last outside reference destroys the object, now that the table no longer holds
  // one.
  held_by_operation.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(HandleTableDeathTest, MissingIdsStopTheProcess) {
  HandleTable table;
  const std::uint64_t id = table.Insert(std::make_shared<int>(0));
  // After its single Release, id 1 is gone, so releasing it again fails in the same way as 42,
  // which was never issued, and 0, which ids never take.
  table.Release(id);
  const auto report = [](const std::string& id) {
    return ReportPattern("handle_table\\.cc", "unknown handle " + id);
  };
  EXPECT_DEATH(table.Release(id), report("1"));
  EXPECT_DEATH(table.Retain(42), report("42"));
  EXPECT_DEATH(table.Resolve(0), report("0"));
}

TEST(HandleTableDeathTest, ReissuingALiveIdStopsTheProcess) {
  // With only ids 1 and 2 available, the third Insert wraps back to 1, which still holds the first
  // object.
  HandleTable table(/*first_id=*/1, /*last_id_before_wrap=*/2);
  table.Insert(std::make_shared<int>(0));
  table.Insert(std::make_shared<int>(0));
  EXPECT_DEATH(table.Insert(std::make_shared<int>(0)),
               ReportPattern("handle_table\\.cc", "handle 1 issued again while still in use"));
}

}  // namespace
}  // namespace quiro::bridge
