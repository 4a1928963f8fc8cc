// The bridge's exported entry points, as the Dart side's generated code binds
// them; each hands over to the component that does the work.
#include <cstdlib>
#include <string>

#include "bridge_operations.h"
#include "dart_api_table.h"
#include "dart_object.h"
#include "dispatch.h"
#include "fatal.h"
#include "handle_table.h"
#include "quiro_bridge.h"
#include "request_buffer.h"
#include "result_delivery.h"

using namespace quiro;
using namespace quiro::bridge;

extern "C" {

// DecoderFor runs before anything is queued, so an id outside 1 to 5 stops the process before
// DispatchAsync receives the buffer.
void quiro_bridge_dispatch_async(int32_t function_id, int64_t port, uint8_t* buffer,
                                 int32_t buffer_length, int32_t data_length) {
  DispatchAsync(DecoderFor(function_id), port, buffer, buffer_length, data_length);
}

// Every call stops the process, because no function is synchronous; the buffer arguments are never
// read.
void quiro_bridge_dispatch_sync(int32_t function_id, uint8_t*, int32_t, int32_t) {
  Fail("dispatch_sync called for function id " + std::to_string(function_id) +
       ": no function is synchronous");
}

int32_t quiro_bridge_content_hash(void) { return kContentHash; }

intptr_t quiro_bridge_init_dart_api(void* data) {
  return InitDartApi(static_cast<const DartApi*>(data));
}

void quiro_bridge_store_post_function(Dart_PostCObject_Type post) { StorePostFunction(post); }

// The Dart side adds one count per request on a handle, and HandleOperation::GiveBackHandle gives
// that count back through the same table's Release.
void quiro_bridge_handle_retain(uint64_t handle) { Handles().Retain(handle); }

void quiro_bridge_handle_release(uint64_t handle) { Handles().Release(handle); }

uint8_t* quiro_bridge_buffer_new(int32_t length) { return BufferNew(length); }

uint8_t* quiro_bridge_buffer_resize(uint8_t* buffer, int32_t length, int32_t new_length) {
  return BufferResize(buffer, length, new_length);
}

void quiro_bridge_buffer_free(uint8_t* buffer, int32_t length) { BufferFree(buffer, length); }

// External typed data has its callback run first, with null isolate data and its peer, so its
// bytes are released before the object is freed; any other type frees only the object.
void quiro_bridge_free_sync_result_object(Dart_CObject* object) {
  if (object->type == Dart_CObject_kExternalTypedData) {
    const auto& external = object->value.as_external_typed_data;
    external.callback(nullptr, external.peer);
  }
  std::free(object);
}

// A zero length skips free entirely, so the pointer is not examined in that case.
void quiro_bridge_free_sync_result_bytes(uint8_t* bytes, int32_t length) {
  if (length != 0) std::free(bytes);
}

void* quiro_bridge_dart_object_wrap(Dart_Handle object, int64_t port) {
  return WrapDartObject(object, port);
}

Dart_Handle quiro_bridge_dart_object_get(void* wrapped) { return WrappedDartObject(wrapped); }

void quiro_bridge_dart_object_drop(void* wrapped) { DropDartObject(wrapped); }

// Only the buffer and its length reach DeliverCallbackOutput; the two other integers are ignored.
void quiro_bridge_deliver_callback_output(int32_t, uint8_t* buffer, int32_t buffer_length,
                                          int32_t) {
  DeliverCallbackOutput(buffer, buffer_length);
}

// Defines one exported free callback per element type, each with its own name but all forwarding
// to the same FreeResultBuffer.
#define QUIRO_FREE_RESULT_BUFFER(suffix)                                                   \
  void quiro_bridge_free_result_buffer_##suffix(void* isolate_callback_data, void* peer) { \
    FreeResultBuffer(isolate_callback_data, peer);                                         \
  }
QUIRO_FREE_RESULT_BUFFER(u8)
QUIRO_FREE_RESULT_BUFFER(i8)
QUIRO_FREE_RESULT_BUFFER(u16)
QUIRO_FREE_RESULT_BUFFER(i16)
QUIRO_FREE_RESULT_BUFFER(u32)
QUIRO_FREE_RESULT_BUFFER(i32)
QUIRO_FREE_RESULT_BUFFER(u64)
QUIRO_FREE_RESULT_BUFFER(i64)
QUIRO_FREE_RESULT_BUFFER(f32)
QUIRO_FREE_RESULT_BUFFER(f64)
#undef QUIRO_FREE_RESULT_BUFFER

}  // extern "C"
