#include "handle_table.h"

#include <mutex>
#include <string>

#include "fatal.h"
#include "handle_table_internal.h"

namespace quiro::bridge {
namespace {

[[noreturn]] void FailUnknown(std::uint64_t id) { Fail("unknown handle " + std::to_string(id)); }

}  // namespace

std::uint64_t HandleTable::Insert(std::shared_ptr<void> object) {
  std::unique_lock lock(lock_);
  const std::uint64_t id = next_id_;
  next_id_ = id == last_id_before_wrap_ ? 1 : id + 1;
  const bool inserted = entries_.try_emplace(id, Entry{std::move(object), 1}).second;
  if (!inserted) Fail("handle " + std::to_string(id) + " issued again while still in use");
  return id;
}

std::shared_ptr<void> HandleTable::Resolve(std::uint64_t id) const {
  std::shared_lock lock(lock_);
  const auto entry = entries_.find(id);
  if (entry == entries_.end()) FailUnknown(id);
  return entry->second.object;
}

void HandleTable::Retain(std::uint64_t id) {
  std::unique_lock lock(lock_);
  const auto entry = entries_.find(id);
  if (entry == entries_.end()) FailUnknown(id);
  ++entry->second.count;
}

void HandleTable::Release(std::uint64_t id) {
  std::shared_ptr<void> last_reference;
  {
    std::unique_lock lock(lock_);
    const auto entry = entries_.find(id);
    if (entry == entries_.end()) FailUnknown(id);
    if (--entry->second.count == 0) {
      last_reference = std::move(entry->second.object);
      entries_.erase(entry);
    }
  }
  // `last_reference` goes here, outside the lock: destroying the object may
  // take a while and must not hold up other handles.
}

std::optional<std::int32_t> HandleTable::CountOf(std::uint64_t id) const {
  std::shared_lock lock(lock_);
  const auto entry = entries_.find(id);
  if (entry == entries_.end()) return std::nullopt;
  return entry->second.count;
}

HandleTable& Handles() {
  // Leaked on purpose: workers may still release handles while the process
  // exits.
  static HandleTable* table = new HandleTable();
  return *table;
}

void ResetHandlesForTesting() {
  HandleTable& table = Handles();
  // Emptied under the lock, dropped after it, as Release does.
  std::unordered_map<std::uint64_t, HandleTable::Entry> dropped;
  {
    std::unique_lock lock(table.lock_);
    dropped.swap(table.entries_);
    table.next_id_ = 1;
  }
}

}  // namespace quiro::bridge
