// Prints how long push-to-talk takes through the key monitor, loaded into
// this process over the input-device fake (a folder of FIFOs, watched for new
// devices as /dev/input is):
//  - key record written to the device -> the gate's enable call (reader
//    thread), with the main loop idle, kept busy, and parked;
//  - the dispatch hop: gate call -> DispatchOnMain running on the main loop;
//  - a device plugged in -> the gate's call for a key written to it at once;
//  - the reader's wake-ups while unbound keys and 1000 Hz pointer motion stream in, from a device
//    whose kernel refuses event masks (everything reaches the reader) and from one that honours
//    them (the reader asked for the bound keys only), in alternating rounds. The fake honours a
//    mask where the kernel does, when the record is queued, so the second figure is the kernel's
//    behaviour as the fake models it.
// Usage: ptt_latency [EDGES_PER_MODE]
#include <flutter_linux/flutter_linux.h>
#include <flutter_standin/testing.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "evdev_fake.h"
#include "key_monitor_internal.h"
#include "ptt_inprocess.h"
#include "ptt_keyboard_hook.h"
#include "support/log_capture.h"
#include "support/main_loop.h"

namespace {

using namespace std::chrono_literals;

constexpr int64_t kHidA = 0x070004;
constexpr uint16_t kKeyA = 30;
constexpr const char* kHopPrefix = "ptt_hook: ptt ";
constexpr int kPlugs = 50;
constexpr uint16_t kKeyD = 32;  // never bound
constexpr uint16_t kRelX = 0;
constexpr uint16_t kRelY = 1;
constexpr int kStreamRounds = 4;
constexpr auto kStreamRoundTime = 500ms;

corvel_test::LogCapture& Log() { return corvel_test::LogCapture::Get(); }

// What the main loop does while the edges arrive.
struct LoopLoad {
  const char* name;
  std::chrono::microseconds work_per_dispatch;  // 0: nothing, the loop sleeps in poll
};

// In the unit of the samples.
struct Percentiles {
  double median;
  double p99;
  double max;
};

Percentiles Summarise(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    return samples[static_cast<size_t>(q * static_cast<double>(samples.size() - 1))];
  };
  return {at(0.5), at(0.99), samples.back()};
}

int64_t MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Keeps the main loop occupied: a default-priority idle callback that works
// (spins) for the given time on every dispatch.
gboolean Occupy(gpointer data) {
  const auto work = *static_cast<std::chrono::microseconds*>(data);
  const auto until = std::chrono::steady_clock::now() + work;
  while (std::chrono::steady_clock::now() < until) {
  }
  return G_SOURCE_CONTINUE;
}

void Measure(const LoopLoad& load, evdev_fake::FakeInputDir& input, int edges) {
  ptt_test::GateWatcher gate;
  Log().Clear();
  auto work = load.work_per_dispatch;
  const guint occupier = work.count() > 0 ? g_idle_add(Occupy, &work) : 0;

  std::vector<int64_t> written_ns(edges);
  bool writer_ok = true;
  std::thread writer([&] {
    for (int i = 0; i < edges && writer_ok; ++i) {
      written_ns[i] = MonotonicNs();
      input.Key("event0", kKeyA, i % 2 == 0 ? evdev_fake::kPress : evdev_fake::kRelease);
      writer_ok = gate.WaitForCalls(i + 1, 5s);
      // Let the reader go back to poll, so that each edge finds it waiting.
      std::this_thread::sleep_for(300us);
    }
  });
  const bool all_dispatched = corvel_test::RunUntil(
      [&] { return Log().Lines(kHopPrefix).size() >= static_cast<size_t>(edges); }, 120000);
  writer.join();
  if (occupier != 0) g_source_remove(occupier);
  if (!writer_ok || !all_dispatched) {
    fprintf(stderr, "ptt_latency: %s: edges went missing\n", load.name);
    exit(1);
  }

  const auto gate_calls = gate.calls();
  const auto hop_logged_us = Log().TimesOf(kHopPrefix);
  std::vector<double> to_gate_us;
  std::vector<double> hop_us;
  for (int i = 0; i < edges; ++i) {
    to_gate_us.push_back(static_cast<double>(gate_calls[i].monotonic_ns - written_ns[i]) / 1e3);
    hop_us.push_back(static_cast<double>(hop_logged_us[i]) -
                     static_cast<double>(gate_calls[i].monotonic_ns) / 1e3);
  }
  const Percentiles gate_figures = Summarise(to_gate_us);
  const Percentiles hop_figures = Summarise(hop_us);
  printf("%-34s record->gate  median %7.1f us  p99 %8.1f us  max %8.1f us\n", load.name,
         gate_figures.median, gate_figures.p99, gate_figures.max);
  printf("%-34s dispatch hop  median %7.1f us  p99 %8.1f us  max %8.1f us\n", "",
         hop_figures.median, hop_figures.p99, hop_figures.max);
}

