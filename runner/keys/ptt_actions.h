// The actions a key can be bound to, by the names the Dart side binds them with.
#ifndef RUNNER_KEYS_PTT_ACTIONS_H_
#define RUNNER_KEYS_PTT_ACTIONS_H_

namespace ptt_hook {

inline constexpr char kActionPushToTalk[] = "ptt";
inline constexpr char kActionMute[] = "mute";
inline constexpr char kActionDeafen[] = "deafen";

}  // namespace ptt_hook

#endif  // RUNNER_KEYS_PTT_ACTIONS_H_
