// Serial queues over the worker pool, for jobs that must run one at a time
// and in order (the frames of one stream).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "worker_pool.h"

namespace quiro::bridge {

// Runs its jobs one at a time, in the order they were submitted, without a
// waiting job holding a worker: the queue takes a place in the pool only
// while it has jobs, and the worker that finishes one of them goes on with
// the next unless other work is waiting, in which case the queue goes to the
// back of the pool's line. Owned through a shared_ptr, which it keeps to
// itself while it has jobs, so its owner may go while jobs still run.
class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
 public:
  explicit SerialQueue(WorkerPool& pool) : pool_(pool), turn_(*this) {}
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void Submit(Job* job);

 private:
  // Stands for the queue in the pool's line.
  class Turn final : public Job {
   public:
    explicit Turn(SerialQueue& queue) : queue_(queue) {}
    void Run() override { queue_.RunJobs(); }

   private:
    SerialQueue& queue_;
  };

  void RunJobs();
  Job* PopFront();

  WorkerPool& pool_;
  std::mutex mutex_;
  Job* head_ = nullptr;
  Job* tail_ = nullptr;
  // Set while the turn is in the pool's line or running; holds the queue
  // alive until then.
  std::shared_ptr<SerialQueue> scheduled_;
  std::size_t last_worker_ = kNoWorker;
  Turn turn_;
};

}  // namespace quiro::bridge