// Plugs in one keyboard after another while the monitor runs, each with a
// press and a release written right after its node appears.
void MeasurePlugIn(evdev_fake::FakeInputDir& input) {
  ptt_test::GateWatcher gate;
  std::vector<double> to_gate_ms;
  for (int i = 0; i < kPlugs; ++i) {
    const std::string name = "event" + std::to_string(100 + i);
    const int64_t plugged_ns = MonotonicNs();
    input.AddDevice(name);
    input.Key(name, kKeyA, evdev_fake::kPress);
    input.Key(name, kKeyA, evdev_fake::kRelease);
    if (!gate.WaitForCalls(2 * (i + 1), 5s)) {
      fprintf(stderr, "ptt_latency: plugged-in device %s was not read\n", name.c_str());
      exit(1);
    }
    to_gate_ms.push_back(static_cast<double>(gate.calls()[2 * i].monotonic_ns - plugged_ns) / 1e6);
  }
  const Percentiles figures = Summarise(to_gate_ms);
  printf("%-34s plug-in->gate median %7.3f ms  p99 %8.3f ms  max %8.3f ms\n",
         "device plugged in (x50)", figures.median, figures.p99, figures.max);
}

// Streams into `device` what a busy desk sends while push-to-talk is not touched: pointer motion
// at 1000 Hz (REL_X, REL_Y and a report every millisecond) and typing of an unbound key (a press
// or a release with its report every 50 ms). Returns the reader's wake-ups meanwhile.
int64_t WakeUpsWhileStreaming(evdev_fake::FakeInputDir& input, const std::string& device) {
  const int64_t before = ptt_test::ReaderSleeps();
  const auto start = std::chrono::steady_clock::now();
  auto tick = start;
  for (int ms = 0; tick - start < kStreamRoundTime; ++ms) {
    input.Write(device, evdev_fake::kEvRel, kRelX, 1);
    input.Write(device, evdev_fake::kEvRel, kRelY, -1);
    input.Write(device, evdev_fake::kEvSyn, evdev_fake::kSynReport, 0);
    if (ms % 50 == 0) {
      input.KeyWithSync(device, kKeyD, ms % 100 == 0 ? evdev_fake::kPress : evdev_fake::kRelease);
    }
    tick += 1ms;
    std::this_thread::sleep_until(tick);
  }
  // Let the reader take what is left, so that its last wake-up counts in this round.
  while (input.Unread(device) > 0) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(10ms);
  return ptt_test::ReaderSleeps() - before;
}

void MeasureStreaming(evdev_fake::FakeInputDir& input) {
  struct Stream {
    const char* name;
    const char* device;
    int64_t wake_ups = 0;
  };
  Stream streams[] = {
      {.name = "kernel refuses masks", .device = "event2"},
      {.name = "bound keys only (EVIOCSMASK)", .device = "event1"},
  };
  for (int round = 0; round < kStreamRounds; ++round) {
    for (Stream& stream : streams) stream.wake_ups += WakeUpsWhileStreaming(input, stream.device);
  }
  const double seconds = kStreamRounds * std::chrono::duration<double>(kStreamRoundTime).count();
  for (const Stream& stream : streams) {
    printf("%-34s reader wake-ups %6.0f /s while unbound keys and motion stream in\n", stream.name,
           static_cast<double>(stream.wake_ups) / seconds);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int edges = argc > 1 ? atoi(argv[1]) : 4000;
  if (edges < 2) {
    fprintf(stderr, "usage: ptt_latency [EDGES_PER_MODE >= 2]\n");
    return 2;
  }
  evdev_fake::FakeInputDir input;
  input.AddDevice("event0");
  // A mouse (or keyboard with a touch pad) whose kernel honours event masks, and one whose kernel
  // refuses them.
  input.AddDevice("event1", evdev_fake::DeviceKind::kKeyboardAndPointer);
  input.RefuseMasks("event2");
  input.AddDevice("event2", evdev_fake::DeviceKind::kKeyboardAndPointer);
  ptt_hook::SetInputDirForTesting(input.folder().c_str());
  // The event devices alone, whatever the desktop this runs on.
  const std::vector<ptt_hook::key_monitor::FallbackSource> no_fallbacks;
  ptt_hook::SetFallbackSourcesForTesting(&no_fallbacks);
  // Debug mode makes DispatchOnMain log each hop; the log's time stamps give
  // the moment the edge reached the main loop.
  g_setenv("CORVEL_PTT_DEBUG", "", TRUE);
  Log();
  FlEngine* engine = flutter_standin::NewTestEngine();
  FlBinaryMessenger* messenger = fl_engine_get_binary_messenger(engine);
  ptt_hook::Init(messenger);
  g_autoptr(FlValue) args = ptt_test::RegisterArgs("ptt", kHidA);
  if (ptt_test::CallPtt(messenger, "register", args) != "null") {
    fprintf(stderr, "ptt_latency: register failed\n");
    return 1;
  }

  printf("%d edges per mode\n", edges);
  const LoopLoad loads[] = {
      {"main loop idle", 0us},
      {"main loop busy (2 ms slices)", 2000us},
      {"main loop parked (50 ms slices)", 50000us},
  };
  for (const LoopLoad& load : loads) Measure(load, input, edges);
  MeasurePlugIn(input);
  MeasureStreaming(input);

  ptt_hook::Shutdown();
  g_object_unref(engine);
  return 0;
}
