// The table of handles by which the Dart side holds native objects.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

namespace quiro::bridge {

inline constexpr std::uint64_t kLastHandleIdBeforeWrap = 2147483600;

// Maps ids handed to Dart to reference-counted objects and their Dart-side
// counts. Objects are destroyed only after the lock has been released. Every
// missing id stops the process.
class HandleTable {
 public:
  explicit HandleTable(std::uint64_t first_id = 1,
                       std::uint64_t last_id_before_wrap = kLastHandleIdBeforeWrap)
      : next_id_(first_id), last_id_before_wrap_(last_id_before_wrap) {}

  std::uint64_t Insert(std::shared_ptr<void> object);
  // One more reference to the object; the count is not touched.
  std::shared_ptr<void> Resolve(std::uint64_t id) const;
  void Retain(std::uint64_t id);
  // At count zero the entry goes and its reference is dropped.
  void Release(std::uint64_t id);

  // Count of `id`, or none when absent.
  std::optional<std::int32_t> CountOf(std::uint64_t id) const;

 private:
  friend void ResetHandlesForTesting();

  struct Entry {
    std::shared_ptr<void> object;
    std::int32_t count;
  };

  mutable std::shared_mutex lock_;
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::uint64_t next_id_;
  std::uint64_t last_id_before_wrap_;
};

// The process-wide table, created at its first use.
HandleTable& Handles();

}  // namespace quiro::bridge
