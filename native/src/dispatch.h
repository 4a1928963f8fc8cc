// Dispatch of bridge requests: the body is decoded on the calling thread, the
// decoded operation runs on a worker, and that worker delivers its result.
#pragma once

#include <cstdint>
#include <memory>

#include "dart_api.h"
#include "fatal.h"
#include "serial_queue.h"
#include "wire.h"

namespace quiro::bridge {

class Operation;
using Decoder = std::unique_ptr<Operation> (*)(WireReader& body);

// A decoded request waiting for a worker. Its record is the only allocation
// a request costs the runtime: it is its own queue entry too.
class Operation : public Job, public CheckedNew {
 public:
  // The operation's work, on a worker; yields the result message.
  virtual WireWriter Perform() = 0;

  // The queue through which this operation runs one at a time and in
  // dispatch order with others of the same queue; none for operations that
  // may run alongside anything.
  virtual SerialQueue* serial_queue() { return nullptr; }

 private:
  friend void DispatchAsync(Decoder, Dart_Port, std::uint8_t*, std::int32_t, std::int32_t);
  // Performs the operation, releases it and delivers its result to `port_`.
  void Run() final;

  Dart_Port port_ = 0;
};

// Starts the worker pool if needed, decodes the body on the calling thread,
// frees the buffer and queues the operation; its result goes to `port`.
void DispatchAsync(Decoder decode, Dart_Port port, std::uint8_t* buffer, std::int32_t buffer_length,
                   std::int32_t data_length);

// Frees a buffer handed to deliver_callback_output: no callback call is ever
// waiting, since no operation registers one.
void DeliverCallbackOutput(std::uint8_t* buffer, std::int32_t buffer_length);

}  // namespace quiro::bridge
