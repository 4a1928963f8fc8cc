/*
 * Implements the bounds check behind every WireReader read, and the growth and release of a
 * WireWriter's malloc'd block; a moved-from writer holds no block at all.
 */
#include "wire.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

namespace quiro::bridge {

const std::uint8_t* WireReader::Take(std::uint64_t bytes) {
  // Compared against the room left rather than cursor_ + bytes, so a huge field length cannot wrap
  // around. For example, 8 bytes at offset 60 of a 64-byte buffer leaves room for 4 and stops the
  // process.
  if (bytes > length_ - cursor_) {
    Fail("malformed request: field of " + std::to_string(bytes) + " bytes at offset " +
         std::to_string(cursor_) + " runs past the buffer of " + std::to_string(length_) +
         " bytes");
  }
  const std::uint8_t* field = data_ + cursor_;
  cursor_ += bytes;
  return field;
}

WireWriter::WireWriter(WireWriter&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

WireWriter::WireWriter(std::size_t expected_size)
    : data_(static_cast<std::uint8_t*>(CheckedAlloc(expected_size))), capacity_(expected_size) {}

WireWriter::~WireWriter() { std::free(data_); }

void WireWriter::WriteText(std::string_view text) {
  Write(static_cast<std::int32_t>(text.size()));
  if (!text.empty()) std::memcpy(Grow(text.size()), text.data(), text.size());
}

std::uint8_t* WireWriter::Grow(std::size_t bytes) {
  if (capacity_ - size_ < bytes) {
    // Growth at least doubles the capacity, so a run of small writes costs amortised constant
    // time. For example, writing 4 bytes into a full 64-byte block grows it to 128.
    const std::size_t capacity = std::max({size_ + bytes, capacity_ * 2, std::size_t{64}});
    data_ = static_cast<std::uint8_t*>(CheckedRealloc(data_, capacity));
    capacity_ = capacity;
  }
  std::uint8_t* field = data_ + size_;
  size_ += bytes;
  return field;
}

std::uint8_t* WireWriter::ReleaseExact() {
  if (size_ == 0) {
    std::free(std::exchange(data_, nullptr));
    capacity_ = 0;
    return nullptr;
  }
  std::uint8_t* exact =
      capacity_ == size_ ? data_ : static_cast<std::uint8_t*>(CheckedRealloc(data_, size_));
  data_ = nullptr;
  size_ = capacity_ = 0;
  return exact;
}

}  // namespace quiro::bridge
