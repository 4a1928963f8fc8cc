// Keys of the demo Dart side: names and USB HID usage codes on the Keyboard/Keypad page (7), the
// codes that "register" on "corvel/ptt_hook" takes.
#ifndef PLATFORM_FLUTTER_DART_SIDE_DEMO_KEYS_H_
#define PLATFORM_FLUTTER_DART_SIDE_DEMO_KEYS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvel_demo {

struct Key {
  uint32_t code;     // Page 7 in bits 16-23, the usage id in bits 0-7: 0x0700E4 is Right Ctrl.
  std::string name;  // "Right Ctrl", or the code in hex for a key without a name here.
};

// A key by name ("Right Ctrl", "right-ctrl", "F9", "a"; letter case, spaces, '-' and '_' do not
// matter) or by code: a page-7 usage in decimal or 0x hex, either extended (0x0700E4) or with the
// page in bits 8-15 (0x07E4), or a bare usage id below 0x100 (0xE4). Nullopt for anything else.
std::optional<Key> ParseKey(std::string_view text);

// Where the keys come from, for people, out of the answer of "getKeySource": its "source" ("evdev",
// "x11", "portal", "none") and its "triggers" (action -> the desktop's description of the key that
// triggers it), which the desktop may have chosen other than the keys bound.
std::string DescribeKeySource(const std::string& source,
                              const std::map<std::string, std::string>& triggers);

}  // namespace corvel_demo

#endif  // PLATFORM_FLUTTER_DART_SIDE_DEMO_KEYS_H_
