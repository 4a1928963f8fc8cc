// The Dart side names keys by their USB HID usage; the key sources speak Linux key codes.
#ifndef RUNNER_KEYS_HID_USAGE_H_
#define RUNNER_KEYS_HID_USAGE_H_

#include <cstdint>

namespace ptt_hook {

// The Linux key code (KEY_* of <linux/input-event-codes.h>) of a key code from the Dart side, or
// 0 for a key that cannot be bound. Of the key code only the low 32 bits count: a HID usage on
// page 7 (Keyboard/Keypad), with the page in bits 16-23 or in bits 8-15 and the usage in bits 0-7.
int EvdevCodeFromHid(int64_t keycode);

}  // namespace ptt_hook

#endif  // RUNNER_KEYS_HID_USAGE_H_
