// One line on a terminal that is rewritten in place: the progress bar of a
// file run, the meter of a live run.
#pragma once

#include <chrono>
#include <string>

namespace quiro_denoise {

// Shown only when standard error is a terminal: a log or a pipe gets
// nothing of it.
class StatusLine {
 public:
  StatusLine();
  ~StatusLine();
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  bool shown() const { return shown_; }
  // Whether a new text is due: a terminal is redrawn ten times a second at
  // most, however fast the work goes.
  bool Due();
  void Show(const std::string& text);
  // Removes the line, so that what follows starts on a clean line.
  void Clear();

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

  bool shown_;
  bool drawn_ = false;
  Clock::time_point next_draw_{};
};

// "[#########...........]" for a fraction in [0, 1].
std::string Bar(double fraction, int width);

}  // namespace quiro_denoise
