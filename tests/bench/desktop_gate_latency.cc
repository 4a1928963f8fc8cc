// desktop_gate_latency [EDGES] [Plasma5|Plasma6|Gnome...]: the time from a key pressed (or
// released) as each desktop takes keys to corvel's push-to-talk gate, beside the time a plain
// client of the desktop's own GlobalShortcuts portal needs from the same key to its Activated (or
// Deactivated), measured in the same run on the same stack, one after the other: the difference
// is what corvel adds to the desktop's own time. corvel's key monitor is loaded into this process
// with no readable input device, so its keys come from the portal, and calls the gate stand-in.
// EDGES presses and as many releases per desktop and per side (default 200); all three desktops
// unless named. Plasma 6.3 and GNOME 48 need the Debian 13 root that the suite makes
// (ctest -R desktops_trixie_root). Then, once per desktop, the portal restarts: how long corvel
// takes, after the portal's return, to have its keys from it again. Needs root. A measurement, not
// a test.
#include <flutter_linux/flutter_linux.h>
#include <flutter_standin/testing.h>
#include <linux/input-event-codes.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop_stack.h"
#include "evdev_fake.h"
#include "key_monitor_internal.h"
#include "ptt_inprocess.h"
#include "ptt_keyboard_hook.h"
#include "shortcuts_client.h"
#include "trigger_keys.h"

namespace {

using namespace std::chrono_literals;
using corvel_test::Desktop;
using corvel_test::DesktopStack;
using corvel_test::ShortcutsClient;

// corvel asks for F10: on Plasma 5.27, F9 stays the plain client's, whose component differs.
// Where both are known by the same app id, the desktop keeps the key it stored for "ptt" (F9).
constexpr int64_t kHidF10 = 0x070043;
constexpr unsigned kBindTimeoutMs = 60000;

struct Samples {
  std::vector<double> presses_ms;
  std::vector<double> releases_ms;
  double rebound_ms = 0;  // corvel only: from the restarted portal's return to keys again
};

double At(std::vector<double> samples, double fraction) {
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, static_cast<size_t>(fraction * samples.size()))];
}

// The plain client's side: F9 -> Activated / Deactivated.
bool MeasureClient(DesktopStack& stack, int edges, Samples* samples) {
  ShortcutsClient client;
  ShortcutsClient::Reply bound;
  if (!client.Connect(stack.bus_address()) ||
      !corvel_test::BindOnDesktop(
          stack, client, "corvel_bench",
          {{.id = "ptt", .description = "Push to talk", .preferred_trigger = "F9"}}, &bound)) {
    fprintf(stderr, "plain client: not bound\n%s", stack.Logs().c_str());
    return false;
  }
  for (int i = 0; i < 2 * edges; ++i) {
    const bool down = i % 2 == 0;
    const size_t from = client.signals().size();
    const int64_t sent_us = g_get_monotonic_time();
    stack.Key(KEY_F9, down);
    const std::optional<size_t> received =
        client.WaitForSignal(down ? "Activated" : "Deactivated", "ptt", from);
    if (!received) {
      fprintf(stderr, "plain client: edge %d did not arrive\n", i);
      return false;
    }
    (down ? samples->presses_ms : samples->releases_ms)
        .push_back((client.signals()[*received].received_us - sent_us) / 1000.0);
  }
  // Closed before corvel binds: two sessions of one KDE component take each other's keys.
  return client.CloseSession();
}

// The portal frontend restarts (GNOME's backend first, which keeps a dead session's key otherwise):
// the time from its owning its name again to corvel's keys coming from it again, bound anew by
// corvel itself.
bool MeasureRebinding(DesktopStack& stack, FlBinaryMessenger* messenger, double* rebound_ms) {
  if (stack.desktop() == Desktop::kGnome && !stack.RestartBackend()) return false;
  if (!stack.RestartFrontend()) return false;
  const int64_t back_us = g_get_monotonic_time();
  if (!corvel_test::RunUntil(
          [&] { return ptt_test::KeySourceAnswer(messenger).rfind("source=portal", 0) == 0; },
          kBindTimeoutMs)) {
    fprintf(stderr, "corvel: not bound again after the portal's restart\n%s", stack.Logs().c_str());
    return false;
  }
  *rebound_ms = (g_get_monotonic_time() - back_us) / 1000.0;
  return true;
}

