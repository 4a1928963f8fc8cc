/*
 * Records GLib log lines into a mutex-guarded list: with kNoDomain through a handler for
 * domainless messages at the given levels, otherwise by taking over the default handler until the
 * destructor puts the previous one back. Record appends a line and wakes any WaitForLine caller;
 * readers work on copies taken under the lock.
 */
#include "log_capture.h"

namespace corvel_test {

LogCapture::LogCapture(GLogLevelFlags levels, Scope scope) : scope_(scope) {
  if (scope_ == Scope::kNoDomain) {
    handler_id_ = g_log_set_handler(nullptr, levels, Record, this);
  } else {
    previous_default_ = g_log_set_default_handler(Record, this);
  }
}

LogCapture::~LogCapture() {
  if (scope_ == Scope::kNoDomain) {
    g_log_remove_handler(nullptr, handler_id_);
  } else {
    g_log_set_default_handler(previous_default_, previous_default_data_);
  }
}

LogCapture& LogCapture::Get() {
  // Never destroyed: a thread that outlives the tests may still log into it.
  static LogCapture* const capture = new LogCapture();
  return *capture;
}

// Called by GLib on the logging thread.
void LogCapture::Record(const gchar* domain, GLogLevelFlags level, const gchar* message,
                        gpointer data) {
  auto* self = static_cast<LogCapture*>(data);
  {
    std::lock_guard lock(self->mutex_);
    // The level is masked to drop GLib's fatal and recursion flags, and a null domain or message
    // is stored as empty.
    self->lines_.push_back({domain ? domain : "",
                            static_cast<GLogLevelFlags>(level & G_LOG_LEVEL_MASK),
                            message ? message : "", g_get_monotonic_time()});
  }
  // The notify comes after the lock is released, so a woken waiter does not block again on the
  // mutex.
  self->recorded_.notify_all();
}

std::vector<LoggedLine> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<std::string> LogCapture::Lines(const std::string& prefix) const {
  std::vector<std::string> found;
  // lines() returns a copy taken under the lock, so this scan runs unlocked on a snapshot.
  for (const LoggedLine& line : lines()) {
    if (line.message.starts_with(prefix)) found.push_back(line.message);
  }
  return found;
}

std::vector<int64_t> LogCapture::TimesOf(const std::string& prefix) const {
  std::vector<int64_t> found;
  for (const LoggedLine& line : lines()) {
    if (line.message.starts_with(prefix)) found.push_back(line.logged_us);
  }
  return found;
}

bool LogCapture::WaitForLine(const std::string& prefix, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate runs under the lock at the start and on each wake, so a line recorded before the
  // call returns true at once; an empty prefix matches any line.
  return recorded_.wait_for(lock, timeout, [&] {
    for (const LoggedLine& line : lines_) {
      if (line.message.starts_with(prefix)) return true;
    }
    return false;
  });
}

void LogCapture::Clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

}  // namespace corvel_test
