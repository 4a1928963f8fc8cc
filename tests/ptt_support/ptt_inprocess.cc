/*
 * Records each call the gate makes to its observer, under a mutex, so a test thread can wait for a
 * count of them; it also drives the ptt method channel in process and reduces each response to a
 * short string. The watcher registers itself as observer on construction and clears the observer
 * on destruction.
 */
#include "ptt_inprocess.h"

#include <flutter_standin/testing.h>

#include "corvel_ptt_gate.h"

namespace ptt_test {

GateWatcher::GateWatcher() { corvel_ptt_gate_set_observer(&GateWatcher::Observe, this); }

GateWatcher::~GateWatcher() { corvel_ptt_gate_set_observer(nullptr, nullptr); }

// Runs on the gate's calling thread and notifies only after the lock is released, so a woken
// waiter can take the lock at once.
void GateWatcher::Observe(bool enabled, int64_t monotonic_ns, void* self) {
  auto* watcher = static_cast<GateWatcher*>(self);
  {
    std::lock_guard lock(watcher->mutex_);
    watcher->calls_.push_back({enabled, monotonic_ns});
  }
  watcher->arrived_.notify_all();
}

bool GateWatcher::WaitForCalls(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate also covers calls that arrived before waiting began; the result is false if
  // fewer than count came before the timeout.
  return arrived_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
}

std::vector<GateCall> GateWatcher::calls() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so callers can read it without holding the lock.
  return calls_;
}

FlValue* RegisterArgs(const char* action, int64_t keycode) {
  FlValue* args = fl_value_new_map();
  fl_value_set_string_take(args, "action", fl_value_new_string(action));
  fl_value_set_string_take(args, "keycode", fl_value_new_int(keycode));
  return args;
}

std::string CallPtt(FlBinaryMessenger* messenger, const char* method, FlValue* args) {
  g_autoptr(FlMethodResponse) response =
      flutter_standin::CallFromDart(messenger, kChannel, method, args);
  if (response == nullptr) return "no response";
  if (FL_IS_METHOD_ERROR_RESPONSE(response)) {
    auto* error = FL_METHOD_ERROR_RESPONSE(response);
    return std::string("error ") + fl_method_error_response_get_code(error) + ": " +
           fl_method_error_response_get_message(error);
  }
  if (FL_IS_METHOD_NOT_IMPLEMENTED_RESPONSE(response)) return "not implemented";
  FlValue* result = fl_method_success_response_get_result(FL_METHOD_SUCCESS_RESPONSE(response));
  if (result == nullptr || fl_value_get_type(result) == FL_VALUE_TYPE_NULL) return "null";
  // A non-null result is reported only by its numeric FlValueType, not by its contents.
  return "success " + std::to_string(fl_value_get_type(result));
}

}  // namespace ptt_test
