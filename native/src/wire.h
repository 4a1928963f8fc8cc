// The bridge's wire format: little-endian fields with no padding, read from
// request bodies and written into result messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <vector>

#include "fatal.h"

namespace quiro::bridge {

// A decoded list; its storage comes from the checked allocator like every
// other allocation of the bridge.
template <typename T>
using List = std::vector<T, CheckedAllocator<T>>;

// Reads wire fields from a request body; every read must lie inside the
// buffer, or the request is malformed and the process stops.
class WireReader {
 public:
  WireReader(const std::uint8_t* data, std::size_t buffer_length)
      : data_(data), length_(buffer_length) {}

  template <typename T>
  T Read() {
    static_assert(std::is_trivially_copyable_v<T>);
    T value;
    std::memcpy(&value, Take(sizeof(T)), sizeof(T));
    return value;
  }

  // An i32 count then that many elements; a count of zero or less is empty.
  template <typename T>
  List<T> ReadList() {
    const std::int32_t count = Read<std::int32_t>();
    if (count <= 0) return {};
    const std::uint64_t bytes = static_cast<std::uint64_t>(count) * sizeof(T);
    const std::uint8_t* source = Take(bytes);
    List<T> list(static_cast<std::size_t>(count));
    std::memcpy(list.data(), source, bytes);
    return list;
  }

  std::size_t cursor() const { return cursor_; }

 private:
  const std::uint8_t* Take(std::uint64_t bytes);

  const std::uint8_t* data_;
  std::size_t length_;
  std::size_t cursor_ = 0;
};

// Grows a result message in a malloc'd block that delivery hands to the Dart
// VM without copying.
class WireWriter {
 public:
  WireWriter() = default;
  // A message of known size, written into one block that never has to grow
  // or shrink on its way to the Dart VM.
  explicit WireWriter(std::size_t expected_size);
  WireWriter(const WireWriter&) = delete;
  WireWriter& operator=(const WireWriter&) = delete;
  WireWriter(WireWriter&& other) noexcept;
  ~WireWriter();

  template <typename T>
  void Write(T value) {
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(Grow(sizeof(T)), &value, sizeof(T));
  }
  template <typename T, typename Alloc>
  void WriteList(const std::vector<T, Alloc>& list) {
    Write(static_cast<std::int32_t>(list.size()));
    if (!list.empty())
      std::memcpy(Grow(list.size() * sizeof(T)), list.data(), list.size() * sizeof(T));
  }
  void WriteText(std::string_view text);

  std::size_t size() const { return size_; }
  const std::uint8_t* data() const { return data_; }
  // Gives up the block, shrunk to exactly size() bytes (null when empty).
  std::uint8_t* ReleaseExact();

 private:
  std::uint8_t* Grow(std::size_t bytes);

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace quiro::bridge
