// The bridge's worker pool: one worker per available processor, a
// first-in, first-out queue of jobs shared by them, and serial queues for
// jobs that must run one at a time and in order (the frames of one stream).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "fatal.h"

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

  // Whether jobs are waiting for a worker.
  bool HasWaitingJobs();

  std::size_t workers() const { return worker_count_; }

  // Index of the calling worker, or kNoWorker off the pool.
  static std::size_t CurrentWorker();

 private:
  struct Worker;
  static void* WorkerMain(void* worker);
  Job* Take(Worker& self);

  std::mutex mutex_;
  Job* waiting_head_ = nullptr;
  Job* waiting_tail_ = nullptr;
  std::size_t worker_count_;
  std::unique_ptr<Worker[]> workers_;
  // Idle workers, the most recently idle last; never grows past the workers.
  std::unique_ptr<Worker*[]> idle_;
  std::size_t idle_count_ = 0;
};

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

// The process-wide pool, started at its first use with one worker per
// available processor; callers arriving meanwhile wait until it runs.
WorkerPool& Pool();

// Processors available to this process: the control group's quota, else the
// affinity mask, else the online processors; at least 1.
std::size_t AvailableProcessors();

// Processors granted by a cgroup v2 "cpu.max" text, or by v1 quota and period
// values; none when unlimited or unreadable.
std::optional<std::size_t> QuotaFromCpuMax(std::string_view cpu_max);
std::optional<std::size_t> QuotaFromCfs(std::string_view quota_us, std::string_view period_us);

// Processors granted by this process's control group, if it sets a quota.
std::optional<std::size_t> ControlGroupQuota();

}  // namespace quiro::bridge
