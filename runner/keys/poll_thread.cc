/*
 * Runs a source's reader on a GLib thread that blocks in poll, with the stop eventfd as the last
 * polled entry so that Stop can wake and join it; Open must come before Start.
 */
#include "poll_thread.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace ptt_hook {

int OpenWakeFd() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void Wake(int fd) {
  const uint64_t one = 1;
  (void)!write(fd, &one, sizeof one);
}

bool PollThread::Open() {
  stop_fd_ = OpenWakeFd();
  return stop_fd_ >= 0;
}

void PollThread::Start(const char* name, std::function<void()> run) {
  run_ = std::move(run);
  running_ = true;
  thread_ = g_thread_new(
      name,
      [](gpointer self) -> gpointer {
        static_cast<PollThread*>(self)->run_();
        return nullptr;
      },
      this);
}

PollThread::WaitResult PollThread::Wait(std::span<pollfd> fds) const {
  while (running_.load()) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return WaitResult::kFailed;
    }
    // Stop at once; whatever else is ready in this wake-up is left.
    return (fds.back().revents & POLLIN) ? WaitResult::kStopped : WaitResult::kReady;
  }
  return WaitResult::kStopped;
}

void PollThread::Stop() {
  if (thread_ != nullptr) {
    // running_ is cleared before the wake so that Wait, on waking or retrying after EINTR, sees it
    // and returns kStopped instead of polling again.
    running_ = false;
    Wake(stop_fd_);
    g_thread_join(g_steal_pointer(&thread_));
  }
  if (stop_fd_ >= 0) {
    close(stop_fd_);
    stop_fd_ = -1;
  }
}

}  // namespace ptt_hook
