// Prints how long a shortcut takes through the GlobalShortcuts portal key source, loaded into this
// process: the test backend emits Activated or Deactivated (playing the desktop), Debian's portal
// frontend forwards it, the source reports the key to its sink on its own thread. Both ends read
// the monotonic clock, which the processes share.
// Usage: portal_latency [EDGES]
#include <glib.h>
#include <linux/input-event-codes.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "host_harness.h"
#include "portal_desktop.h"
#include "portal_key_source.h"

namespace {

using namespace std::chrono_literals;

// Keeps when each key edge reached the sink.
class TimingSink : public ptt_hook::KeySink {
 public:
  void OnKey(ptt_hook::KeySource&, int, bool) override { Record(); }
  void OnAvailable(ptt_hook::KeySource&, bool available) override {
    if (available) Record();
  }
  // The time of the `n`th report (from 0), waiting for it; -1 when it did not come.
  int64_t WaitFor(size_t n) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, 10s, [&] { return times_us_.size() > n; })) return -1;
    return times_us_[n];
  }

 private:
  void Record() {
    const int64_t now_us = g_get_monotonic_time();
    std::lock_guard lock(mutex_);
    times_us_.push_back(now_us);
    arrived_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<int64_t> times_us_;
};

}  // namespace

int main(int argc, char** argv) {
  const int edges = argc > 1 ? std::atoi(argv[1]) : 2000;
  testing::InitGoogleTest(&argc, argv);  // the harness reports through gtest's assertions
  corvel_test::HostEnvironment env;
  if (!env.Start()) return 1;
  g_setenv("DBUS_SESSION_BUS_ADDRESS", env.bus_address().c_str(), TRUE);
  corvel_test::PortalDesktop desktop;
  if (!desktop.Start(env.bus_address(), env.Environment())) return 1;

  TimingSink sink;
  std::unique_ptr<ptt_hook::KeySource> source = ptt_hook::NewPortalKeySource();
  source->Start({{KEY_RIGHTCTRL, "ptt"}}, sink);
  if (sink.WaitFor(0) < 0 || !desktop.WaitForBinds(1)) {
    std::fprintf(stderr, "not bound\n%s", desktop.Logs().c_str());
    return 1;
  }
  const std::string session = desktop.binds()[0].session;

  std::vector<double> latencies_ms;
  for (int i = 0; i < edges; ++i) {
    const int64_t emitted_us =
        i % 2 == 0 ? desktop.Activate(session, "ptt") : desktop.Deactivate(session, "ptt");
    const int64_t reported_us = sink.WaitFor(static_cast<size_t>(i) + 1);
    if (emitted_us < 0 || reported_us < 0) {
      std::fprintf(stderr, "edge %d lost\n", i);
      return 1;
    }
    latencies_ms.push_back(static_cast<double>(reported_us - emitted_us) / 1000.0);
  }
  source->Stop();
  std::sort(latencies_ms.begin(), latencies_ms.end());
  auto at = [&](double q) {
    return latencies_ms[static_cast<size_t>(q * static_cast<double>(latencies_ms.size() - 1))];
  };
  std::printf("portal: backend's Activated/Deactivated emitted -> sink OnKey, %d edges\n", edges);
  std::printf("  median %.3f ms  p99 %.3f ms  max %.3f ms\n", at(0.5), at(0.99),
              latencies_ms.back());
  return 0;
}
