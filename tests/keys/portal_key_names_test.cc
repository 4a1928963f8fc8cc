// The portal's names of keys, checked against the keymap a desktop starts with.
#include "portal_key_names.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon.h>

#include <optional>
#include <string>

namespace {

// The names are checked against the keymap a desktop starts with (evdev rules, pc105, US layout,
// Num Lock on): the trigger the desktop is asked for is the key symbol that key produces there.
TEST(PortalTriggerForKeyTest, NamesTheKeySymbolOfTheDefaultKeymap) {
  struct Case {
    int code;
    std::optional<std::string> trigger;
  };
  const Case cases[] = {
      {.code = KEY_F9, .trigger = "F9"},
      {.code = KEY_A, .trigger = "a"},
      {.code = KEY_1, .trigger = "1"},
      {.code = KEY_SPACE, .trigger = "space"},
      {.code = KEY_RIGHTCTRL, .trigger = "Control_R"},  // a lone modifier: its own symbol
      {.code = KEY_LEFTMETA, .trigger = "Super_L"},
      {.code = KEY_KP1, .trigger = "KP_1"},
      {.code = KEY_PAGEUP, .trigger = "Prior"},
      {.code = KEY_F13, .trigger = "XF86Tools"},   // what the default keymap makes of F13
      {.code = KEY_F19, .trigger = std::nullopt},  // no symbol there: the desktop assigns one
      {.code = BTN_LEFT, .trigger = std::nullopt},
      {.code = 0, .trigger = std::nullopt},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.code);
    EXPECT_EQ(ptt_hook::PortalTriggerForKey(test.code), test.trigger);
  }

  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  ASSERT_NE(context, nullptr);
  const xkb_rule_names names = {
      .rules = "evdev", .model = "pc105", .layout = "us", .variant = "", .options = ""};
  xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  ASSERT_NE(keymap, nullptr);
  xkb_state* state = xkb_state_new(keymap);
  const xkb_mod_mask_t num_lock = 1u << xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_NUM);
  xkb_state_update_mask(state, 0, 0, num_lock, 0, 0, 0);
  int named = 0;
  for (int code = 1; code < KEY_MAX; ++code) {
    std::optional<std::string> trigger = ptt_hook::PortalTriggerForKey(code);
    if (!trigger) continue;
    ++named;
    SCOPED_TRACE(*trigger);
    // Linux key codes are X key codes minus 8 in the evdev keymap.
    const xkb_keysym_t symbol = xkb_state_key_get_one_sym(state, code + 8);
    char name[64] = {};
    xkb_keysym_get_name(symbol, name, sizeof name);
    EXPECT_EQ(*trigger, name) << "key code " << code;
    EXPECT_EQ(xkb_keysym_from_name(trigger->c_str(), XKB_KEYSYM_NO_FLAGS), symbol);
  }
  EXPECT_GT(named, 100);
  xkb_state_unref(state);
  xkb_keymap_unref(keymap);
  xkb_context_unref(context);
}

}  // namespace
