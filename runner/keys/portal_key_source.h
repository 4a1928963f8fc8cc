// Keys from the desktop's GlobalShortcuts portal, for Wayland sessions and wherever neither the
// input devices nor the X server can be read.
//
// The source asks the desktop, through the portal on the session bus, for one shortcut per bound
// action ("ptt", "mute", "deafen"), with the bound key as the preferred trigger. The desktop may
// let the user confirm or choose another trigger; CurrentTriggers() tells what it chose. A press of
// the shortcut is reported as a press of the key bound to its action, its release as the release.
#ifndef RUNNER_KEYS_PORTAL_KEY_SOURCE_H_
#define RUNNER_KEYS_PORTAL_KEY_SOURCE_H_

#include <memory>

#include "key_source.h"

namespace ptt_hook {

std::unique_ptr<KeySource> NewPortalKeySource();

}  // namespace ptt_hook

#endif  // RUNNER_KEYS_PORTAL_KEY_SOURCE_H_
