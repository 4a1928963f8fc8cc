// Prints how long a shortcut takes from the desktop to the push-to-talk gate through the
// GlobalShortcuts portal: the test backend emits Activated or Deactivated (playing the desktop),
// Debian's portal frontend forwards it, the portal key source hands it to the key monitor, loaded
// into this process with no readable input device, which calls the gate stand-in. Both ends read
// the monotonic clock, which the processes share.
// Usage: portal_latency [EDGES]
#include <flutter_linux/flutter_linux.h>
#include <flutter_standin/testing.h>
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "evdev_fake.h"
#include "host_harness.h"
#include "key_monitor_internal.h"
#include "portal_desktop.h"
#include "ptt_inprocess.h"
#include "ptt_keyboard_hook.h"

namespace {

using namespace std::chrono_literals;

constexpr int64_t kHidRightCtrl = 0x0700E4;

double At(const std::vector<double>& sorted, double q) {
  return sorted[static_cast<size_t>(q * static_cast<double>(sorted.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const int edges = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (edges < 2) {
    std::fprintf(stderr, "usage: portal_latency [EDGES >= 2]\n");
    return 2;
  }
  testing::InitGoogleTest(&argc, argv);  // the harness reports through gtest's assertions
  corvel_test::HostEnvironment env;
  if (!env.Start()) return 1;
  g_setenv("DBUS_SESSION_BUS_ADDRESS", env.bus_address().c_str(), TRUE);
  g_setenv("XDG_SESSION_TYPE", "wayland", TRUE);
  g_unsetenv("DISPLAY");
  corvel_test::PortalDesktop desktop;
  if (!desktop.Start(env.bus_address(), env.Environment())) return 1;

  evdev_fake::FakeInputDir input;  // no device: the monitor turns to the portal
  ptt_hook::SetInputDirForTesting(input.folder().c_str());
  FlEngine* engine = flutter_standin::NewTestEngine();
  FlBinaryMessenger* messenger = fl_engine_get_binary_messenger(engine);
  ptt_hook::Init(messenger);
  ptt_test::GateWatcher gate;
  g_autoptr(FlValue) args = ptt_test::RegisterArgs("ptt", kHidRightCtrl);
  if (ptt_test::CallPtt(messenger, "register", args) != "null" || !desktop.WaitForBinds(1)) {
    std::fprintf(stderr, "portal_latency: not bound\n%s", desktop.Logs().c_str());
    return 1;
  }
  const std::string session = desktop.binds()[0].session;

  std::vector<double> latencies_ms;
  for (int i = 0; i < edges; ++i) {
    const int64_t emitted_us =
        i % 2 == 0 ? desktop.Activate(session, "ptt") : desktop.Deactivate(session, "ptt");
    if (emitted_us < 0 || !gate.WaitForCalls(static_cast<size_t>(i) + 1, 10s)) {
      std::fprintf(stderr, "portal_latency: edge %d did not reach the gate\n", i);
      return 1;
    }
    const int64_t gate_ns = gate.calls()[static_cast<size_t>(i)].monotonic_ns;
    latencies_ms.push_back(static_cast<double>(gate_ns / 1000 - emitted_us) / 1000.0);
    // The edges for the Dart side wait on the main loop meanwhile.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  ptt_hook::Shutdown();
  g_object_unref(engine);

  std::sort(latencies_ms.begin(), latencies_ms.end());
  std::printf("portal: backend's Activated/Deactivated emitted -> gate call, %d edges\n", edges);
  std::printf("  median %.3f ms  p99 %.3f ms  max %.3f ms\n", At(latencies_ms, 0.5),
              At(latencies_ms, 0.99), latencies_ms.back());
  return 0;
}
