#include "worker_pool.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "fatal.h"
#include "processor_count.h"

namespace quiro::bridge {
namespace {

thread_local std::size_t t_worker = kNoWorker;

// Sleeps while `word` holds `asleep`; returns at once if it no longer does.
void FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t asleep) {
  syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, asleep, nullptr, nullptr, 0);
}

void FutexWakeOne(std::atomic<std::uint32_t>& word) {
  syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

struct WorkerPool::Worker {
  WorkerPool* pool = nullptr;
  std::size_t index = kNoWorker;
  // A job given straight to this worker while it was idle; written under the
  // pool's lock before `woken` is raised, read by the worker once it is.
  Job* handed = nullptr;
  // Raised when `handed` is set. An idle worker sleeps on this word rather
  // than on a condition variable: woken, it starts the job without taking
  // the pool's lock again (which, after a wait, costs a futex call on
  // unlocking even when nobody waits for it).
  std::atomic<std::uint32_t> woken{0};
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
  chosen->woken.store(1, std::memory_order_release);
  FutexWakeOne(chosen->woken);
}

std::size_t WorkerPool::CurrentWorker() { return t_worker; }

Job* WorkerPool::Take(Worker& self) {
  {
    std::lock_guard lock(mutex_);
    if (Job* job = waiting_head_) {
      waiting_head_ = job->next_;
      if (waiting_head_ == nullptr) {
        waiting_tail_ = nullptr;
        has_waiting_.store(false, std::memory_order_relaxed);
      }
      return job;
    }
    // Lowered before the worker is listed as idle, so no submitter can have
    // raised it yet.
    self.woken.store(0, std::memory_order_relaxed);
    idle_[idle_count_++] = &self;
  }
  while (self.woken.load(std::memory_order_acquire) == 0) FutexWait(self.woken, 0);
  return std::exchange(self.handed, nullptr);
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
