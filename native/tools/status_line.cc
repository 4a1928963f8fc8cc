/*
 * Keeps one line on standard error rewritten in place, and only when standard error is a terminal.
 * Due limits redraws to one per kRedrawInterval, Show redraws the line, and Clear, which also runs
 * on destruction, erases it only if something was drawn.
 */
#include "status_line.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace quiro_denoise {

StatusLine::StatusLine() : shown_(isatty(STDERR_FILENO) == 1) {}

StatusLine::~StatusLine() { Clear(); }

bool StatusLine::Due() {
  if (!shown_) return false;
  const Clock::time_point now = Clock::now();
  if (now < next_draw_) return false;
  next_draw_ = now + kRedrawInterval;
  return true;
}

void StatusLine::Show(const std::string& text) {
  if (!shown_) return;
  // Back to the line's start, the text, then erase what a longer text left.
  std::fprintf(stderr, "\r%s\033[K", text.c_str());
  std::fflush(stderr);
  drawn_ = true;
}

void StatusLine::Clear() {
  if (!drawn_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  drawn_ = false;
}

std::string Bar(double fraction, int width) {
  // Rounds to the nearest cell after clamping, so filled stays within 0..width: a fraction of 0.5
  // at width 21 gives 0.5 × 21 + 0.5 = 11 filled cells and 10 dots.
  const int filled = static_cast<int>(std::clamp(fraction, 0.0, 1.0) * width + 0.5);
  return "[" + std::string(filled, '#') + std::string(width - filled, '.') + "]";
}

}  // namespace quiro_denoise
