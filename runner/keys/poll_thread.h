// The thread of a key source that reads descriptors (the event devices, the X connection): it
// sleeps in poll until one of them is readable, and the main thread wakes it through an eventfd
// to stop it. The portal source runs a main context of its own instead.
#ifndef RUNNER_KEYS_POLL_THREAD_H_
#define RUNNER_KEYS_POLL_THREAD_H_

#include <glib.h>
#include <poll.h>

#include <atomic>
#include <functional>
#include <span>

namespace ptt_hook {

// An eventfd that wakes whoever polls it: close-on-exec and non-blocking. -1 when refused, errno
// telling why.
int OpenWakeFd();

// Makes the eventfd `fd` readable. Any thread. Its count stays far from overflowing (it is reset
// by the woken side, or written once before it is closed), so this write cannot fail.
void Wake(int fd);

class PollThread {
 public:
  enum class WaitResult {
    kReady,    // an entry is readable (or reports an error)
    kStopped,  // Stop was called: the thread is to end
    kFailed,   // poll failed
  };

  PollThread() = default;
  PollThread(const PollThread&) = delete;
  PollThread& operator=(const PollThread&) = delete;
  ~PollThread() { Stop(); }

  // Opens the stop eventfd, before the source sets up anything else. False when refused, errno
  // telling why. Main thread.
  bool Open();

  // Runs `run` on a new thread named `name`. After Open. Main thread.
  void Start(const char* name, std::function<void()> run);

  // Whether the thread was started and not yet asked to stop. Any thread.
  bool Running() const { return running_.load(); }

  // The poll entry of the stop eventfd, which ends the set that Wait polls.
  pollfd StopEntry() const { return {.fd = stop_fd_, .events = POLLIN, .revents = 0}; }

  // On the thread: sleeps until an entry of `fds`, which ends with StopEntry(), is ready, and sets
  // their returned events. An interrupted poll is made again; once Stop was called no further one
  // is made.
  WaitResult Wait(std::span<pollfd> fds) const;

  // Wakes the thread, joins it and closes the eventfd. Main thread; safe when never opened or
  // started, and more than once.
  void Stop();

 private:
  int stop_fd_ = -1;
  std::atomic<bool> running_{false};
  GThread* thread_ = nullptr;
  std::function<void()> run_;  // what the thread runs
};

}  // namespace ptt_hook

#endif  // RUNNER_KEYS_POLL_THREAD_H_
