/*
 * Turns key names and numeric HID usage codes into Key values, whose code carries keyboard page 7
 * in bits 16-23, and builds the readable key-source line. ParseKey tries a name first through
 * UsageNamed, and only then a number through UsageCoded. KeyOf joins the page and the usage and
 * picks a name. NameOf computes letters, digits, function keys and keypad digits by offset, and
 * looks up the other keys in kNamedUsages.
 */
#include "demo_keys.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <utility>

namespace corvel_demo {

namespace {

constexpr uint32_t kKeyboardPage = 7;

struct NamedUsage {
  uint8_t usage;
  const char* name;
};

// Keys with a name of their own; letters, digits and function keys are added by NameOf.
constexpr NamedUsage kNamedUsages[] = {
    {0x28, "Enter"},        {0x29, "Escape"},        {0x2A, "Backspace"},
    {0x2B, "Tab"},          {0x2C, "Space"},         {0x2D, "Minus"},
    {0x2E, "Equal"},        {0x2F, "Left Bracket"},  {0x30, "Right Bracket"},
    {0x31, "Backslash"},    {0x33, "Semicolon"},     {0x34, "Apostrophe"},
    {0x35, "Grave"},        {0x36, "Comma"},         {0x37, "Period"},
    {0x38, "Slash"},        {0x39, "Caps Lock"},     {0x46, "Print Screen"},
    {0x47, "Scroll Lock"},  {0x48, "Pause"},         {0x49, "Insert"},
    {0x4A, "Home"},         {0x4B, "Page Up"},       {0x4C, "Delete"},
    {0x4D, "End"},          {0x4E, "Page Down"},     {0x4F, "Right"},
    {0x50, "Left"},         {0x51, "Down"},          {0x52, "Up"},
    {0x53, "Num Lock"},     {0x54, "Keypad Slash"},  {0x55, "Keypad Star"},
    {0x56, "Keypad Minus"}, {0x57, "Keypad Plus"},   {0x58, "Keypad Enter"},
    {0x62, "Keypad 0"},     {0x63, "Keypad Period"}, {0x65, "Menu"},
    {0xE0, "Left Ctrl"},    {0xE1, "Left Shift"},    {0xE2, "Left Alt"},
    {0xE3, "Left Super"},   {0xE4, "Right Ctrl"},    {0xE5, "Right Shift"},
    {0xE6, "Right Alt"},    {0xE7, "Right Super"},
};

// Other spellings, already folded (see Fold).
constexpr std::pair<const char*, uint8_t> kAliases[] = {
    {"esc", 0x29},          {"return", 0x28}, {"leftcontrol", 0xE0},
    {"rightcontrol", 0xE4}, {"ctrl", 0xE0},   {"control", 0xE0},
};

// The name of a usage id on page 7, or "" when it has none here.
std::string NameOf(uint32_t usage) {
  if (usage >= 0x04 && usage <= 0x1D) return std::string(1, static_cast<char>('A' + usage - 0x04));
  // Digits 1 to 9 run from 0x1E to 0x26, and 0 comes after them at 0x27, so 0x22 gives "5".
  if (usage >= 0x1E && usage <= 0x26) return std::string(1, static_cast<char>('1' + usage - 0x1E));
  if (usage == 0x27) return "0";
  // F1-F12 and F13-F24 sit in two runs: 0x3E gives F5, and 0x6A gives 0x6A - 0x68 + 13 = F15.
  if (usage >= 0x3A && usage <= 0x45) return "F" + std::to_string(usage - 0x3A + 1);
  if (usage >= 0x68 && usage <= 0x73) return "F" + std::to_string(usage - 0x68 + 13);
  if (usage >= 0x59 && usage <= 0x61) return "Keypad " + std::to_string(usage - 0x59 + 1);
  for (const NamedUsage& named : kNamedUsages) {
    if (named.usage == usage) return named.name;
  }
  return {};
}

// Lower case without spaces, '-' and '_': "Right Ctrl", "right-ctrl" and "RIGHT_CTRL" agree.
std::string Fold(std::string_view text) {
  std::string folded;
  for (char c : text) {
    if (c == ' ' || c == '-' || c == '_') continue;
    // The cast to unsigned char keeps bytes above 0x7F from reaching tolower as negative values.
    folded.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return folded;
}

Key KeyOf(uint32_t usage) {
  // Example: usage 0xE4 gives 0x070000 | 0xE4 = 0x0700E4.
  const uint32_t code = (kKeyboardPage << 16) | usage;
  std::string name = NameOf(usage);
  if (name.empty()) {
    // A usage without a name is shown as its full code, so usage 0x32 becomes "0x070032"; 16 bytes
    // hold the eight characters and the terminator.
    char hex[16];
    snprintf(hex, sizeof hex, "0x%06X", code);
    name = hex;
  }
  return Key{code, name};
}

std::optional<uint32_t> UsageNamed(std::string_view text) {
  const std::string folded = Fold(text);
  if (folded.empty()) return std::nullopt;
  // Names are tried before aliases and from the lowest usage up. A single digit such as "5" is
  // therefore the key 5 (0x22), not usage 5, while "10" matches no name and is parsed as usage 10
  // by UsageCoded.
  for (uint32_t usage = 1; usage <= 0xFF; ++usage) {
    const std::string name = NameOf(usage);
    if (!name.empty() && Fold(name) == folded) return usage;
  }
  for (const auto& [alias, usage] : kAliases) {
    if (folded == alias) return usage;
  }
  return std::nullopt;
}

std::optional<uint32_t> UsageCoded(std::string_view text) {
  int base = 10;
  // The size check leaves a bare "0x" to the decimal parse, which stops at the 'x' and fails.
  // from_chars takes no prefix itself, so the prefix is stripped here.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // A sign, a space, a trailing character or a value beyond 32 bits makes from_chars fail or stop
  // early, and the text is refused.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  uint32_t usage = value;
  // Numbers above 0xFF must carry page 7 either in bits 16-23 (0x0700E4 >> 16 == 7) or in bits
  // 8-15 (0x07E4 >> 8 == 7); the low byte is the usage.
  if (value > 0xFF) {
    const bool extended = (value >> 16) == kKeyboardPage;
    const bool short_form = (value >> 8) == kKeyboardPage;
    if (!extended && !short_form) return std::nullopt;
    usage = value & 0xFF;
  }
  // Usage 0 names no key, so "0x0700" and "0x070000" are refused.
  if (usage == 0) return std::nullopt;
  return usage;
}

// What each source is called on the screen, and what it cannot do.
constexpr std::pair<const char*, const char*> kSourceTexts[] = {
    {"evdev", "the input devices (/dev/input)"},
    {"x11", "the X server (keys only, no mouse buttons)"},
    {"portal", "the desktop's shortcuts portal (the desktop chooses the keys)"},
    {"none", "nowhere: no readable input device and no other source"},
};

constexpr std::pair<const char*, const char*> kActionLabels[] = {
    {"ptt", "push-to-talk"},
    {"mute", "mute"},
    {"deafen", "deafen"},
};

}  // namespace

// A source not in kSourceTexts is shown by its raw name. Triggers follow kActionLabels order, and
// unlabelled actions are dropped: source "x11" with {"mute":"F9","ptt":"Ctrl"} gives "the X server
// (keys only, no mouse buttons); triggers: push-to-talk Ctrl, mute F9".
std::string DescribeKeySource(const std::string& source,
                              const std::map<std::string, std::string>& triggers) {
  std::string text = source;
  for (const auto& [name, description] : kSourceTexts) {
    if (source == name) text = description;
  }
  std::string listed;
  for (const auto& [action, label] : kActionLabels) {
    const auto trigger = triggers.find(action);
    if (trigger == triggers.end()) continue;
    listed += (listed.empty() ? "" : ", ") + std::string(label) + " " + trigger->second;
  }
  return listed.empty() ? text : text + "; triggers: " + listed;
}

std::optional<Key> ParseKey(std::string_view text) {
  std::optional<uint32_t> usage = UsageNamed(text);
  if (!usage) usage = UsageCoded(text);
  if (!usage) return std::nullopt;
  return KeyOf(*usage);
}

}  // namespace corvel_demo
