// Keys from the X server: XInput 2 raw key events, which reach us whatever window has the focus
// and whatever other client grabs the keyboard, on a connection and a thread of the source's own.
#ifndef RUNNER_KEYS_X11_KEY_SOURCE_H_
#define RUNNER_KEYS_X11_KEY_SOURCE_H_

#include <memory>

#include "key_source.h"

namespace ptt_hook {

// A source named "x11". Its Start fails unless $DISPLAY is a real X11 session (not XWayland,
// whose raw events only flow while one of its own windows has the focus), the server speaks
// XInput 2.1 or later and numbers its keys as the evdev keycodes do (X keycode = Linux key
// code + 8). It reports the presses of bound keys and the release of every key it reported down;
// Linux key codes above 247 have no X keycode and never arrive.
std::unique_ptr<KeySource> NewX11KeySource();

}  // namespace ptt_hook

#endif  // RUNNER_KEYS_X11_KEY_SOURCE_H_
