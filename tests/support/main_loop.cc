#include "main_loop.h"

#include <glib.h>

namespace corvel_test {

bool RunUntil(const std::function<bool()>& done, unsigned timeout_ms) {
  bool timed_out = false;
  const guint timeout = g_timeout_add(
      timeout_ms,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out);
  // Conditions on outside state (an X window's map state, a file another process writes) change
  // without waking the loop, so it wakes at least every few milliseconds to look again.
  const guint tick = g_timeout_add(
      5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && !timed_out) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  if (!timed_out) g_source_remove(timeout);
  return done();
}

}  // namespace corvel_test
