/*
 * Turns key reports into action edges; held_ records each key's action at its press, so a release
 * follows the press and not the current binding.
 */
#include "key_state.h"

#include <utility>

namespace ptt_hook {

void KeyState::Bind(int code, std::string action) { bindings_[code] = std::move(action); }

void KeyState::ClearBindings() { bindings_.clear(); }

std::optional<KeyEdge> KeyState::Key(int code, bool down) {
  if (!down) {
    const auto held = held_.find(code);
    if (held == held_.end()) return std::nullopt;
    KeyEdge release{std::move(held->second), false};
    held_.erase(held);
    return release;
  }
  const auto binding = bindings_.find(code);
  if (binding == bindings_.end()) return std::nullopt;
  // try_emplace fails for a key already held, so a repeated press makes no edge and the held
  // action stays.
  if (!held_.try_emplace(code, binding->second).second) return std::nullopt;
  return KeyEdge{binding->second, true};
}

std::vector<KeyEdge> KeyState::ReleaseAll() {
  std::vector<KeyEdge> releases;
  for (auto& [code, action] : held_) releases.push_back({std::move(action), false});
  held_.clear();
  return releases;
}

}  // namespace ptt_hook
