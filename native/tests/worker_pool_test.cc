#include "worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "pool_test_jobs.h"

namespace quiro::bridge {
namespace {

// Jobs, pools and the log of what jobs did.
using namespace testing;

// Holds every job that enters until `expected` jobs are inside at once, so
// it shows how many workers run jobs at the same time.
class Rendezvous {
 public:
  explicit Rendezvous(int expected) : expected_(expected) {}
  // False when the others did not come in time.
  bool Arrive() {
    std::unique_lock lock(mutex_);
    if (++arrived_ == expected_) all_in_.notify_all();
    return all_in_.wait_for(lock, kJobTimeout, [this] { return arrived_ >= expected_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_in_;
  int arrived_ = 0;
  const int expected_;
};

TEST(WorkerPoolTest, EveryWorkerRunsAJobAtTheSameTime) {
  constexpr int kWorkers = 3;
  WorkerPool& pool = NewPool(kWorkers);
  Rendezvous all_running(kWorkers);
  std::atomic<int> met{0};
  std::vector<std::promise<std::size_t>> ran_on(kWorkers);
  for (int i = 0; i < kWorkers; ++i) {
    pool.Submit(NewJob([&, i] {
      if (all_running.Arrive()) ++met;
      ran_on[i].set_value(WorkerPool::CurrentWorker());
    }));
  }
  std::vector<bool> seen(kWorkers, false);
  for (auto& worker : ran_on) {
    auto index = worker.get_future();
    ASSERT_EQ(index.wait_for(kJobTimeout), std::future_status::ready);
    const std::size_t i = index.get();
    ASSERT_LT(i, seen.size());
    EXPECT_FALSE(seen[i]) << "two jobs on worker " << i;
    seen[i] = true;
  }
  EXPECT_EQ(met, kWorkers);
  EXPECT_EQ(WorkerPool::CurrentWorker(), kNoWorker);  // Off the pool.
}

// With every worker busy, jobs wait in the order they were submitted.
TEST(WorkerPoolTest, WaitingJobsRunInSubmissionOrder) {
  WorkerPool& pool = NewPool(1);
  std::promise<void> release;
  pool.Submit(NewJob([released = release.get_future().share()] { released.wait(); }));
  Log log;
  std::promise<void> done;
  for (int i = 0; i < 5; ++i) pool.Submit(NewJob([&log, i] { log.Add(i); }));
  pool.Submit(NewJob([&] { done.set_value(); }));
  EXPECT_TRUE(pool.HasWaitingJobs());
  release.set_value();
  ASSERT_EQ(done.get_future().wait_for(kJobTimeout), std::future_status::ready);
  EXPECT_EQ(log.entries(), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(pool.HasWaitingJobs());
}

}  // namespace
}  // namespace quiro::bridge
