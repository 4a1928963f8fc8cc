// The host's debug switch, shared by the cue player and the key module: CORVEL_PTT_DEBUG turns on
// their message-level debug lines.
#ifndef RUNNER_CUES_PTT_DEBUG_H_
#define RUNNER_CUES_PTT_DEBUG_H_

#include <glib.h>

namespace ptt_debug {

// CORVEL_PTT_DEBUG set to any value, the empty one included. Read at every use so that the switch
// can be flipped on a running program. Any thread.
inline bool Enabled() { return g_getenv("CORVEL_PTT_DEBUG") != nullptr; }

}  // namespace ptt_debug

#endif  // RUNNER_CUES_PTT_DEBUG_H_
