// Result delivery: each result message goes to its Dart port as external
// typed data, which the Dart VM frees through FreeResultBuffer when the Dart
// side's byte list is collected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dart_api_dl.h"
#include "dart_native_api.h"
#include "wire.h"

namespace quiro::bridge {

inline constexpr std::string_view kPostFailedLine =
    "Fail to post message to Dart. (If happen during Flutter hot restart, this may not be a "
    "problem.)";

// Stored before the first request and only read afterwards, by the workers.
void StorePostFunction(Dart_PostCObject_Type post);

// Posts `message` to `port` as external typed data, or prints the post
// failure line and frees it.
void Deliver(Dart_Port port, WireWriter message);

// Owner of a delivered result's bytes: the peer of the external typed data.
struct ResultPeer {
  std::uint8_t* data;
  std::size_t length;
};
void FreeResultBuffer(void* isolate_callback_data, void* peer);

// Result buffers delivered or being delivered and not yet freed: lets tests
// see that every result is freed exactly once, by the VM or by the library.
std::int64_t LiveResultBuffers();

}  // namespace quiro::bridge
