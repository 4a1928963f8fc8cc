// Request buffers: blocks the Dart side obtains from the library's allocator,
// fills with a request body and hands to dispatch, which takes them over
// without copying.
#pragma once

#include <cstdint>

namespace quiro::bridge {

// The pointer standing for a buffer of length 0; never dereferenced or freed.
inline std::uint8_t* const kEmptyBuffer = reinterpret_cast<std::uint8_t*>(1);

// A zero-filled block of `length` bytes; a negative length stops the process.
std::uint8_t* BufferNew(std::int32_t length);
// Keeps the first bytes, zero-fills any new ones; new length 0 frees the block.
std::uint8_t* BufferResize(std::uint8_t* block, std::int32_t length, std::int32_t new_length);
void BufferFree(std::uint8_t* block, std::int32_t length);

}  // namespace quiro::bridge
