// Looks at the windows of a test's X server from outside the program under test.
#ifndef TESTS_SUPPORT_X_PROBE_H_
#define TESTS_SUPPORT_X_PROBE_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct _XDisplay;  // Xlib's Display.

namespace corvel_test {

// An X window id. Xlib's headers stay out of here: their macros clash with GoogleTest's names.
using XWindow = unsigned long;

// What a window shows, as a user would see it on screen.
struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels = {};  // 0xRRGGBB, row after row.

  bool empty() const { return pixels.empty(); }
  // Share of the pixels whose mean of red, green and blue exceeds `level` (0-255).
  double ShareBrighterThan(int level) const;
  bool SavePng(const std::string& path) const;
};

class XProbe {
 public:
  // Connects to `display`; connected() tells whether that worked.
  explicit XProbe(const std::string& display);
  ~XProbe();
  XProbe(const XProbe&) = delete;
  XProbe& operator=(const XProbe&) = delete;

  bool connected() const { return display_ != nullptr; }

  // The top-level window of the program whose WM_CLASS name is `res_name` (the one that is a
  // normal window, not its hidden client leader).
  std::optional<XWindow> FindMainWindow(const std::string& res_name);
  bool IsOnScreen(XWindow window);
  // Width and height; zeros when the window is gone.
  std::pair<int, int> Size(XWindow window);
  bool HasProperty(XWindow window, const char* name);
  // A UTF8_STRING or STRING property; empty when absent.
  std::string TextProperty(XWindow window, const char* name);
  // Decorations asked for in _MOTIF_WM_HINTS (GTK asks for none when it draws its own title
  // bar); nullopt when the window does not say.
  std::optional<long> MotifDecorations(XWindow window);

  // Acts as a user would through a window manager.
  void Unmap(XWindow window);
  void RequestClose(XWindow window);
  // Maps a window of the probe's own over the whole screen, on top of all others.
  XWindow MapCoveringWindow();
  // Whether `window` is stacked above `other` among the root's children.
  bool IsAbove(XWindow window, XWindow other);
  // The window's contents; empty when it cannot be read (gone, or not on screen).
  Screenshot Grab(XWindow window);

 private:
  unsigned long AtomNamed(const char* name);

  ::_XDisplay* display_;
};

// Light text on a dark background: some pixels are bright, most are not. A flat colour, black or
// any other, fails one of the two.
::testing::AssertionResult ShowsLightTextOnDark(const Screenshot& shot);
// Waits until the window shows light text on dark (a frame the view has drawn may reach the
// screen a little later) and returns that screenshot; on timeout the last one, after a test
// failure.
Screenshot WaitForLightTextOnDark(XProbe& probe, XWindow window);

// Waits until the main window of `res_name` is on screen; nullopt and a test failure on timeout.
std::optional<XWindow> WaitForViewableMainWindow(XProbe& probe, const std::string& res_name);

}  // namespace corvel_test

#endif  // TESTS_SUPPORT_X_PROBE_H_
