// Prints how long a key takes from the X server to push-to-talk, on an Xvfb of its own: from the
// moment an XTEST key request leaves another client
//  - to the X server key source's OnKey call on its thread (the source alone);
//  - to the gate's enable call, through the key monitor loaded into this process with no event
//    device to read (an empty folder), so that the X server is its source.
// Presses and releases alternate on a bound key.
// Usage: x11_key_latency [KEY_EDGES_PER_MODE]
#include <flutter_linux/flutter_linux.h>
#include <flutter_standin/testing.h>
#include <glib.h>
#include <linux/input-event-codes.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "evdev_fake.h"
#include "host_harness.h"
#include "key_monitor_internal.h"
#include "ptt_inprocess.h"
#include "ptt_keyboard_hook.h"
#include "x11_key_source.h"

// Xlib last: its macros (None, Bool...) clash with names in GoogleTest's headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int64_t kHidF9 = 0x070042;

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
  void OnWaiting(ptt_hook::KeySource&) override {
    fprintf(stderr, "x11_key_latency: the source waits, which it never should\n");
    exit(1);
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

// Sends `edges` alternating presses and releases of F9 and prints the time from each request to
// the moment `wait_for(i)` gives for edge i.
void Measure(const char* name, Display* injector, int edges,
             const std::function<std::optional<Clock::time_point>(size_t)>& wait_for) {
  const KeyCode f9 = XKeysymToKeycode(injector, XK_F9);
  std::vector<double> latencies_us;
  for (int i = 0; i < edges; ++i) {
    const Clock::time_point sent = Clock::now();
    XTestFakeKeyEvent(injector, f9, i % 2 == 0 ? True : False, CurrentTime);
    XFlush(injector);
    std::optional<Clock::time_point> arrived = wait_for(i);
    if (!arrived) {
      fprintf(stderr, "x11_key_latency: %s: edge %d went missing\n", name, i);
      exit(1);
    }
    latencies_us.push_back(std::chrono::duration<double, std::micro>(*arrived - sent).count());
    // Let the main loop take the edges queued for it, and the source go back to waiting, so
    // that each edge finds it idle.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(300us);
  }
  std::sort(latencies_us.begin(), latencies_us.end());
  auto at = [&](double q) {
    return latencies_us[static_cast<size_t>(q * static_cast<double>(latencies_us.size() - 1))];
  };
  printf("%-40s median %7.1f us  p99 %7.1f us  max %8.1f us\n", name, at(0.5), at(0.99),
         latencies_us.back());
}

void MeasureSourceAlone(Display* injector, int edges) {
  TimingSink sink;
  std::unique_ptr<ptt_hook::KeySource> source = ptt_hook::NewX11KeySource();
  if (source->Start({{KEY_F9, "ptt"}}, sink) != ptt_hook::KeySource::StartResult::kAvailable) {
    fprintf(stderr, "x11_key_latency: the X server key source did not start\n");
    exit(1);
  }
  Measure("XTEST key -> OnKey (source alone)", injector, edges,
          [&](size_t i) { return sink.WaitFor(i); });
  source->Stop();
}

void MeasureThroughTheMonitor(Display* injector, int edges) {
  evdev_fake::FakeInputDir no_devices;
  ptt_hook::SetInputDirForTesting(no_devices.folder().c_str());
  FlEngine* engine = flutter_standin::NewTestEngine();
  FlBinaryMessenger* messenger = fl_engine_get_binary_messenger(engine);
  ptt_hook::Init(messenger);
  ptt_test::GateWatcher gate;
  g_autoptr(FlValue) args = ptt_test::RegisterArgs("ptt", kHidF9);
  if (ptt_test::CallPtt(messenger, "register", args) != "null" ||
      ptt_test::KeySourceAnswer(messenger) != "source=x11") {
    fprintf(stderr, "x11_key_latency: the key monitor does not take keys from the X server\n");
    exit(1);
  }
  Measure("XTEST key -> gate (through the monitor)", injector, edges,
          [&](size_t i) -> std::optional<Clock::time_point> {
            if (!gate.WaitForCalls(i + 1, 5s)) return std::nullopt;
            return Clock::time_point(std::chrono::nanoseconds(gate.calls()[i].monotonic_ns));
          });
  ptt_hook::Shutdown();
  g_object_unref(engine);
  ptt_hook::SetInputDirForTesting(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const int edges = argc > 1 ? atoi(argv[1]) : 4000;
  if (edges < 2) {
    fprintf(stderr, "usage: x11_key_latency [KEY_EDGES_PER_MODE >= 2]\n");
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
  printf("%d key edges per mode\n", edges);
  MeasureSourceAlone(injector, edges);
  MeasureThroughTheMonitor(injector, edges);
  XCloseDisplay(injector);
  return 0;
}
