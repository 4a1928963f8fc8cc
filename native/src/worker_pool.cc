#include "worker_pool.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>

namespace quiro::bridge {
namespace {

thread_local std::size_t t_worker = kNoWorker;

std::optional<std::string> ReadFirstLine(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  if (!file || !std::getline(file, line)) return std::nullopt;
  return line;
}

std::optional<std::int64_t> ParseInt(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::size_t> WholeProcessors(std::optional<std::int64_t> quota,
                                           std::optional<std::int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return std::max<std::size_t>(1, static_cast<std::size_t>(*quota / *period));
}

std::optional<std::size_t> AffinityProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  return static_cast<std::size_t>(CPU_COUNT(&set));
}

}  // namespace

// ---- Worker pool ----

struct WorkerPool::Worker {
  WorkerPool* pool = nullptr;
  std::size_t index = kNoWorker;
  // Signalled when `handed` is set; only its own worker waits on it.
  std::condition_variable wake;
  // A job given straight to this worker while it was idle.
  Job* handed = nullptr;
};

WorkerPool::WorkerPool(std::size_t workers)
    : worker_count_(workers),
      workers_(std::make_unique<Worker[]>(workers)),
      idle_(std::make_unique<Worker*[]>(workers)) {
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

bool WorkerPool::HasWaitingJobs() {
  std::lock_guard lock(mutex_);
  return waiting_head_ != nullptr;
}

std::size_t WorkerPool::CurrentWorker() { return t_worker; }

Job* WorkerPool::Take(Worker& self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (Job* job = std::exchange(self.handed, nullptr)) return job;
    if (Job* job = waiting_head_) {
      waiting_head_ = job->next_;
      if (waiting_head_ == nullptr) waiting_tail_ = nullptr;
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

// ---- Serial queues ----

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

// ---- Processor count ----

std::optional<std::size_t> QuotaFromCpuMax(std::string_view cpu_max) {
  const auto space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  return WholeProcessors(ParseInt(cpu_max.substr(0, space)), ParseInt(cpu_max.substr(space + 1)));
}

std::optional<std::size_t> QuotaFromCfs(std::string_view quota_us, std::string_view period_us) {
  return WholeProcessors(ParseInt(quota_us), ParseInt(period_us));
}

// The quota of this process's control group: cgroup v2 "cpu.max" or the v1
// cpu controller, looked up from the group listed in /proc/self/cgroup up to
// the root.
std::optional<std::size_t> ControlGroupQuota() {
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  while (std::getline(groups, line)) {
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    const bool v2 = controllers.empty();
    if (!v2 && controllers.find("cpu") == std::string::npos) continue;
    for (;;) {
      std::optional<std::size_t> quota;
      if (v2) {
        if (auto text = ReadFirstLine("/sys/fs/cgroup" + path + "/cpu.max")) {
          quota = QuotaFromCpuMax(*text);
        }
      } else {
        const std::string dir = "/sys/fs/cgroup/" + controllers + path;
        auto quota_us = ReadFirstLine(dir + "/cpu.cfs_quota_us");
        auto period_us = ReadFirstLine(dir + "/cpu.cfs_period_us");
        if (quota_us && period_us) quota = QuotaFromCfs(*quota_us, *period_us);
      }
      if (quota) return quota;
      if (path.empty() || path == "/") break;
      path.erase(path.rfind('/'));
    }
  }
  return std::nullopt;
}

std::size_t AvailableProcessors() {
  if (auto quota = ControlGroupQuota()) return *quota;
  if (auto affinity = AffinityProcessors(); affinity && *affinity > 0) return *affinity;
  return static_cast<std::size_t>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
}

}  // namespace quiro::bridge
