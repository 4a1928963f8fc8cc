#include "worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "fatal.h"
#include "processor_count.h"

namespace quiro::bridge {
namespace {

thread_local std::size_t t_worker = kNoWorker;

}  // namespace

struct WorkerPool::Worker {
  WorkerPool* pool = nullptr;
  std::size_t index = kNoWorker;
  // Signalled when `handed` is set; only its own worker waits on it.
  std::condition_variable wake;
  // A job given straight to this worker while it was idle.
  Job* handed = nullptr;
};

WorkerPool::WorkerPool(std::size_t workers)
    : workers_(std::make_unique<Worker[]>(workers)), idle_(std::make_unique<Worker*[]>(workers)) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  for (std::size_t i = 0; i < workers; ++i) {
    workers_[i].pool = this;
    workers_[i].index = i;
    pthread_t thread;
    const int error = pthread_create(&thread, &attributes, &WorkerMain, &workers_[i]);
    if (error != 0) Fail("failed to start a bridge worker: " + std::string(strerror(error)));
  }
  pthread_attr_destroy(&attributes);
}

void WorkerPool::Submit(Job* job, std::size_t preferred) {
  Worker* chosen = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (idle_count_ == 0) {
      job->next_ = nullptr;
      (waiting_tail_ != nullptr ? waiting_tail_->next_ : waiting_head_) = job;
      waiting_tail_ = job;
      has_waiting_.store(true, std::memory_order_relaxed);
      return;
    }
    std::size_t pick = idle_count_ - 1;
    for (std::size_t i = 0; i < idle_count_; ++i) {
      if (idle_[i]->index == preferred) pick = i;
    }
    chosen = idle_[pick];
    std::copy(&idle_[pick + 1], &idle_[idle_count_], &idle_[pick]);
    --idle_count_;
    chosen->handed = job;
  }
  chosen->wake.notify_one();
}

std::size_t WorkerPool::CurrentWorker() { return t_worker; }

Job* WorkerPool::Take(Worker& self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (Job* job = std::exchange(self.handed, nullptr)) return job;
    if (Job* job = waiting_head_) {
      waiting_head_ = job->next_;
      if (waiting_head_ == nullptr) {
        waiting_tail_ = nullptr;
        has_waiting_.store(false, std::memory_order_relaxed);
      }
      return job;
    }
    idle_[idle_count_++] = &self;
    self.wake.wait(lock, [&self] { return self.handed != nullptr; });
  }
}

void* WorkerPool::WorkerMain(void* worker) {
  auto& self = *static_cast<Worker*>(worker);
  ReportThisThreadAsUnnamed();
  t_worker = self.index;
  for (;;) self.pool->Take(self)->Run();
}

WorkerPool& Pool() {
  // Leaked on purpose: detached workers keep using it until the process ends.
  static WorkerPool* pool = new WorkerPool(AvailableProcessors());
  return *pool;
}

}  // namespace quiro::bridge
