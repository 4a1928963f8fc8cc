#include "edge_dispatch.h"

#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "poll_thread.h"
#include "ptt_actions.h"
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

using Task = void (*)();

constexpr int kDispatchPriority = G_PRIORITY_HIGH;  // ahead of default-priority work
constexpr guint kPumpIntervalMs = 8;
constexpr double kPumpStarvedMs = 50.0;

// What source threads hand over lives on the heap and is never freed: exit() may run while a
// source thread queues an edge, and the destructors that exit runs would free it under that
// thread. The mutex is trivially destructible, so exit leaves it alone.
static_assert(std::is_trivially_destructible_v<std::mutex>);
std::mutex g_pending_mutex;
// Edges on their way to the main loop, oldest first; under g_pending_mutex.
std::deque<KeyDispatch>& g_pending_edges = *new std::deque<KeyDispatch>;
// Tasks waiting for the main loop; under g_pending_mutex.
std::vector<Task>& g_pending_tasks = *new std::vector<Task>;

// Set by Init and Start before any source thread starts and cleared by Stop and Shutdown after
// the last has been joined, so those threads read them without a lock. A source thread only writes
// to the wake-up eventfd: nothing of GLib runs there, and what it hands over passes under
// g_pending_mutex.
GMainContext* g_main_ctx = nullptr;  // owned
FlMethodChannel* g_channel = nullptr;
int g_wake_fd = -1;  // readable while edges or tasks wait for the main loop

// Main-thread state.
GSource* g_wake_source = nullptr;  // owned; watches g_wake_fd on g_main_ctx
GSource* g_pump_source = nullptr;  // owned
gint64 g_last_pump_us = 0;

const char* MethodForAction(const std::string& action) {
  if (action == kActionMute) return "muteEvent";
  if (action == kActionDeafen) return "deafenEvent";
  return "keyEvent";
}

// Main thread. Hands one edge to the Dart side; after Shutdown (no channel) it is only logged.
void DeliverEdge(const KeyDispatch& dispatch) {
  if (ptt_debug::Enabled()) {
    g_message("ptt_hook: %s %s dispatch hop %.1f ms", dispatch.action.c_str(),
              dispatch.down ? "down" : "up",
              static_cast<double>(g_get_monotonic_time() - dispatch.posted_us) / 1000.0);
  }
  if (g_channel == nullptr) return;
  g_autoptr(FlValue) args = fl_value_new_map();
  fl_value_set_string_take(args, "down", fl_value_new_bool(dispatch.down));
  fl_method_channel_invoke_method(g_channel, MethodForAction(dispatch.action), args, nullptr,
                                  nullptr, nullptr);
}

void RunPendingTasks() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(g_pending_mutex);
    tasks.swap(g_pending_tasks);
  }
  for (Task task : tasks) task();
}

// Called on g_main_ctx when a source thread woke it: every edge queued so far is delivered, then
// the tasks run.
gboolean DispatchOnMain(gint fd, GIOCondition, gpointer) {
  uint64_t count;
  // Reset before delivering, so that whatever is queued from now on wakes the context again.
  (void)!read(fd, &count, sizeof count);
  DeliverPendingEdges();
  RunPendingTasks();
  return G_SOURCE_CONTINUE;
}

// Called every 8 ms on g_main_ctx while the monitor runs; in debug mode it reports the gaps that
// show a parked main loop.
gboolean PumpTick(gpointer) {
  if (!ptt_debug::Enabled()) return G_SOURCE_CONTINUE;
  const gint64 now_us = g_get_monotonic_time();
  if (g_last_pump_us != 0) {
    const double gap_ms = static_cast<double>(now_us - g_last_pump_us) / 1000.0;
    if (gap_ms > kPumpStarvedMs)
      g_message("ptt_hook: pump starved %.0f ms (main loop parked)", gap_ms);
  }
  g_last_pump_us = now_us;
  return G_SOURCE_CONTINUE;
}

void StartPump() {
  g_last_pump_us = 0;
  g_pump_source = g_timeout_source_new(kPumpIntervalMs);
  g_source_set_priority(g_pump_source, G_PRIORITY_DEFAULT);
  g_source_set_callback(g_pump_source, PumpTick, nullptr, nullptr);
  g_source_attach(g_pump_source, g_main_ctx);
}

}  // namespace

void Init(FlMethodChannel* channel) {
  g_main_ctx = g_main_context_ref_thread_default();
  g_channel = channel;
  if (ptt_debug::Enabled()) {
    g_message("ptt_hook: g_main_ctx %s g_main_context_default()",
              g_main_ctx == g_main_context_default() ? "==" : "!=");
  }
}

void Shutdown() {
  Stop();
  g_channel = nullptr;
  DeliverPendingEdges();
  g_clear_pointer(&g_main_ctx, g_main_context_unref);
}

bool Start() {
  g_wake_fd = OpenWakeFd();
  if (g_wake_fd < 0) {
    const int error = errno;
    g_warning("ptt_hook: eventfd failed: %s", g_strerror(error));
    return false;
  }
  g_wake_source = g_unix_fd_source_new(g_wake_fd, G_IO_IN);
  g_source_set_priority(g_wake_source, kDispatchPriority);
  g_source_set_callback(g_wake_source, G_SOURCE_FUNC(DispatchOnMain), nullptr, nullptr);
  g_source_attach(g_wake_source, g_main_ctx);
  StartPump();
  return true;
}

void Stop() {
  if (g_pump_source != nullptr) {
    g_source_destroy(g_pump_source);
    g_clear_pointer(&g_pump_source, g_source_unref);
  }
  if (g_wake_source != nullptr) {
    g_source_destroy(g_wake_source);
    g_clear_pointer(&g_wake_source, g_source_unref);
  }
  if (g_wake_fd >= 0) {
    close(g_wake_fd);
    g_wake_fd = -1;
  }
  std::lock_guard lock(g_pending_mutex);
  g_pending_tasks.clear();
}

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

void QueueEdge(std::string action, bool down) {
  {
    std::lock_guard lock(g_pending_mutex);
    g_pending_edges.push_back({std::move(action), down, g_get_monotonic_time()});
  }
  Wake(g_wake_fd);
}

void RunOnMain(Task task) {
  {
    std::lock_guard lock(g_pending_mutex);
    if (std::find(g_pending_tasks.begin(), g_pending_tasks.end(), task) != g_pending_tasks.end())
      return;
    g_pending_tasks.push_back(task);
  }
  Wake(g_wake_fd);
}

}  // namespace ptt_hook::edge_dispatch
