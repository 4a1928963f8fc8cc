// The names the desktop's GlobalShortcuts portal knows keys by, for the triggers the portal
// source proposes.
#ifndef RUNNER_KEYS_PORTAL_KEY_NAMES_H_
#define RUNNER_KEYS_PORTAL_KEY_NAMES_H_

#include <optional>
#include <string>

namespace ptt_hook {

// The bound key in the notation of the portal's preferred triggers (the XDG shortcut notation: a
// key symbol name, "F9", "a", "Control_R"); none for a key that has no name there, whose
// shortcut is then left for the desktop to assign. Any thread.
std::optional<std::string> PortalTriggerForKey(int code);

}  // namespace ptt_hook

#endif  // RUNNER_KEYS_PORTAL_KEY_NAMES_H_
