// Keys of the demo Dart side, as `./x run --ptt KEY` takes them.
#include "demo_keys.h"

#include <gtest/gtest.h>

namespace {

using corvel_demo::DescribeKeySource;
using corvel_demo::ParseKey;

TEST(DemoKeysTest, NamesAndCodesGiveTheKeyboardPageUsage) {
  struct Case {
    const char* text;
    uint32_t code;
    const char* name;
  };
  const Case cases[] = {
      {.text = "Right Ctrl", .code = 0x0700E4, .name = "Right Ctrl"},
      // Letter case, spaces, dashes and underscores do not matter.
      {.text = "right-ctrl", .code = 0x0700E4, .name = "Right Ctrl"},
      {.text = "RIGHT_CTRL", .code = 0x0700E4, .name = "Right Ctrl"},
      {.text = "Right Control", .code = 0x0700E4, .name = "Right Ctrl"},
      {.text = "F9", .code = 0x070042, .name = "F9"},
      {.text = "f10", .code = 0x070043, .name = "F10"},
      {.text = "F13", .code = 0x070068, .name = "F13"},
      {.text = "F24", .code = 0x070073, .name = "F24"},
      {.text = "a", .code = 0x070004, .name = "A"},
      {.text = "Z", .code = 0x07001D, .name = "Z"},
      {.text = "1", .code = 0x07001E, .name = "1"},
      {.text = "0", .code = 0x070027, .name = "0"},
      {.text = "Keypad 5", .code = 0x07005D, .name = "Keypad 5"},
      {.text = "esc", .code = 0x070029, .name = "Escape"},
      {.text = "space", .code = 0x07002C, .name = "Space"},
      // Codes: extended usage, page in bits 8-15, bare usage id, decimal.
      {.text = "0x0700E4", .code = 0x0700E4, .name = "Right Ctrl"},
      {.text = "0x07E4", .code = 0x0700E4, .name = "Right Ctrl"},
      {.text = "0xe4", .code = 0x0700E4, .name = "Right Ctrl"},
      {.text = "458980", .code = 0x0700E4, .name = "Right Ctrl"},
      // A number that is no name is a code: usage 30 is the 1 key.
      {.text = "30", .code = 0x07001E, .name = "1"},
      // A usage without a name here is shown by its code.
      {.text = "0x070099", .code = 0x070099, .name = "0x070099"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto key = ParseKey(c.text);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->code, c.code);
    EXPECT_EQ(key->name, c.name);
  }
}

TEST(DemoKeysTest, AnythingElseIsRefused) {
  for (const char* text : {"", " - ", "No Such Key", "F25", "0x0C00E9", "0x0700", "0x00", "+1",
                           "12a", "0x", "0x1000700E4", "99999999999"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseKey(text));
  }
}

// What "getKeySource" answered, as the demo shows it.
TEST(DemoKeysTest, KeySourceIsDescribedWithTheDesktopsTriggers) {
  struct Case {
    const char* source;
    std::map<std::string, std::string> triggers;
    const char* text;
  };
  const Case cases[] = {
      {.source = "evdev", .triggers = {}, .text = "the input devices (/dev/input)"},
      {.source = "x11", .triggers = {}, .text = "the X server (keys only, no mouse buttons)"},
      // In the order of the actions, not of their names; an unknown action is left out.
      {.source = "portal",
       .triggers = {{"mute", "F10"}, {"ptt", "Right Ctrl"}, {"wave", "W"}},
       .text = "the desktop's shortcuts portal (the desktop chooses the keys); triggers: "
               "push-to-talk Right Ctrl, mute F10"},
      {.source = "none",
       .triggers = {},
       .text = "nowhere: no readable input device and no other source"},
      {.source = "braille", .triggers = {}, .text = "braille"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(DescribeKeySource(c.source, c.triggers), c.text);
  }
}

}  // namespace
