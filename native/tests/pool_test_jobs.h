// Jobs and pools for the tests of the worker pool and the serial queues.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "worker_pool.h"

namespace quiro::bridge::testing {

inline constexpr auto kJobTimeout = std::chrono::seconds(20);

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

inline Job* NewJob(std::function<void()> body) { return new FunctionJob(std::move(body)); }

// A pool of its own per test; its workers are detached and outlive the test,
// so it is never destroyed.
inline WorkerPool& NewPool(std::size_t workers) { return *new WorkerPool(workers); }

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

}  // namespace quiro::bridge::testing
