// desktop_shortcut_latency [EDGES] [Plasma5|Plasma6|Gnome...]: the time from a key pressed (or
// released) as each desktop takes keys, to the Activated (or Deactivated) signal a plain client
// of the desktop's own GlobalShortcuts portal receives: the desktop's own share of the time from
// a key to corvel's gate. EDGES presses and as many releases per desktop (default 200); all three
// desktops unless named. Plasma 6.3 and GNOME 48 need the Debian 13 root that the suite makes
// (ctest -R desktops_trixie_root). Needs root. A measurement, not a test.
#include <linux/input-event-codes.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop_stack.h"
#include "shortcuts_client.h"

namespace {

using corvel_test::Desktop;
using corvel_test::DesktopStack;
using corvel_test::ShortcutsClient;

struct Figures {
  double median_ms;
  double p99_ms;
};

Figures FiguresOf(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double fraction) {
    return samples[std::min(samples.size() - 1, static_cast<size_t>(fraction * samples.size()))];
  };
  return {at(0.5), at(0.99)};
}

// One edge: the key goes in, and the time until the client has the signal is measured.
bool MeasureEdge(DesktopStack& stack, ShortcutsClient& client, bool down,
                 std::vector<double>* samples) {
  const char* signal = down ? "Activated" : "Deactivated";
  const size_t from = client.signals().size();
  const int64_t sent_us = g_get_monotonic_time();
  stack.Key(KEY_F9, down);
  std::optional<size_t> received = client.WaitForSignal(signal, "ptt", from);
  if (!received) {
    fprintf(stderr, "%s: no %s\n", corvel_test::DesktopName(stack.desktop()), signal);
    return false;
  }
  samples->push_back((client.signals()[*received].received_us - sent_us) / 1000.0);
  return true;
}

bool Measure(Desktop desktop, int edges) {
  DesktopStack stack;
  const char* name = corvel_test::DesktopName(desktop);
  if (auto started = stack.Start(desktop); !started) {
    fprintf(stderr, "%s: %s\n", name, started.message());
    return false;
  }
  ShortcutsClient client;
  ShortcutsClient::Reply bound;
  if (auto identity = stack.InstallAppIdentity(); !identity) {
    fprintf(stderr, "%s: %s\n", name, identity.message());
    return false;
  }
  if (auto connected = client.Connect(stack.bus_address()); !connected) {
    fprintf(stderr, "%s: %s\n", name, connected.message());
    return false;
  }
  if (auto ok = corvel_test::BindOnDesktop(
          stack, client, "corvel_bench",
          {{.id = "ptt", .description = "Push to talk", .preferred_trigger = "F9"}}, &bound);
      !ok) {
    fprintf(stderr, "%s: %s\n", name, ok.message());
    return false;
  }
  std::vector<double> presses;
  std::vector<double> releases;
  for (int i = 0; i < edges; ++i) {
    if (!MeasureEdge(stack, client, true, &presses) ||
        !MeasureEdge(stack, client, false, &releases)) {
      return false;
    }
  }
  const Figures press = FiguresOf(presses);
  const Figures release = FiguresOf(releases);
  double start_ms = 0;
  for (const auto& [step, ms] : stack.start_timings()) start_ms = std::max(start_ms, ms);
  printf("%-8s %6d %12.2f %9.2f %14.2f %9.2f %10.0f\n", name, edges, press.median_ms, press.p99_ms,
         release.median_ms, release.p99_ms, start_ms);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int edges = argc > 1 ? std::max(1, atoi(argv[1])) : 200;
  std::vector<Desktop> desktops;
  for (int i = 2; i < argc; ++i) {
    for (Desktop desktop : {Desktop::kPlasma5, Desktop::kPlasma6, Desktop::kGnome}) {
      if (std::string(argv[i]) == corvel_test::DesktopName(desktop)) desktops.push_back(desktop);
    }
  }
  if (desktops.empty()) desktops = {Desktop::kPlasma5, Desktop::kPlasma6, Desktop::kGnome};
  printf("key -> signal of a plain client, ms (stack start-up in ms)\n");
  printf("%-8s %6s %12s %9s %14s %9s %10s\n", "desktop", "edges", "press median", "p99",
         "release median", "p99", "start-up");
  bool all = true;
  for (Desktop desktop : desktops) all = Measure(desktop, edges) && all;
  return all ? 0 : 1;
}
