// Parts of ptt_hook that the host's tests reach directly.
#ifndef RUNNER_PTT_KEYBOARD_HOOK_INTERNAL_H_
#define RUNNER_PTT_KEYBOARD_HOOK_INTERNAL_H_

namespace ptt_hook {

// Makes the key monitor read the event devices of `dir` instead of "/dev/input"; null restores
// "/dev/input". For tests, which fill a folder of their own with stand-in devices. Main thread,
// while no monitor runs.
void SetInputDirForTesting(const char* dir);

}  // namespace ptt_hook

#endif  // RUNNER_PTT_KEYBOARD_HOOK_INTERNAL_H_
