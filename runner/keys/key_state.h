// The bindings and the held keys: which key edges count, whatever source reported them.
#ifndef RUNNER_KEYS_KEY_STATE_H_
#define RUNNER_KEYS_KEY_STATE_H_

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "key_source.h"

namespace ptt_hook {

// An edge of a bound key: the action to press or let go of.
struct KeyEdge {
  std::string action;
  bool down;

  bool operator==(const KeyEdge&) const = default;
};

// The rules every source's keys follow. There is one state per key code, whichever device or
// source reported it: a second press of a held key is no edge, and the first release ends the
// hold. A release is an edge only for a held key, and it lets go of the action the key was
// pressed under, so a key bound again while held closes what its press opened: one release per
// press. Not thread-safe; the key monitor guards it.
class KeyState {
 public:
  // Binds `code` to `action`, replacing its action for the presses to come.
  void Bind(int code, std::string action);
  // Forgets every binding; held keys stay held until let go.
  void ClearBindings();
  const Bindings& bindings() const { return bindings_; }

  // `code` went down or up. Returns the edge it makes, if any.
  std::optional<KeyEdge> Key(int code, bool down);

  // Lets go of every held key, as when the keys' source is lost or the monitor stops. Returns
  // their releases, in key code order.
  std::vector<KeyEdge> ReleaseAll();

 private:
  Bindings bindings_;
  // Held bound keys: key code -> the action the key was pressed under.
  std::map<int, std::string> held_;
};

}  // namespace ptt_hook

#endif  // RUNNER_KEYS_KEY_STATE_H_
