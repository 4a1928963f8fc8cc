#include "key_monitor.h"

#include <glib.h>

#include <atomic>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "edge_dispatch.h"
#include "evdev_key_source.h"
#include "key_monitor_internal.h"
#include "portal_key_source.h"
#include "ptt_actions.h"
#include "ptt_sound.h"
#include "x11_key_source.h"

namespace ptt_hook::key_monitor {
namespace {

// Where keys come from when no event device can be read, in order of preference: the X server of a
// real X11 session, then the desktop's GlobalShortcuts portal. Each entry is tried once per start
// of the monitor, and again only after the monitor was stopped. Its description completes the
// message that says which serves: "keys from the X server: no readable input device".
constexpr std::initializer_list<FallbackSource> kFallbackSources = {
    {NewX11KeySource, "the X server"},
    {NewPortalKeySource, "the desktop's GlobalShortcuts portal"},
};

constexpr char kDefaultInputDir[] = "/dev/input";

// What the source threads share with the main thread, guarded by g_mutex. Sources are compared
// by address only: a source's calls are made between its Start and the return of its Stop, while
// the main thread still owns it.
struct Shared {
  KeyState keys;
  KeySource* evdev = nullptr;     // the event devices' source while it runs
  KeySource* fallback = nullptr;  // the fallback source that runs, serving or waiting to
  KeySource* serving = nullptr;   // the source whose keys count; null while none delivers keys
  bool evdev_ready = false;       // the event devices deliver keys (or will once switched to)
  bool fallback_lost = false;     // the fallback said it cannot deliver keys
};

// The sources the main thread owns, and where it is in the fallback table.
struct Sources {
  bool running = false;
  std::unique_ptr<EvdevKeySource> evdev;
  std::unique_ptr<KeySource> fallback;
  const char* fallback_description = nullptr;
  size_t next_fallback = 0;  // the entry of g_fallback_table to try next
  bool fallback_announced = false;
};

// What source threads touch lives on the heap and is never freed: exit() may run on any thread at
// any moment while a source still reports keys, and the destructors that exit runs would free
// these under it, or stop the sources and so make exit() wait for a join, which hangs when exit()
// is called on a source's thread or by a thread a source waits for. The sources simply end with
// the process. The mutex is trivially destructible, so exit leaves it alone too.
static_assert(std::is_trivially_destructible_v<std::mutex>);

// Guards g_shared; never held while calling out of the monitor, nor while a source stops.
std::mutex g_mutex;
Shared& g_shared = *new Shared;
// Main-thread state.
Sources& g_sources = *new Sources;
std::vector<FallbackSource>& g_fallback_table = *new std::vector<FallbackSource>(kFallbackSources);
gchar* g_input_dir = nullptr;  // owned; null for kDefaultInputDir

// Set while no source runs, so the source threads read it without a lock.
SetEnabledFn g_ptt_set_enabled = nullptr;
std::atomic<bool> g_ptt_armed{false};
std::atomic<bool> g_ptt_cue{true};

// Queued on the main loop by a source that became able or unable to deliver keys.
void Reconsider();

// Receives what the running sources report, on their threads. At most one thread acts on edges
// at a time: the serving source's, or the main thread while none serves.
class MonitorSink final : public KeySink {
 public:
  void OnKey(KeySource& source, int code, bool down) override {
    std::optional<KeyEdge> edge;
    {
      std::lock_guard lock(g_mutex);
      if (&source != g_shared.serving) return;
      edge = g_shared.keys.Key(code, down);
    }
    if (edge) ActOnEdge(*edge);
  }

  void OnAvailable(KeySource& source, bool available) override {
    std::vector<KeyEdge> releases;
    {
      std::lock_guard lock(g_mutex);
      if (&source == g_shared.evdev) {
        // Taking over from a fallback waits for the main loop, which stops the fallback first.
        if (!available || g_shared.evdev_ready) return;
        g_shared.evdev_ready = true;
      } else if (&source == g_shared.fallback && available) {
        if (g_shared.serving != nullptr || g_shared.evdev_ready || g_shared.fallback_lost) return;
        g_shared.serving = &source;
      } else if (&source == g_shared.fallback) {
        g_shared.fallback_lost = true;
        releases = StopServingLocked(source);
      } else {
        return;
      }
    }
    // The keys the lost source held are let go here and now, so the gate closes without waiting
    // for the main loop; the next source is chosen there.
    for (const KeyEdge& release : releases) ActOnEdge(release);
    edge_dispatch::RunOnMain(Reconsider);
  }

  // The fallback stays the one that runs across the wait: only its keys are let go, here and now.
  void OnWaiting(KeySource& source) override {
    std::vector<KeyEdge> releases;
    {
      std::lock_guard lock(g_mutex);
      if (&source != g_shared.fallback) return;
      releases = StopServingLocked(source);
    }
    for (const KeyEdge& release : releases) ActOnEdge(release);
  }

