// The module's debug switch, shared by its parts.
#ifndef RUNNER_KEYS_PTT_DEBUG_H_
#define RUNNER_KEYS_PTT_DEBUG_H_

#include <glib.h>

namespace ptt_hook {

// CORVEL_PTT_DEBUG set to any value, the empty one included. Read at every use so that the switch
// can be flipped on a running program. Any thread.
inline bool DebugMode() { return g_getenv("CORVEL_PTT_DEBUG") != nullptr; }

}  // namespace ptt_hook

#endif  // RUNNER_KEYS_PTT_DEBUG_H_
