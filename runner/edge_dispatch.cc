#include "edge_dispatch.h"

#include <deque>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "ptt_debug.h"

namespace ptt_hook::edge_dispatch {
namespace {

// One key edge on its way from a key source's thread to the main loop, queued in
// g_pending_edges.
struct KeyDispatch {
  std::string action;
  bool down;
  gint64 posted_us;  // monotonic clock, just before posting
};

constexpr int kDispatchPriority = G_PRIORITY_HIGH;  // ahead of default-priority work
constexpr guint kPumpIntervalMs = 8;
constexpr double kPumpStarvedMs = 50.0;

// The queue lives on the heap and is never freed: exit() may run while a source thread queues an
// edge, and the destructors that exit runs would free it under that thread. The mutex is
// trivially destructible, so exit leaves it alone.
static_assert(std::is_trivially_destructible_v<std::mutex>);
std::mutex g_pending_mutex;
// Edges on their way to the main loop, oldest first.
std::deque<KeyDispatch>& g_pending_edges = *new std::deque<KeyDispatch>;

// Set by Init before any source thread starts and cleared by Shutdown after the last has been
// joined, so those threads read them without a lock.
GMainContext* g_main_ctx = nullptr;  // owned
FlMethodChannel* g_channel = nullptr;

// Main-thread state.
GSource* g_pump_source = nullptr;  // owned
gint64 g_last_pump_us = 0;

const char* MethodForAction(const std::string& action) {
  if (action == "mute") return "muteEvent";
  if (action == "deafen") return "deafenEvent";
  return "keyEvent";
}

// Main thread. Hands one edge to the Dart side; after Shutdown (no channel) it is only logged.
void DeliverEdge(const KeyDispatch& dispatch) {
  if (DebugMode()) {
    g_message("ptt_hook: %s %s dispatch hop %.1f ms", dispatch.action.c_str(),
              dispatch.down ? "down" : "up",
              static_cast<double>(g_get_monotonic_time() - dispatch.posted_us) / 1000.0);
  }
  if (g_channel == nullptr) return;
  FlValue* args = fl_value_new_map();
  fl_value_set_string_take(args, "down", fl_value_new_bool(dispatch.down));
  fl_method_channel_invoke_method(g_channel, MethodForAction(dispatch.action), args, nullptr,
                                  nullptr, nullptr);
  fl_value_unref(args);
}

// Runs on g_main_ctx once per queued edge. An earlier run may have delivered that edge already
// together with its own; then there is nothing left to do.
gboolean DispatchOnMain(gpointer) {
  DeliverPendingEdges();
  return G_SOURCE_REMOVE;
}

// Called every 8 ms on g_main_ctx while the monitor runs.
gboolean PumpTick(gpointer) {
  if (!DebugMode()) return G_SOURCE_CONTINUE;
  const gint64 now_us = g_get_monotonic_time();
  if (g_last_pump_us != 0) {
    const double gap_ms = static_cast<double>(now_us - g_last_pump_us) / 1000.0;
    if (gap_ms > kPumpStarvedMs)
      g_message("ptt_hook: pump starved %.0f ms (main loop parked)", gap_ms);
  }
  g_last_pump_us = now_us;
  return G_SOURCE_CONTINUE;
}

}  // namespace

void Init(FlMethodChannel* channel) {
  g_main_ctx = g_main_context_ref_thread_default();
  g_channel = channel;
  if (DebugMode()) {
    g_message("ptt_hook: g_main_ctx %s g_main_context_default()",
              g_main_ctx == g_main_context_default() ? "==" : "!=");
  }
}

void Shutdown() {
  StopPump();
  g_channel = nullptr;
  DeliverPendingEdges();
  g_clear_pointer(&g_main_ctx, g_main_context_unref);
}

GMainContext* MainContext() { return g_main_ctx; }

void DeliverPendingEdges() {
  for (;;) {
    std::optional<KeyDispatch> dispatch;
    {
      std::lock_guard lock(g_pending_mutex);
      if (g_pending_edges.empty()) return;
      dispatch = std::move(g_pending_edges.front());
      g_pending_edges.pop_front();
    }
    DeliverEdge(*dispatch);
  }
}

// Always an idle source attached to the context, never g_main_context_invoke: that runs the
// callback right here whenever this thread can acquire the context (its default is the main
// one), and the callbacks touch the channel. A null context attaches to GLib's default.
void RunOnMain(GSourceFunc callback) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, kDispatchPriority);
  g_source_set_callback(source, callback, nullptr, nullptr);
  g_source_attach(source, g_main_ctx);
  g_source_unref(source);
}

void QueueEdge(std::string action, bool down) {
  {
    std::lock_guard lock(g_pending_mutex);
    g_pending_edges.push_back({std::move(action), down, g_get_monotonic_time()});
  }
  RunOnMain(DispatchOnMain);
}

void StartPump() {
  if (g_pump_source != nullptr || g_main_ctx == nullptr) return;
  g_last_pump_us = 0;
  g_pump_source = g_timeout_source_new(kPumpIntervalMs);
  g_source_set_priority(g_pump_source, G_PRIORITY_DEFAULT);
  g_source_set_callback(g_pump_source, PumpTick, nullptr, nullptr);
  g_source_attach(g_pump_source, g_main_ctx);
}

void StopPump() {
  if (g_pump_source == nullptr) return;
  g_source_destroy(g_pump_source);
  g_clear_pointer(&g_pump_source, g_source_unref);
}

}  // namespace ptt_hook::edge_dispatch
