// The key a desktop's trigger description names, for tests that press the key the desktop bound.
#ifndef TESTS_SUPPORT_TRIGGER_KEYS_H_
#define TESTS_SUPPORT_TRIGGER_KEYS_H_

#include <linux/input-event-codes.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace corvel_test {

// The Linux key code of the function key a trigger description names: KDE's "F11", GNOME's
// "Press F11"; none for any other description.
inline std::optional<int> FunctionKeyOfTrigger(std::string description) {
  if (description.rfind("Press ", 0) == 0) description.erase(0, 6);
  if (description.size() < 2 || description[0] != 'F') return std::nullopt;
  const int number = atoi(description.c_str() + 1);
  if (number >= 1 && number <= 10) return KEY_F1 + number - 1;
  if (number == 11 || number == 12) return KEY_F11 + number - 11;
  return std::nullopt;
}

}  // namespace corvel_test

#endif  // TESTS_SUPPORT_TRIGGER_KEYS_H_
