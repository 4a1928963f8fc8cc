#include "ptt_keyboard_hook.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "edge_dispatch.h"
#include "hid_usage.h"
#include "key_monitor.h"
#include "ptt_actions.h"
#include "ptt_debug.h"
#include "ptt_sound.h"

namespace ptt_hook {
namespace {

using SetTrackFn = void (*)(const char*, double);

// Main-thread state.
FlMethodChannel* g_channel = nullptr;  // owned; non-null once initialised
// The gate's track function: looked up with its enable function (which the key monitor keeps)
// until that is found, kept across Shutdown.
SetTrackFn g_ptt_set_track = nullptr;

FlMethodResponse* Success(FlValue* result = nullptr) {
  return FL_METHOD_RESPONSE(fl_method_success_response_new(result));
}

FlMethodResponse* Error(const char* code, const char* message) {
  return FL_METHOD_RESPONSE(fl_method_error_response_new(code, message, nullptr));
}

bool HasType(FlValue* value, FlValueType type) {
  return value != nullptr && fl_value_get_type(value) == type;
}

// Stops the key monitor, then the way of its edges to the main loop. Returns the releases of the
// keys that were held, for the caller to let go of.
std::vector<KeyEdge> StopKeyMonitor() {
  std::vector<KeyEdge> held = key_monitor::Stop();
  edge_dispatch::Stop();
  return held;
}

bool StartKeyMonitor() {
  if (edge_dispatch::Start() && key_monitor::Start()) return true;
  edge_dispatch::Stop();
  return false;
}

FlMethodResponse* HandleRegister(FlValue* args) {
  if (!HasType(args, FL_VALUE_TYPE_MAP)) return Error("invalid_args", "register requires a map");
  FlValue* action_value = fl_value_lookup_string(args, "action");
  FlValue* keycode_value = fl_value_lookup_string(args, "keycode");
  if (!HasType(action_value, FL_VALUE_TYPE_STRING) || !HasType(keycode_value, FL_VALUE_TYPE_INT)) {
    return Error("invalid_args", "register requires {action: String, keycode: int}");
  }
  std::string action = fl_value_get_string(action_value);
  if (action != kActionPushToTalk && action != kActionMute && action != kActionDeafen) {
    return Error("invalid_args", "action must be ptt|mute|deafen");
  }
  const int code = EvdevCodeFromHid(fl_value_get_int(keycode_value));
  if (code == 0) return Success();
  key_monitor::Bind(code, std::move(action));
  // The binding stays when the monitor cannot start, so the next "register" tries again.
  if (!key_monitor::Running() && !StartKeyMonitor()) {
    return Error("record_failed", "could not start global key monitor");
  }
  return Success();
}

// Keys still held are let go as if they came up, and their releases reach the Dart side before
// the answer, behind the edges the sources had queued.
FlMethodResponse* HandleUnregister() {
  const std::vector<KeyEdge> held = StopKeyMonitor();
  edge_dispatch::DeliverPendingEdges();
  for (const KeyEdge& release : held) key_monitor::ActOnEdge(release);
  edge_dispatch::DeliverPendingEdges();
  key_monitor::ClearBindings();
  return Success();
}

// Every call starts from the defaults; nothing carries over from the last.
FlMethodResponse* HandleSetPttTrack(FlValue* args) {
  std::string track_id;
  double gain = 2.0;
  bool cue = true;
  if (HasType(args, FL_VALUE_TYPE_MAP)) {
    FlValue* value = fl_value_lookup_string(args, "trackId");
    if (HasType(value, FL_VALUE_TYPE_STRING)) track_id = fl_value_get_string(value);
    value = fl_value_lookup_string(args, "gain");
    if (HasType(value, FL_VALUE_TYPE_FLOAT)) gain = fl_value_get_float(value);
    if (HasType(value, FL_VALUE_TYPE_INT)) gain = static_cast<double>(fl_value_get_int(value));
    value = fl_value_lookup_string(args, "cue");
    if (HasType(value, FL_VALUE_TYPE_BOOL)) cue = fl_value_get_bool(value);
  }
  key_monitor::SetCues(!track_id.empty(), cue);
  if (g_ptt_set_track != nullptr) g_ptt_set_track(track_id.c_str(), gain);
  return Success();
}

// {"source": "evdev" | "x11" | "portal" | "none"}, with "triggers": {action: description or null
// where the desktop bound no key} when the source has the desktop's descriptions of them, and
// "waiting": "portal" while no source delivers keys and that one waits for its desktop.
FlMethodResponse* HandleGetKeySource() {
  g_autoptr(FlValue) result = fl_value_new_map();
  fl_value_set_string_take(result, "source", fl_value_new_string(key_monitor::SourceName()));
  if (const char* waiting = key_monitor::WaitingSourceName()) {
    fl_value_set_string_take(result, "waiting", fl_value_new_string(waiting));
  }
  const Triggers triggers = key_monitor::CurrentTriggers();
  if (!triggers.empty()) {
    FlValue* map = fl_value_new_map();
    for (const auto& [action, description] : triggers) {
      fl_value_set_string_take(
          map, action.c_str(),
          description.empty() ? fl_value_new_null() : fl_value_new_string(description.c_str()));
    }
    fl_value_set_string_take(result, "triggers", map);
  }
  return Success(result);
}

// Takes ownership of `response`.
void Respond(FlMethodCall* call, FlMethodResponse* response) {
  g_autoptr(FlMethodResponse) owned = response;
  g_autoptr(GError) error = nullptr;
  if (!fl_method_call_respond(call, owned, &error)) {
    g_warning("ptt_hook: failed to respond: %s", error != nullptr ? error->message : "unknown");
  }
}

// Called by the embedder on the main thread for each call from the Dart side.
void MethodCallCb(FlMethodChannel*, FlMethodCall* call, gpointer) {
  const gchar* method = fl_method_call_get_name(call);
  FlValue* args = fl_method_call_get_args(call);
  FlMethodResponse* response;
  if (strcmp(method, "register") == 0) {
    response = HandleRegister(args);
  } else if (strcmp(method, "unregister") == 0) {
    response = HandleUnregister();
  } else if (strcmp(method, "setPttTrack") == 0) {
    response = HandleSetPttTrack(args);
  } else if (strcmp(method, "getKeySource") == 0) {
    response = HandleGetKeySource();
  } else {
    response = FL_METHOD_RESPONSE(fl_method_not_implemented_response_new());
  }
  Respond(call, response);
}

// The gate is a library loaded with the program; it is found by name so that
// the host runs (without a gate) where it is missing.
void LookUpGate() {
  const auto set_enabled =
      reinterpret_cast<key_monitor::SetEnabledFn>(dlsym(RTLD_DEFAULT, "corvel_ptt_set_enabled"));
  g_ptt_set_track = reinterpret_cast<SetTrackFn>(dlsym(RTLD_DEFAULT, "corvel_ptt_set_track"));
  key_monitor::SetGate(set_enabled);
  if (ptt_debug::Enabled()) {
    g_message("ptt_hook: native gate %s", set_enabled != nullptr ? "resolved" : "NOT FOUND");
  }
}

}  // namespace

void Init(FlBinaryMessenger* messenger) {
  if (g_channel != nullptr) return;
  if (!key_monitor::HasGate()) LookUpGate();
  ptt_sound::Init();
  g_autoptr(FlStandardMethodCodec) codec = fl_standard_method_codec_new();
  g_channel = fl_method_channel_new(messenger, "corvel/ptt_hook", FL_METHOD_CODEC(codec));
  edge_dispatch::Init(g_channel);
  fl_method_channel_set_method_call_handler(g_channel, MethodCallCb, nullptr, nullptr);
}

// The channel is going away, so held keys get no release edge and no cue; the gate alone must
// not stay open.
void Shutdown() {
  const std::vector<KeyEdge> held = StopKeyMonitor();
  const bool ptt_held = std::any_of(held.begin(), held.end(), [](const KeyEdge& release) {
    return release.action == kActionPushToTalk;
  });
  if (ptt_held) key_monitor::CloseGate();
  key_monitor::ClearBindings();
  edge_dispatch::Shutdown();
  g_clear_object(&g_channel);
  ptt_sound::Shutdown();
}

}  // namespace ptt_hook
