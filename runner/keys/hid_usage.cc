#include "hid_usage.h"

#include <array>
#include <cstddef>

namespace ptt_hook {
namespace {

// USB HID usage on the Keyboard/Keypad page (7) -> Linux input-event key
// code; 0 marks a key that is not supported.
constexpr std::array<uint8_t, 256> MakeHidToEvdev() {
  constexpr uint8_t kFromUsage0x00[] = {
      0,   0,   0,   0,   30,  48,  46,  32,  18,  33,  34,  35,  23,  36,  37,  38,   // 0x00
      50,  49,  24,  25,  16,  19,  31,  20,  22,  47,  17,  45,  21,  44,  2,   3,    // 0x10
      4,   5,   6,   7,   8,   9,   10,  11,  28,  1,   14,  15,  57,  12,  13,  26,   // 0x20
      27,  43,  43,  39,  40,  41,  51,  52,  53,  58,  59,  60,  61,  62,  63,  64,   // 0x30
      65,  66,  67,  68,  87,  88,  99,  70,  119, 110, 102, 104, 111, 107, 109, 106,  // 0x40
      105, 108, 103, 69,  98,  55,  74,  78,  96,  79,  80,  81,  75,  76,  77,  71,   // 0x50
      72,  73,  82,  83,  86,  127, 116, 117, 183, 184, 185, 186, 187, 188, 189, 190,  // 0x60
      191, 192, 193, 194, 134, 138, 130, 132, 128, 129, 131, 137, 133, 135, 136, 113,  // 0x70
      115, 114, 0,   0,   0,   121, 0,   89,  93,  124, 92,  94,  95,  0,   0,   0,    // 0x80
      122, 123, 90,  91,  85,                                                          // 0x90
  };
  // The eight modifiers: left control, shift, alt, GUI, then the right ones.
  constexpr uint8_t kFromUsage0xE0[] = {29, 42, 56, 125, 97, 54, 100, 126};
  static_assert(std::size(kFromUsage0x00) == 0x95);
  std::array<uint8_t, 256> table{};
  for (size_t i = 0; i < std::size(kFromUsage0x00); ++i) table[i] = kFromUsage0x00[i];
  for (size_t i = 0; i < std::size(kFromUsage0xE0); ++i) table[0xE0 + i] = kFromUsage0xE0[i];
  return table;
}
constexpr std::array<uint8_t, 256> kHidToEvdev = MakeHidToEvdev();

}  // namespace

int EvdevCodeFromHid(int64_t keycode) {
  const uint32_t v = static_cast<uint32_t>(keycode);
  const bool keyboard_page = ((v >> 16) & 0xFF) == 7 || ((v >> 8) & 0xFF) == 7;
  return keyboard_page ? kHidToEvdev[v & 0xFF] : 0;
}

}  // namespace ptt_hook
