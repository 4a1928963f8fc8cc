#include "worker_pool.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace quiro::bridge {
namespace {

constexpr auto kTimeout = std::chrono::seconds(20);

TEST(WorkerPoolTest, QuotaTexts) {
  struct Case {
    const char* quota;
    const char* period;
    std::optional<std::size_t> processors;
  };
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

// A child process pinned to one processor starts exactly one worker.
TEST(WorkerPoolDeathTest, OneProcessorInTheAffinityMaskGivesOneWorker) {
  if (ControlGroupQuota()) GTEST_SKIP() << "a control-group quota decides the count here";
  EXPECT_EXIT(
      {
        cpu_set_t one;
        sched_getaffinity(0, sizeof one, &one);
        int first = 0;
        while (!CPU_ISSET(first, &one)) ++first;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        sched_setaffinity(0, sizeof one, &one);
        _exit(static_cast<int>(Pool().workers()));
      },
      ::testing::ExitedWithCode(1), "");
}

// A job that runs a function and then deletes itself.
class FunctionJob final : public Job {
 public:
  explicit FunctionJob(std::function<void()> body) : body_(std::move(body)) {}
  void Run() override {
    body_();
    delete this;
  }

 private:
  std::function<void()> body_;
};

Job* NewJob(std::function<void()> body) { return new FunctionJob(std::move(body)); }

// A pool of its own per test; its workers are detached and outlive the test,
// so it is never destroyed.
WorkerPool& NewPool(std::size_t workers) { return *new WorkerPool(workers); }

// Records what jobs did, from any worker.
class Log {
 public:
  void Add(int entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
  }
  std::vector<int> entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::vector<int> entries_;
};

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
  ASSERT_EQ(done.get_future().wait_for(kTimeout), std::future_status::ready);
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
  ASSERT_EQ(first_running.get_future().wait_for(kTimeout), std::future_status::ready);
  std::promise<void> second_done;
  busy->Submit(NewJob([&] { second_done.set_value(); }));

  std::promise<void> plain_done;
  std::promise<void> other_done;
  pool.Submit(NewJob([&] { plain_done.set_value(); }));
  other->Submit(NewJob([&] { other_done.set_value(); }));
  EXPECT_EQ(plain_done.get_future().wait_for(kTimeout), std::future_status::ready);
  EXPECT_EQ(other_done.get_future().wait_for(kTimeout), std::future_status::ready);

  auto second = second_done.get_future();
  EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(second.wait_for(kTimeout), std::future_status::ready);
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
  ASSERT_EQ(done.get_future().wait_for(kTimeout), std::future_status::ready);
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
  ASSERT_EQ(done.get_future().wait_for(kTimeout), std::future_status::ready);
  // Gone once the worker has left it; the next job on the pool runs after that.
  std::promise<bool> expired_after;
  pool.Submit(NewJob([&] { expired_after.set_value(watch.expired()); }));
  auto expired = expired_after.get_future();
  ASSERT_EQ(expired.wait_for(kTimeout), std::future_status::ready);
  EXPECT_TRUE(expired.get());
}

}  // namespace
}  // namespace quiro::bridge