// corvel's side: the key the desktop bound for it -> the gate, through the portal key source and
// the key monitor.
bool MeasureCorvel(DesktopStack& stack, int edges, Samples* samples) {
  for (const auto& [name, value] : stack.ClientEnvironment())
    g_setenv(name.c_str(), value.c_str(), TRUE);
  if (stack.desktop() == Desktop::kGnome) g_unsetenv("DISPLAY");
  evdev_fake::FakeInputDir input;  // no device: the monitor turns to the portal
  ptt_hook::SetInputDirForTesting(input.folder().c_str());
  FlEngine* engine = flutter_standin::NewTestEngine();
  FlBinaryMessenger* messenger = fl_engine_get_binary_messenger(engine);
  ptt_hook::Init(messenger);
  ptt_test::GateWatcher gate;
  g_autoptr(FlValue) args = ptt_test::RegisterArgs("ptt", kHidF10);
  bool ok = ptt_test::CallPtt(messenger, "register", args) == "null";
  ok = ok && corvel_test::RunUntil(
                 [&] {
                   if (stack.desktop() == Desktop::kGnome && stack.DialogShown()) {
                     (void)stack.AnswerDialog(true);
                   }
                   return ptt_test::KeySourceAnswer(messenger).rfind("source=portal", 0) == 0;
                 },
                 kBindTimeoutMs);
  if (!ok) fprintf(stderr, "corvel: not bound\n%s", stack.Logs().c_str());
  // The key the desktop says it bound.
  const std::string answer = ptt_test::KeySourceAnswer(messenger);
  const size_t trigger_at = answer.find("ptt:");
  const std::optional<int> key =
      trigger_at == std::string::npos
          ? std::nullopt
          : corvel_test::FunctionKeyOfTrigger(answer.substr(trigger_at + 4));
  if (ok && !key) {
    fprintf(stderr, "corvel: no function key bound: %s\n", answer.c_str());
    ok = false;
  }
  for (int i = 0; ok && i < 2 * edges; ++i) {
    const bool down = i % 2 == 0;
    const int64_t sent_us = g_get_monotonic_time();
    stack.Key(*key, down);
    if (!gate.WaitForCalls(static_cast<size_t>(i) + 1, 10s)) {
      fprintf(stderr, "corvel: edge %d did not reach the gate\n", i);
      ok = false;
      break;
    }
    const int64_t gate_us = gate.calls()[static_cast<size_t>(i)].monotonic_ns / 1000;
    (down ? samples->presses_ms : samples->releases_ms).push_back((gate_us - sent_us) / 1000.0);
    // The edges for the Dart side wait on the main loop meanwhile.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  if (ok) ok = MeasureRebinding(stack, messenger, &samples->rebound_ms);
  ptt_hook::Shutdown();
  g_object_unref(engine);
  ptt_hook::SetInputDirForTesting(nullptr);
  return ok;
}

bool Measure(Desktop desktop, int edges) {
  DesktopStack stack;
  const char* name = corvel_test::DesktopName(desktop);
  if (auto started = stack.Start(desktop); !started) {
    fprintf(stderr, "%s: %s\n", name, started.message());
    return false;
  }
  if (auto identity = stack.InstallAppIdentity(); !identity) {
    fprintf(stderr, "%s: %s\n", name, identity.message());
    return false;
  }
  Samples client;
  Samples corvel;
  if (!MeasureClient(stack, edges, &client) || !MeasureCorvel(stack, edges, &corvel)) return false;
  for (const auto& [edge, client_ms, corvel_ms] :
       {std::tuple{"press", client.presses_ms, corvel.presses_ms},
        std::tuple{"release", client.releases_ms, corvel.releases_ms}}) {
    printf("%-8s %-8s %6d %9.2f %7.2f %9.2f %7.2f %+9.2f\n", name, edge, edges, At(client_ms, 0.5),
           At(client_ms, 0.99), At(corvel_ms, 0.5), At(corvel_ms, 0.99),
           At(corvel_ms, 0.5) - At(client_ms, 0.5));
  }
  printf("%-8s corvel's keys again %.0f ms after the restarted portal's return\n", name,
         corvel.rebound_ms);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int edges = argc > 1 ? std::max(1, atoi(argv[1])) : 200;
  testing::InitGoogleTest(&argc, argv);  // the harnesses report through gtest's assertions
  std::vector<Desktop> desktops;
  for (int i = 2; i < argc; ++i) {
    for (Desktop desktop : {Desktop::kPlasma5, Desktop::kPlasma6, Desktop::kGnome}) {
      if (std::string(argv[i]) == corvel_test::DesktopName(desktop)) desktops.push_back(desktop);
    }
  }
  if (desktops.empty()) desktops = {Desktop::kPlasma5, Desktop::kPlasma6, Desktop::kGnome};
  printf(
      "key -> plain client's signal, key -> corvel's gate, ms; added = corvel's median - "
      "the client's\n");
  printf("%-8s %-8s %6s %9s %7s %9s %7s %9s\n", "desktop", "edge", "edges", "client", "p99",
         "corvel", "p99", "added");
  bool all = true;
  for (Desktop desktop : desktops) all = Measure(desktop, edges) && all;
  return all ? 0 : 1;
}
