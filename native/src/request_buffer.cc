/*
 * Allocates, resizes and frees request buffers with the checked allocator. Every zero-length
 * buffer is kEmptyBuffer, so no real block has length 0, and callers pass each buffer's current
 * length back on resize and free.
 */
#include "request_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fatal.h"

namespace quiro::bridge {

std::uint8_t* BufferNew(std::int32_t length) {
  if (length < 0) Fail("negative buffer length " + std::to_string(length));
  if (length == 0) return kEmptyBuffer;
  return static_cast<std::uint8_t*>(CheckedZeroAlloc(static_cast<std::size_t>(length)));
}

std::uint8_t* BufferResize(std::uint8_t* block, std::int32_t length, std::int32_t new_length) {
  if (length < 0 || new_length < 0) {
    Fail("negative buffer length " + std::to_string(std::min(length, new_length)));
  }
  // Shrinking to zero frees the real block and returns the empty-buffer pointer, which later calls
  // recognise by length 0 and never free.
  if (new_length == 0) {
    BufferFree(block, length);
    return kEmptyBuffer;
  }
  if (length == 0) return BufferNew(new_length);
  auto* resized =
      static_cast<std::uint8_t*>(CheckedRealloc(block, static_cast<std::size_t>(new_length)));
  if (new_length > length) std::memset(resized + length, 0, new_length - length);
  return resized;
}

void BufferFree(std::uint8_t* block, std::int32_t length) {
  if (length < 0) Fail("negative buffer length " + std::to_string(length));
  if (length > 0) std::free(block);
}

}  // namespace quiro::bridge
