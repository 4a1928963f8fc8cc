// Captures what the code under test logs through GLib, from any thread.
#ifndef TESTS_SUPPORT_LOG_CAPTURE_H_
#define TESTS_SUPPORT_LOG_CAPTURE_H_

#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace corvel_test {

struct LoggedLine {
  std::string domain;  // Empty for none.
  GLogLevelFlags level;
  std::string message;
  int64_t logged_us;  // GLib's monotonic clock when the line was logged
};

// While it lives, log lines are recorded instead of printed: with kNoDomain those logged without
// a domain at the given levels (the host's own), with kAllDomains every line of every domain
// (GTK's and GLib's criticals included).
class LogCapture {
 public:
  enum class Scope { kNoDomain, kAllDomains };
  static constexpr auto kHostLevels =
      static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_CRITICAL);

  explicit LogCapture(GLogLevelFlags levels = kHostLevels, Scope scope = Scope::kNoDomain);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // A capture of the host's lines (no domain, kHostLevels) that lives until the process ends,
  // for tests whose threads may log at any moment, even after a test has finished.
  static LogCapture& Get();

  std::vector<LoggedLine> lines() const;
  // The messages recorded so far that begin with `prefix`, in order.
  std::vector<std::string> Lines(const std::string& prefix = "") const;
  // When each message that begins with `prefix` was logged (GLib's monotonic clock, µs).
  std::vector<int64_t> TimesOf(const std::string& prefix) const;
  // Blocks the calling thread until a message beginning with `prefix` is recorded; false after
  // `timeout`. For lines logged by other threads: the main loop does not run meanwhile.
  bool WaitForLine(const std::string& prefix, std::chrono::milliseconds timeout) const;
  // Forgets the lines recorded so far.
  void Clear();

 private:
  static void Record(const gchar* domain, GLogLevelFlags level, const gchar* message,
                     gpointer data);

  Scope scope_;
  guint handler_id_ = 0;
  GLogFunc previous_default_ = nullptr;
  gpointer previous_default_data_ = nullptr;
  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  std::vector<LoggedLine> lines_;
};

}  // namespace corvel_test

#endif  // TESTS_SUPPORT_LOG_CAPTURE_H_
