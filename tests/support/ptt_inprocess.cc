/*
 * Test helpers that drive the ptt_hook channel from the Dart side and watch what it does.
 * GateWatcher is the gate's observer for its whole lifetime, records each enable call under its
 * mutex and wakes any thread waiting in WaitForCalls. CallPtt and KeySourceAnswer send one method
 * call through flutter_standin and turn the response into text a test can compare, and DartEdges
 * does the same for calls the host made toward Dart. ReaderSleeps and ReaderSleepsInPoll find the
 * thread named ptt-evdev under /proc/self/task and read its scheduler state there.
 */
#include "ptt_inprocess.h"

#include <flutter_standin/testing.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "corvel_ptt_gate.h"

namespace ptt_test {

// Calls made before construction are not recorded, so create the watcher before the action whose
// gate calls a test waits for.
GateWatcher::GateWatcher() { corvel_ptt_gate_set_observer(&GateWatcher::Observe, this); }

GateWatcher::~GateWatcher() { corvel_ptt_gate_set_observer(nullptr, nullptr); }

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
  // count is a running total, not a delta: after one recorded call, WaitForCalls(2, ...) waits for
  // just one more, and calls that arrived before the wait began already satisfy the predicate,
  // which also absorbs spurious wake-ups.
  return arrived_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
}

std::vector<GateCall> GateWatcher::calls() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so callers can iterate without the lock while more calls arrive.
  return calls_;
}

std::vector<bool> GateWatcher::States() const {
  std::vector<bool> states;
  for (const GateCall& call : calls()) states.push_back(call.enabled);
  return states;
}

// The caller owns the returned map; the _take setters hand the new string and int values over to
// the map.
FlValue* RegisterArgs(const char* action, int64_t keycode) {
  FlValue* args = fl_value_new_map();
  fl_value_set_string_take(args, "action", fl_value_new_string(action));
  fl_value_set_string_take(args, "keycode", fl_value_new_int(keycode));
  return args;
}

std::string CallPtt(FlBinaryMessenger* messenger, const char* method, FlValue* args) {
  g_autoptr(FlMethodResponse) response =
      flutter_standin::CallFromDart(messenger, kChannel, method, args);
  // Checked in order: missing response, error, not implemented, and only then is the response
  // taken as a success.
  if (response == nullptr) return "no response";
  if (FL_IS_METHOD_ERROR_RESPONSE(response)) {
    auto* error = FL_METHOD_ERROR_RESPONSE(response);
    return std::string("error ") + fl_method_error_response_get_code(error) + ": " +
           fl_method_error_response_get_message(error);
  }
  if (FL_IS_METHOD_NOT_IMPLEMENTED_RESPONSE(response)) return "not implemented";
  FlValue* result = fl_method_success_response_get_result(FL_METHOD_SUCCESS_RESPONSE(response));
  if (result == nullptr || fl_value_get_type(result) == FL_VALUE_TYPE_NULL) return "null";
  // Any other result is reported as the integer value of its FlValueType, so tests compare against
  // the enum rather than a type name.
  return "success " + std::to_string(fl_value_get_type(result));
}

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The /proc/self/task entry of the reader thread, or "" when none runs.
std::filesystem::path ReaderTask() {
  std::error_code error;
  // The error_code overload turns an unreadable /proc/self/task into an empty loop instead of an
  // exception.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    if (ReadFile(task.path() / "comm") == "ptt-evdev\n") return task.path();
  }
  return {};
}

}  // namespace

int64_t ReaderSleeps() {
  const std::filesystem::path task = ReaderTask();
  if (task.empty()) return -1;
  const std::string status = ReadFile(task / "status");
  const std::string field = "\nvoluntary_ctxt_switches:";
  const size_t at = status.find(field);
  // std::stoll skips the whitespace after the colon and stops at the end of the line; a status
  // without the field gives -1, just like a missing thread.
  return at == std::string::npos ? -1 : std::stoll(status.substr(at + field.size()));
}

bool ReaderSleepsInPoll() {
  const std::filesystem::path task = ReaderTask();
  if (task.empty()) return false;
  // The state follows the command name, which is in parentheses.
  const std::string stat = ReadFile(task / "stat");
  // rfind, because a thread name may itself contain ')'; compare fails when fewer than four
  // characters follow, so a cut-off stat reads as not sleeping.
  const size_t name_end = stat.rfind(')');
  const bool sleeping = name_end != std::string::npos && stat.compare(name_end, 4, ") S ") == 0;
  // The number of the system call it is in: poll or ppoll on x86-64.
  const std::string call = ReadFile(task / "syscall");
  const std::string number = call.substr(0, call.find(' '));
  return sleeping && (number == "7" || number == "271");
}

namespace {

std::string StringOf(FlValue* value) {
  // A present null reads "null", while a missing value or any non-string reads "(not a string)",
  // so absent and null keys stay distinguishable.
  if (value != nullptr && fl_value_get_type(value) == FL_VALUE_TYPE_NULL) return "null";
  return value != nullptr && fl_value_get_type(value) == FL_VALUE_TYPE_STRING
             ? fl_value_get_string(value)
             : "(not a string)";
}

}  // namespace

std::string KeySourceAnswer(FlBinaryMessenger* messenger) {
  g_autoptr(FlMethodResponse) response =
      flutter_standin::CallFromDart(messenger, kChannel, "getKeySource", nullptr);
  if (response == nullptr || !FL_IS_METHOD_SUCCESS_RESPONSE(response)) {
    return "no success response";
  }
  FlValue* result = fl_method_success_response_get_result(FL_METHOD_SUCCESS_RESPONSE(response));
  if (result == nullptr || fl_value_get_type(result) != FL_VALUE_TYPE_MAP) return "not a map";
  std::string answer = "source=" + StringOf(fl_value_lookup_string(result, "source"));
  FlValue* waiting = fl_value_lookup_string(result, "waiting");
  if (waiting != nullptr) answer += " waiting=" + StringOf(waiting);
  FlValue* triggers = fl_value_lookup_string(result, "triggers");
  if (triggers != nullptr) {
    answer += " triggers=";
    if (fl_value_get_type(triggers) != FL_VALUE_TYPE_MAP) return answer + "(not a map)";
    for (size_t i = 0; i < fl_value_get_length(triggers); ++i) {
      answer += (i > 0 ? "," : "") + StringOf(fl_value_get_map_key(triggers, i)) + ":" +
                StringOf(fl_value_get_map_value(triggers, i));
    }
  }
  // The expected size is source plus each optional key found, with the bools adding 0 or 1: with
  // waiting absent and triggers present that is 2, and any other extra key makes the length
  // differ.
  if (fl_value_get_length(result) != 1u + (triggers != nullptr) + (waiting != nullptr)) {
    answer += " (more entries)";
  }
  return answer;
}

std::vector<std::string> DartEdges(const flutter_standin::DartCallRecorder& recorder) {
  std::vector<std::string> edges;
  for (const auto& call : recorder.calls()) {
    // A call without args, without a down key, or with down false counts as up.
    FlValue* down = call.args ? fl_value_lookup_string(call.args.get(), "down") : nullptr;
    const bool is_down = down != nullptr && fl_value_get_bool(down);
    edges.push_back(call.method + (is_down ? " down" : " up"));
  }
  return edges;
}

}  // namespace ptt_test
