// The key monitor's seams, which the host's tests reach directly.
#ifndef RUNNER_KEYS_KEY_MONITOR_INTERNAL_H_
#define RUNNER_KEYS_KEY_MONITOR_INTERNAL_H_

#include <vector>

#include "key_monitor.h"

namespace ptt_hook {

// Makes the key monitor read the event devices of `dir` instead of "/dev/input"; null restores
// "/dev/input". For tests, which fill a folder of their own with stand-in devices. Main thread,
// while no monitor runs.
void SetInputDirForTesting(const char* dir);

// Makes the key monitor turn to `sources` (copied) instead of its own fallback sources when no
// event device can be read; null restores its own. For tests, whose sources are faked below the
// monitor or must not depend on the desktop the tests run on. Main thread, while no monitor runs.
void SetFallbackSourcesForTesting(const std::vector<key_monitor::FallbackSource>* sources);

}  // namespace ptt_hook

#endif  // RUNNER_KEYS_KEY_MONITOR_INTERNAL_H_
