/*
 * Hands result messages to the Dart VM as external typed data without copying, and counts result
 * buffers still alive. Deliver treats the post as failed until StorePostFunction has run. Each
 * non-empty buffer is freed once, by the VM through FreeResultBuffer or by Deliver when posting
 * fails.
 */
#include "result_delivery.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "fatal.h"

namespace quiro::bridge {
namespace {

std::atomic<Dart_PostCObject_Type> g_post_function{nullptr};
std::atomic<std::int64_t> g_live_result_buffers{0};

void PrintPostFailed() {
  std::printf("%.*s\n", static_cast<int>(kPostFailedLine.size()), kPostFailedLine.data());
  std::fflush(stdout);
}

}  // namespace

void StorePostFunction(Dart_PostCObject_Type post) {
  g_post_function.store(post, std::memory_order_release);
}

void Deliver(Dart_Port port, WireWriter message) {
  Dart_CObject object{};
  const std::size_t length = message.size();
  std::uint8_t* data = message.ReleaseExact();
  ResultPeer* peer = nullptr;
  // An empty message has no block, because ReleaseExact gives null, so it is posted as plain typed
  // data with no peer to free.
  if (length == 0) {
    object.type = Dart_CObject_kTypedData;
    object.value.as_typed_data = {Dart_TypedData_kUint8, 0, nullptr};
  } else {
    peer = static_cast<ResultPeer*>(CheckedAlloc(sizeof(ResultPeer)));
    *peer = ResultPeer{data, length};
    g_live_result_buffers.fetch_add(1, std::memory_order_relaxed);
    object.type = Dart_CObject_kExternalTypedData;
    object.value.as_external_typed_data = {Dart_TypedData_kUint8, static_cast<intptr_t>(length),
                                           data, peer, &FreeResultBuffer};
  }
  const Dart_PostCObject_Type post = g_post_function.load(std::memory_order_acquire);
  // A failed post leaves the bytes with this side, so they are freed here through the same path
  // the VM would use, keeping the live count balanced.
  if (post != nullptr && post(port, &object)) return;
  if (peer != nullptr) FreeResultBuffer(nullptr, peer);
  PrintPostFailed();
}

void FreeResultBuffer(void*, void* peer) {
  auto* owner = static_cast<ResultPeer*>(peer);
  std::free(owner->data);
  std::free(owner);
  g_live_result_buffers.fetch_sub(1, std::memory_order_relaxed);
}

std::int64_t LiveResultBuffers() { return g_live_result_buffers.load(std::memory_order_relaxed); }

}  // namespace quiro::bridge
