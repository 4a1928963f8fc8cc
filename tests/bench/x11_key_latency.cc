// Prints how long a key takes from the X server to the key monitor through the X server key
// source, on an Xvfb of its own: from the moment an XTEST key request leaves another client to
// the source's OnKey call on its thread. Presses and releases alternate on a bound key.
// Usage: x11_key_latency [KEY_EDGES]
#include <glib.h>
#include <linux/input-event-codes.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "host_harness.h"
#include "x11_key_source.h"

// Xlib last: its macros (None, Bool...) clash with names in GoogleTest's headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Keeps when each key edge reached the sink.
class TimingSink final : public ptt_hook::KeySink {
 public:
  void OnKey(ptt_hook::KeySource&, int, bool) override {
    Clock::time_point now = Clock::now();
    {
      std::lock_guard lock(mutex_);
      arrivals_.push_back(now);
    }
    arrived_.notify_all();
  }
  void OnAvailable(ptt_hook::KeySource&, bool available) override {
    if (!available) {
      fprintf(stderr, "x11_key_latency: the source lost its connection\n");
      exit(1);
    }
  }

  // The time the `nth` edge (from 0) arrived; nullopt if it did not within five seconds.
  std::optional<Clock::time_point> WaitFor(size_t nth) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, 5s, [&] { return arrivals_.size() > nth; })) return std::nullopt;
    return arrivals_[nth];
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Clock::time_point> arrivals_;
};

}  // namespace

int main(int argc, char** argv) {
  const int edges = argc > 1 ? atoi(argv[1]) : 4000;
  if (edges < 2) {
    fprintf(stderr, "usage: x11_key_latency [KEY_EDGES >= 2]\n");
    return 2;
  }
  corvel_test::HostEnvironment environment;
  if (!environment.Start()) {
    fprintf(stderr, "x11_key_latency: cannot start Xvfb\n");
    return 1;
  }
  g_setenv("DISPLAY", environment.display().c_str(), TRUE);
  g_unsetenv("WAYLAND_DISPLAY");
  g_unsetenv("XDG_SESSION_TYPE");
  Display* injector = XOpenDisplay(nullptr);
  if (injector == nullptr) {
    fprintf(stderr, "x11_key_latency: cannot open the display\n");
    return 1;
  }
  const KeyCode f9 = XKeysymToKeycode(injector, XK_F9);

  TimingSink sink;
  std::unique_ptr<ptt_hook::KeySource> source = ptt_hook::NewX11KeySource();
  if (source->Start({{KEY_F9, "ptt"}}, sink) != ptt_hook::KeySource::StartResult::kAvailable) {
    fprintf(stderr, "x11_key_latency: the X server key source did not start\n");
    return 1;
  }
  std::vector<double> latencies_us;
  for (int i = 0; i < edges; ++i) {
    const Clock::time_point sent = Clock::now();
    XTestFakeKeyEvent(injector, f9, i % 2 == 0 ? True : False, CurrentTime);
    XFlush(injector);
    std::optional<Clock::time_point> arrived = sink.WaitFor(i);
    if (!arrived) {
      fprintf(stderr, "x11_key_latency: edge %d went missing\n", i);
      return 1;
    }
    latencies_us.push_back(std::chrono::duration<double, std::micro>(*arrived - sent).count());
    // Let the source go back to waiting, so that each edge finds it idle.
    std::this_thread::sleep_for(300us);
  }
  source->Stop();
  XCloseDisplay(injector);

  std::sort(latencies_us.begin(), latencies_us.end());
  auto at = [&](double q) {
    return latencies_us[static_cast<size_t>(q * static_cast<double>(latencies_us.size() - 1))];
  };
  printf("%d key edges, XTEST request sent -> OnKey: median %.1f us  p99 %.1f us  max %.1f us\n",
         edges, at(0.5), at(0.99), latencies_us.back());
  return 0;
}
