// The bridge's worker pool: one worker per available processor and a
// first-in, first-out queue of jobs shared by them.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

namespace quiro::bridge {

class WorkerPool;
class SerialQueue;

// Work for a worker. Queues link jobs through the job itself, so queueing
// one allocates nothing.
class Job {
 public:
  virtual ~Job() = default;
  // Runs once, on a worker; afterwards the pool never touches the job again,
  // so a job that owns itself may delete itself here.
  virtual void Run() = 0;

 private:
  friend class WorkerPool;
  friend class SerialQueue;
  Job* next_ = nullptr;
};

inline constexpr std::size_t kNoWorker = static_cast<std::size_t>(-1);

class WorkerPool {
 public:
  // Starts `workers` detached workers, which run until the process ends; a
  // worker that cannot be started stops the process.
  explicit WorkerPool(std::size_t workers);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job` behind every job queued before it. When worker `preferred`
  // is idle it gets the job, so work that ran there before finds its data in
  // that processor's cache; otherwise the worker idle for the shortest time
  // does, or the first to become free.
  void Submit(Job* job, std::size_t preferred = kNoWorker);

  // Whether jobs are waiting for a worker. Read without the lock, so a
  // worker may ask after every job: an answer just out of date costs at most
  // one turn taken too early or too late.
  bool HasWaitingJobs() const { return has_waiting_.load(std::memory_order_relaxed); }

  // Index of the calling worker, or kNoWorker off the pool.
  static std::size_t CurrentWorker();

 private:
  struct Worker;
  static void* WorkerMain(void* worker);
  Job* Take(Worker& self);

  std::mutex mutex_;
  Job* waiting_head_ = nullptr;
  Job* waiting_tail_ = nullptr;
  // Whether `waiting_head_` is set; written under the lock.
  std::atomic<bool> has_waiting_{false};
  std::unique_ptr<Worker[]> workers_;
  // Idle workers, the most recently idle last; never grows past the workers.
  std::unique_ptr<Worker*[]> idle_;
  std::size_t idle_count_ = 0;
};

// The process-wide pool, started at its first use with one worker per
// available processor; callers arriving meanwhile wait until it runs.
WorkerPool& Pool();

}  // namespace quiro::bridge