 private:
  // Under g_mutex. `source` serves no more, if it did: the keys it held are returned, for the
  // caller to let go of once the lock is released.
  static std::vector<KeyEdge> StopServingLocked(KeySource& source) {
    if (g_shared.serving != &source) return {};
    g_shared.serving = nullptr;
    return g_shared.keys.ReleaseAll();
  }
};
static_assert(std::is_trivially_destructible_v<MonitorSink>);
MonitorSink g_sink;

std::string InputDir() { return g_input_dir != nullptr ? g_input_dir : kDefaultInputDir; }

Bindings CopyBindings() {
  std::lock_guard lock(g_mutex);
  return g_shared.keys.bindings();
}

// Main thread, while no source serves.
void ReleaseHeldKeys() {
  std::vector<KeyEdge> releases;
  {
    std::lock_guard lock(g_mutex);
    releases = g_shared.keys.ReleaseAll();
  }
  for (const KeyEdge& release : releases) ActOnEdge(release);
}

// Stops `source`, whose keys no longer count from now on; `shared` is where g_shared points at it.
// The keys it held stay held for the caller to let go of.
void StopSource(KeySource& source, KeySource*& shared) {
  {
    std::lock_guard lock(g_mutex);
    if (g_shared.serving == &source) g_shared.serving = nullptr;
  }
  source.Stop();
  std::lock_guard lock(g_mutex);
  shared = nullptr;
}

void StopFallback() {
  if (!g_sources.fallback) return;
  StopSource(*g_sources.fallback, g_shared.fallback);
  {
    std::lock_guard lock(g_mutex);
    g_shared.fallback_lost = false;
  }
  g_sources.fallback.reset();
  g_sources.fallback_description = nullptr;
  g_sources.fallback_announced = false;
}

// Says once which fallback serves, so that a user who wonders why mouse buttons cannot be bound
// finds out why.
void AnnounceServingFallback() {
  if (g_sources.fallback_announced || !g_sources.fallback) return;
  {
    std::lock_guard lock(g_mutex);
    if (g_shared.serving != g_sources.fallback.get()) return;
  }
  g_sources.fallback_announced = true;
  g_message("ptt_hook: keys from %s: no readable input device", g_sources.fallback_description);
}

// Starts the fallback sources in turn, from the next one not tried yet, until one delivers keys
// or waits to. When none does, the user hears why no key works.
void StartNextFallback() {
  const Bindings bindings = CopyBindings();
  while (g_sources.next_fallback < g_fallback_table.size()) {
    const FallbackSource& entry = g_fallback_table[g_sources.next_fallback++];
    std::unique_ptr<KeySource> source = entry.make();
    if (!source) continue;
    {
      std::lock_guard lock(g_mutex);
      g_shared.fallback = source.get();
      g_shared.fallback_lost = false;
    }
    const KeySource::StartResult result = source->Start(bindings, g_sink);
    if (result == KeySource::StartResult::kFailed) {
      std::lock_guard lock(g_mutex);
      g_shared.fallback = nullptr;
      continue;
    }
    if (result == KeySource::StartResult::kAvailable) {
      std::lock_guard lock(g_mutex);
      if (g_shared.serving == nullptr && !g_shared.evdev_ready && !g_shared.fallback_lost)
        g_shared.serving = source.get();
    }
    g_sources.fallback = std::move(source);
    g_sources.fallback_description = entry.description;
    AnnounceServingFallback();
    return;
  }
  if (g_sources.evdev) g_sources.evdev->WarnWhileUnreadable();
}

// A readable device appeared while another source served or none did: the event devices serve
// again, after the other source has been stopped and its keys let go.
void ReturnToEvdev() {
  StopFallback();
  ReleaseHeldKeys();
  {
    std::lock_guard lock(g_mutex);
    g_shared.serving = g_sources.evdev.get();
  }
  g_message("ptt_hook: keys from input devices: a readable device appeared");
}

// The last source was lost and none is left to try, so no key can reach the monitor any more: it
// stops as when none could start, so that the next "register" tries every source again. The keys
// the lost source held were let go already; their releases reach the Dart side before the way to
// the main loop closes.
void StopWithNoSourceLeft() {
  g_sources.running = false;
  g_warning("ptt_hook: no key source left: global keys are off until the next register");
  edge_dispatch::Stop();
  edge_dispatch::DeliverPendingEdges();
}

// Main thread. Brings the sources in line with what they reported.
void Reconsider() {
  if (!g_sources.running) return;
  bool evdev_serves_next;
  bool fallback_lost;
  {
    std::lock_guard lock(g_mutex);
    evdev_serves_next = g_shared.evdev_ready && g_shared.serving != g_shared.evdev;
    fallback_lost = g_shared.fallback_lost;
  }
  if (evdev_serves_next) {
    ReturnToEvdev();
  } else if (g_sources.fallback && fallback_lost) {
    StopFallback();
    ReleaseHeldKeys();
    StartNextFallback();
    // The event devices, while they run, still wait for a readable keyboard.
    if (!g_sources.evdev && !g_sources.fallback) StopWithNoSourceLeft();
  } else {
    AnnounceServingFallback();
  }
}

// The fallback that runs and waits to deliver keys, when no source serves; g_mutex held.
KeySource* WaitingFallbackLocked() {
  if (g_shared.serving != nullptr || g_shared.evdev_ready || g_shared.fallback_lost) return nullptr;
  return g_shared.fallback;
}

}  // namespace

bool Start() {
  const Bindings bindings = CopyBindings();
  g_sources.running = true;
  g_sources.next_fallback = 0;
  g_sources.evdev = NewEvdevKeySource(InputDir());
  {
    std::lock_guard lock(g_mutex);
    g_shared.evdev = g_sources.evdev.get();
    g_shared.evdev_ready = false;
  }
  const KeySource::StartResult result = g_sources.evdev->Start(bindings, g_sink);
  bool evdev_serves = false;
  {
    std::lock_guard lock(g_mutex);
    if (result == KeySource::StartResult::kAvailable) {
      g_shared.evdev_ready = true;
      g_shared.serving = g_shared.evdev;
      evdev_serves = true;
    } else if (result == KeySource::StartResult::kFailed) {
      g_shared.evdev = nullptr;
    }
  }
  if (result == KeySource::StartResult::kFailed) g_sources.evdev.reset();
  if (!evdev_serves) StartNextFallback();
  g_sources.running = g_sources.evdev || g_sources.fallback;
  return g_sources.running;
}

void SetGate(SetEnabledFn set_enabled) { g_ptt_set_enabled = set_enabled; }

bool HasGate() { return g_ptt_set_enabled != nullptr; }

void CloseGate() {
  if (g_ptt_set_enabled != nullptr) g_ptt_set_enabled(false);
}

void SetCues(bool armed, bool cue) {
  g_ptt_armed = armed;
  g_ptt_cue = cue;
}

void Bind(int code, std::string action) {
  Bindings bindings;
  {
    std::lock_guard lock(g_mutex);
    g_shared.keys.Bind(code, std::move(action));
    bindings = g_shared.keys.bindings();
  }
  if (g_sources.evdev) g_sources.evdev->UpdateBindings(bindings);
  if (g_sources.fallback) g_sources.fallback->UpdateBindings(bindings);
}

bool Running() { return g_sources.running; }

std::vector<KeyEdge> Stop() {
  StopFallback();
  if (g_sources.evdev) {
    StopSource(*g_sources.evdev, g_shared.evdev);
    std::lock_guard lock(g_mutex);
    g_shared.evdev_ready = false;
  }
  g_sources.evdev.reset();
  g_sources.running = false;
  std::lock_guard lock(g_mutex);
  return g_shared.keys.ReleaseAll();
}

void ClearBindings() {
  std::lock_guard lock(g_mutex);
  g_shared.keys.ClearBindings();
}

// The gate comes first and without a lock: push-to-talk must not wait for the cue player or the
// main loop. On the serving source's thread, or on the main thread while none serves.
void ActOnEdge(const KeyEdge& edge) {
  if (edge.action == kActionPushToTalk) {
    if (g_ptt_set_enabled != nullptr) g_ptt_set_enabled(edge.down);
    if (g_ptt_armed.load() && g_ptt_cue.load()) ptt_sound::Play(edge.down);
  }
  edge_dispatch::QueueEdge(edge.action, edge.down);
}

const char* SourceName() {
  std::lock_guard lock(g_mutex);
  return g_shared.serving != nullptr ? g_shared.serving->Name() : "none";
}

const char* WaitingSourceName() {
  std::lock_guard lock(g_mutex);
  KeySource* waiting = WaitingFallbackLocked();
  return waiting != nullptr ? waiting->Name() : nullptr;
}

Triggers CurrentTriggers() {
  KeySource* source;
  {
    std::lock_guard lock(g_mutex);
    source = g_shared.serving != nullptr ? g_shared.serving : WaitingFallbackLocked();
  }
  // The main thread owns the sources, so this one outlives the call.
  return source != nullptr ? source->CurrentTriggers() : Triggers{};
}

}  // namespace ptt_hook::key_monitor

namespace ptt_hook {

void SetInputDirForTesting(const char* dir) {
  g_return_if_fail(!key_monitor::Running());
  g_free(key_monitor::g_input_dir);
  key_monitor::g_input_dir = g_strdup(dir);
}

void SetFallbackSourcesForTesting(const std::vector<key_monitor::FallbackSource>* sources) {
  g_return_if_fail(!key_monitor::Running());
  key_monitor::g_fallback_table =
      sources != nullptr ? *sources
                         : std::vector<key_monitor::FallbackSource>(key_monitor::kFallbackSources);
}

}  // namespace ptt_hook
