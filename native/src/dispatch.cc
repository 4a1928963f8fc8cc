/*
 * Decodes a request buffer into an Operation on the caller's thread and queues it on its serial
 * queue or the shared pool, where Run performs it and delivers the result.
 */
#include "dispatch.h"

#include <string>
#include <utility>

#include "request_buffer.h"
#include "result_delivery.h"

namespace quiro::bridge {

void Operation::Run() {
  // The port is copied first because `delete this` frees the member. The operation is gone before
  // its result is delivered.
  const Dart_Port port = port_;
  WireWriter result = Perform();
  delete this;
  Deliver(port, std::move(result));
}

void DispatchAsync(Decoder decode, Dart_Port port, std::uint8_t* buffer, std::int32_t buffer_length,
                   std::int32_t data_length) {
  if (buffer_length < 0) Fail("negative buffer length " + std::to_string(buffer_length));
  WorkerPool& pool = Pool();
  WireReader body(buffer, static_cast<std::size_t>(buffer_length));
  std::unique_ptr<Operation> operation = decode(body);
  // The decoder must consume exactly the declared length: with data_length 12 and the cursor at
  // 10, the process stops. A negative length always stops it.
  if (data_length < 0 || body.cursor() != static_cast<std::size_t>(data_length)) {
    Fail("malformed request: body of " + std::to_string(body.cursor()) +
         " bytes, declared data length " + std::to_string(data_length));
  }
  BufferFree(buffer, buffer_length);
  operation->port_ = port;
  if (SerialQueue* queue = operation->serial_queue()) {
    // release hands ownership to the queue, and Run deletes the operation after performing it.
    queue->Submit(operation.release());
  } else {
    pool.Submit(operation.release());
  }
}

void DeliverCallbackOutput(std::uint8_t* buffer, std::int32_t buffer_length) {
  Pool();
  BufferFree(buffer, buffer_length);
}

}  // namespace quiro::bridge
