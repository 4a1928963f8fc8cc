#include "serial_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <vector>

#include "pool_test_jobs.h"

namespace quiro::bridge {
namespace {

// Jobs, pools and the log of what jobs did.
using namespace testing;

// More workers than this machine may have processors, so that jobs of one
// queue would overlap and overtake each other if the queue let them.
TEST(SerialQueueTest, RunsItsJobsOneAtATimeInSubmissionOrder) {
  WorkerPool& pool = NewPool(4);
  auto queue = std::make_shared<SerialQueue>(pool);
  constexpr int kJobs = 500;
  Log log;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::promise<void> done;
  for (int i = 0; i < kJobs; ++i) {
    queue->Submit(NewJob([&, i] {
      if (running.fetch_add(1) != 0) overlapped = true;
      log.Add(i);
      running.fetch_sub(1);
      if (i == kJobs - 1) done.set_value();
    }));
    // Plain jobs in between keep the other workers busy and the queue
    // taking turns with them.
    if (i % 7 == 0) pool.Submit(NewJob([] {}));
  }
  ASSERT_EQ(done.get_future().wait_for(kJobTimeout), std::future_status::ready);
  EXPECT_FALSE(overlapped);
  std::vector<int> expected(kJobs);
  for (int i = 0; i < kJobs; ++i) expected[i] = i;
  EXPECT_EQ(log.entries(), expected);
}

// With two workers, one busy with the running job of a queue, the queue's
// next job waits in the queue, not on the other worker: that one still runs
// other work.
TEST(SerialQueueTest, AWaitingJobHoldsNoWorker) {
  WorkerPool& pool = NewPool(2);
  auto busy = std::make_shared<SerialQueue>(pool);
  auto other = std::make_shared<SerialQueue>(pool);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> first_running;
  busy->Submit(NewJob([&] {
    first_running.set_value();
    released.wait();
  }));
  ASSERT_EQ(first_running.get_future().wait_for(kJobTimeout), std::future_status::ready);
  std::promise<void> second_done;
  busy->Submit(NewJob([&] { second_done.set_value(); }));

  std::promise<void> plain_done;
  std::promise<void> other_done;
  pool.Submit(NewJob([&] { plain_done.set_value(); }));
  other->Submit(NewJob([&] { other_done.set_value(); }));
  EXPECT_EQ(plain_done.get_future().wait_for(kJobTimeout), std::future_status::ready);
  EXPECT_EQ(other_done.get_future().wait_for(kJobTimeout), std::future_status::ready);

  auto second = second_done.get_future();
  EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(second.wait_for(kJobTimeout), std::future_status::ready);
}

// On a single worker, a queue with many jobs takes turns with another
// instead of running all of its own first.
TEST(SerialQueueTest, QueuesTakeTurnsOnABusyPool) {
  WorkerPool& pool = NewPool(1);
  auto first = std::make_shared<SerialQueue>(pool);
  auto second = std::make_shared<SerialQueue>(pool);
  std::promise<void> release;
  pool.Submit(NewJob([released = release.get_future().share()] { released.wait(); }));
  Log log;
  std::promise<void> done;
  for (int i = 0; i < 3; ++i) first->Submit(NewJob([&log, i] { log.Add(10 + i); }));
  for (int i = 0; i < 3; ++i) {
    second->Submit(NewJob([&, i] {
      log.Add(20 + i);
      if (i == 2) done.set_value();
    }));
  }
  release.set_value();
  ASSERT_EQ(done.get_future().wait_for(kJobTimeout), std::future_status::ready);
  EXPECT_EQ(log.entries(), (std::vector<int>{10, 20, 11, 21, 12, 22}));
}

// The owner may drop the queue while jobs are queued: the queue keeps itself
// until its last job has run.
TEST(SerialQueueTest, OutlivesItsOwnerWhileItHasJobs) {
  WorkerPool& pool = NewPool(1);
  auto queue = std::make_shared<SerialQueue>(pool);
  std::weak_ptr<SerialQueue> watch = queue;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> done;
  queue->Submit(NewJob([released] { released.wait(); }));
  queue->Submit(NewJob([&] { done.set_value(); }));
  queue.reset();
  EXPECT_FALSE(watch.expired());
  release.set_value();
  ASSERT_EQ(done.get_future().wait_for(kJobTimeout), std::future_status::ready);
  // Gone once the worker has left it; the next job on the pool runs after that.
  std::promise<bool> expired_after;
  pool.Submit(NewJob([&] { expired_after.set_value(watch.expired()); }));
  auto expired = expired_after.get_future();
  ASSERT_EQ(expired.wait_for(kJobTimeout), std::future_status::ready);
  EXPECT_TRUE(expired.get());
}

}  // namespace
}  // namespace quiro::bridge
