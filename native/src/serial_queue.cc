#include "serial_queue.h"

#include <utility>

namespace quiro::bridge {

void SerialQueue::Submit(Job* job) {
  std::unique_lock lock(mutex_);
  job->next_ = nullptr;
  (tail_ != nullptr ? tail_->next_ : head_) = job;
  tail_ = job;
  if (scheduled_) return;  // The running or waiting turn will reach it.
  scheduled_ = shared_from_this();
  const std::size_t preferred = last_worker_;
  lock.unlock();
  pool_.Submit(&turn_, preferred);
}

Job* SerialQueue::PopFront() {
  std::lock_guard lock(mutex_);
  Job* job = head_;
  head_ = job->next_;
  if (head_ == nullptr) tail_ = nullptr;
  last_worker_ = WorkerPool::CurrentWorker();
  return job;
}

void SerialQueue::RunJobs() {
  for (;;) {
    PopFront()->Run();
    // Declared before the lock, so it is dropped after the lock is released:
    // it may hold the last reference to this queue.
    std::shared_ptr<SerialQueue> finished;
    std::unique_lock lock(mutex_);
    if (head_ == nullptr) {
      finished = std::move(scheduled_);
      return;
    }
    // Take turns with other waiting work rather than hold this worker.
    if (pool_.HasWaitingJobs()) {
      lock.unlock();
      pool_.Submit(&turn_);
      return;
    }
  }
}

}  // namespace quiro::bridge
