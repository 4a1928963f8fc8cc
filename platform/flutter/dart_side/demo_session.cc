/*
 * Drives one demo run against corvel through a DartDriver. The constructor hooks the driver's
 * event, disconnect and malformed-line handlers, and OnEvent routes "started" to setup and "call"
 * to key-edge handling. Every request to the host goes through CallHost, which turns error and
 * not-implemented results into ReportProblem and hands the answer, or null, to a per-call handler.
 * Handlers update the fields for processes, key source, key state and the last problem, then Print
 * a log line and Render a frame built from all of them. A repeating timer, started on the first
 * "started" event, keeps asking for processes and the key source; the destructor removes it and
 * unhooks the driver.
 */
#include "demo_session.h"

#include <map>
#include <set>

namespace corvel_demo {

namespace {

using flutter_standin::StringMember;

constexpr char kActivityChannel[] = "corvel/activity";
constexpr char kPttChannel[] = "corvel/ptt_hook";
constexpr size_t kShownProcessNames = 5;
// Also the number of edge rows that every frame reserves; see Render.
constexpr size_t kShownEdges = 7;
// Any non-empty id arms push-to-talk, and with it the cues.
constexpr char kTrackId[] = "demo-voice";

// Local wall-clock time with milliseconds: "14:03:07.250".
std::string Timestamp() {
  g_autoptr(GDateTime) now = g_date_time_new_now_local();
  g_autofree gchar* clock = g_date_time_format(now, "%H:%M:%S");
  char stamp[32];
  // Microseconds become milliseconds: 250123 us prints as ".250".
  snprintf(stamp, sizeof stamp, "%s.%03d", clock, g_date_time_get_microsecond(now) / 1000);
  return stamp;
}

const char* YesNo(bool value) { return value ? "yes" : "no"; }

std::string Join(const std::vector<std::string>& parts, const char* separator) {
  std::string joined;
  for (const std::string& part : parts) {
    // The separator goes only between parts; an empty list gives an empty string.
    if (!joined.empty()) joined += separator;
    joined += part;
  }
  return joined;
}

}  // namespace

DemoSession::DemoSession(flutter_standin::DartDriver& driver, Settings settings, FILE* out,
                         std::function<void()> on_engine_gone)
    : driver_(driver),
      settings_(std::move(settings)),
      out_(out),
      on_engine_gone_(std::move(on_engine_gone)) {
  // These handlers capture `this`; the destructor clears them.
  driver_.set_event_handler([this](JsonObject* event) { OnEvent(event); });
  driver_.set_disconnect_handler([this] {
    Print("corvel closed the connection");
    if (on_engine_gone_) on_engine_gone_();
  });
  driver_.set_malformed_line_handler(
      [this](const std::string& line) { Print("corvel wrote a line that is not JSON: " + line); });
}

DemoSession::~DemoSession() {
  // PollTick holds a raw pointer to this session, so the timer must go first. The handlers are
  // cleared so the driver calls nothing on a destroyed session.
  if (poll_source_ != 0) g_source_remove(poll_source_);
  driver_.set_event_handler({});
  driver_.set_disconnect_handler({});
  driver_.set_malformed_line_handler({});
}

void DemoSession::OnEvent(JsonObject* event) {
  const std::string name = StringMember(event, "event");
  // Other event names are ignored here.
  if (name == "started") {
    OnStarted(event);
  } else if (name == "call") {
    OnCallFromHost(event);
  }
}

// The engine has started: a fresh host, so every binding and the track are set again.
void DemoSession::OnStarted(JsonObject* event) {
  std::vector<std::string> args;
  JsonNode* node = json_object_get_member(event, "args");
  // Arguments that are not strings are skipped.
  if (node != nullptr && JSON_NODE_HOLDS_ARRAY(node)) {
    JsonArray* array = json_node_get_array(node);
    for (guint i = 0; i < json_array_get_length(array); ++i) {
      JsonNode* arg = json_array_get_element(array, i);
      if (json_node_get_value_type(arg) == G_TYPE_STRING) args.push_back(json_node_get_string(arg));
    }
  }
  Print("corvel started; Dart entry-point arguments: " + (args.empty() ? "none" : Join(args, " ")));
  // A first frame goes out before any answer arrives, showing the placeholder texts.
  Render();
  Bind("ptt", "push-to-talk", settings_.ptt);
  Bind("mute", "mute", settings_.mute);
  Bind("deafen", "deafen", settings_.deafen);
  ArmTrack();
  AskKeySource();
  Poll();
  // A second "started" sets the bindings again but keeps the one existing timer.
  if (poll_source_ == 0)
    poll_source_ = g_timeout_add_seconds(settings_.poll_seconds, PollTick, this);
}

void DemoSession::Bind(const char* action, const char* label, const Key& key) {
  // Built as text; for Right Ctrl (0x0700E4) it gives {"action":"ptt","keycode":458980}.
  const std::string args =
      std::string(R"({"action":")") + action + R"(","keycode":)" + std::to_string(key.code) + "}";
  CallHost(kPttChannel, "register", args, [this, label, key](JsonNode* success) {
    // CallHost has already reported a failed call, so only success is printed.
    if (success != nullptr) Print(std::string(label) + ": " + key.name);
  });
}

void DemoSession::ArmTrack() {
  const std::string args = std::string(R"({"trackId":")") + kTrackId + R"(","cue":true})";
  CallHost(kPttChannel, "setPttTrack", args, [this](JsonNode* success) {
    if (success != nullptr) Print(std::string("push-to-talk track: ") + kTrackId + ", cues on");
  });
}

// The source may change while corvel runs: a desktop that asked the user to confirm the shortcuts,
// a keyboard that became readable.
void DemoSession::AskKeySource() {
  CallHost(kPttChannel, "getKeySource", "null",
           [this](JsonNode* answer) { ShowKeySource(answer); });
}

void DemoSession::ShowKeySource(JsonNode* answer) {
  // Null means CallHost has already reported the failure.
  if (answer == nullptr) return;
  JsonObject* map = JSON_NODE_HOLDS_OBJECT(answer) ? json_node_get_object(answer) : nullptr;
  if (map == nullptr) {
    ReportProblem("getKeySource answered something other than a map");
    return;
  }
  std::map<std::string, std::string> triggers;
  JsonNode* node = json_object_get_member(map, "triggers");
  if (node != nullptr && JSON_NODE_HOLDS_OBJECT(node)) {
    JsonObject* object = json_node_get_object(node);
    g_autoptr(GList) actions = json_object_get_members(object);
    for (GList* action = actions; action != nullptr; action = action->next) {
      const char* name = static_cast<const char*>(action->data);
      triggers[name] = StringMember(object, name);
    }
  }
  const std::string text = DescribeKeySource(StringMember(map, "source"), triggers);
  // The source is asked on every tick. Only a change is printed and rendered, so a steady source
  // logs one line.
  if (text == key_source_) return;
  key_source_ = text;
  Print("keys come from " + key_source_);
  Render();
}

gboolean DemoSession::PollTick(gpointer data) {
  auto* session = static_cast<DemoSession*>(data);
  session->Poll();
  // Poll checks the connection itself; the key-source question is guarded here.
  if (session->driver_.connected()) session->AskKeySource();
  // The timer repeats for the session's whole lifetime.
  return G_SOURCE_CONTINUE;
}

void DemoSession::Poll() {
  // A host that has not answered the last poll is busy or gone: asking again only piles up calls.
  if (poll_in_flight_ || !driver_.connected()) return;
  poll_in_flight_ = true;
  CallHost(kActivityChannel, "getRunningProcessNames", "null", [this](JsonNode* names) {
    // Cleared on every answer, including the null that CallHost gives when the call cannot be
    // sent, so a failed send does not stop polling.
    poll_in_flight_ = false;
    if (names != nullptr) ShowProcesses(names);
  });
}

void DemoSession::ShowProcesses(JsonNode* names) {
  if (names == nullptr || !JSON_NODE_HOLDS_ARRAY(names)) {
    ReportProblem("getRunningProcessNames answered something other than a list");
    return;
  }
  JsonArray* array = json_node_get_array(names);
  const guint count = json_array_get_length(array);
  // The last entries are the processes with the highest ids, mostly the latest started. Names
  // with a slash are the kernel's per-processor threads (kworker/0:2), which say nothing of what
  // the user runs.
  std::vector<std::string> shown;
  std::set<std::string> seen;
  // Walks back from the end, skipping non-strings, names with a slash and repeats, and stops at
  // five. A list of 300 ending in bash, kworker/0:2, bash, vim gives "300 processes, among them
  // vim, bash".
  for (guint i = count; i > 0 && shown.size() < kShownProcessNames; --i) {
    JsonNode* node = json_array_get_element(array, i - 1);
    if (json_node_get_value_type(node) != G_TYPE_STRING) continue;
    const std::string name = json_node_get_string(node);
    if (name.find('/') == std::string::npos && seen.insert(name).second) shown.push_back(name);
  }
  processes_ = std::to_string(count) + " processes, among them " + Join(shown, ", ");
  Print(processes_);
  Render();
}

// Called with each method the host invokes on the Dart side.
void DemoSession::OnCallFromHost(JsonObject* event) {
  const std::string channel = StringMember(event, "channel");
  const std::string method = StringMember(event, "method");
  JsonNode* args = json_object_get_member(event, "args");
  JsonObject* map =
      args != nullptr && JSON_NODE_HOLDS_OBJECT(args) ? json_node_get_object(args) : nullptr;
  // Only key edges with a map of arguments count; any other call is just logged.
  const bool is_edge = channel == kPttChannel && map != nullptr &&
                       (method == "keyEvent" || method == "muteEvent" || method == "deafenEvent");
  if (!is_edge) {
    Print("corvel called " + method + " on " + channel);
    return;
  }
  // A missing "down" counts as a release.
  const bool down = json_object_get_boolean_member_with_default(map, "down", FALSE);
  // Push-to-talk lasts while its key is held; mute and deafen toggle on each press.
  if (method == "keyEvent") ptt_held_ = down;
  // Releases of the mute and deafen keys change nothing: press, release, press gives muted yes,
  // yes, no.
  if (method == "muteEvent" && down) muted_ = !muted_;
  if (method == "deafenEvent" && down) deafened_ = !deafened_;
  const std::string edge = method + (down ? " down" : " up");
  const std::string stamp = Timestamp();
  // Only the kShownEdges newest edges are kept; the oldest is dropped first.
  recent_edges_.push_back(stamp + " " + edge);
  while (recent_edges_.size() > kShownEdges) recent_edges_.pop_front();
  Print(edge + ": " + StateText());
  Render();
}

void DemoSession::CallHost(const char* channel, const char* method, const std::string& args_json,
                           AnswerHandler on_answer) {
  const std::string what = std::string(channel) + " " + method;
  // Captures copies of `what` and `on_answer`, because the response arrives after this call
  // returns.
  auto on_response = [this, what, on_answer](JsonObject* result) {
    if (json_object_has_member(result, "error")) {
      JsonNode* error_node = json_object_get_member(result, "error");
      JsonObject* error =
          JSON_NODE_HOLDS_OBJECT(error_node) ? json_node_get_object(error_node) : nullptr;
      ReportProblem("error from " + what + ": " + StringMember(error, "code") + ": " +
                    StringMember(error, "message"));
    } else if (json_object_has_member(result, "not_implemented")) {
      ReportProblem(what + " is not implemented by corvel");
    } else {
      // A result without "success" also hands null to on_answer, but nothing is reported.
      on_answer(json_object_get_member(result, "success"));
      return;
    }
    on_answer(nullptr);
  };
  g_autoptr(GError) error = nullptr;
  // A negative result means the call was not sent; on_answer then runs at once with null.
  if (driver_.Call(channel, method, args_json, &error, std::move(on_response)) < 0) {
    ReportProblem("cannot call " + what + ": " + error->message);
    on_answer(nullptr);
  }
}

void DemoSession::ReportProblem(const std::string& text) {
  // Stays in every frame until another problem replaces it; nothing else clears it.
  last_problem_ = text;
  Print(text);
  Render();
}

std::string DemoSession::StateText() const {
  return std::string("push-to-talk: ") + (ptt_held_ ? "held" : "released") +
         ", muted: " + YesNo(muted_) + ", deafened: " + YesNo(deafened_);
}

void DemoSession::Print(const std::string& text) {
  fprintf(out_, "%s %s\n", Timestamp().c_str(), text.c_str());
  fflush(out_);  // Whoever reads a pipe sees each line as it happens.
}

// Sends the whole frame: always the same number of lines, so that the view keeps its layout.
void DemoSession::Render() {
  std::vector<std::string> lines = {
      "Corvel demo: the Dart side of this window",
      "Keys: push-to-talk " + settings_.ptt.name + ", mute " + settings_.mute.name + ", deafen " +
          settings_.deafen.name,
      "Keys come from " + key_source_,
      StateText(),
      processes_,
      last_problem_,
      "",
      "Key events (the keys work in any window):",
  };
  if (recent_edges_.empty()) lines.push_back("none yet");
  lines.insert(lines.end(), recent_edges_.begin(), recent_edges_.end());
  // Pads the edge rows to kShownEdges. With no edges: 8 fixed lines + "none yet" + 6 blanks = 15.
  // With 3 edges: 8 + 3 + 4 = 15.
  lines.resize(lines.size() + kShownEdges - std::max<size_t>(recent_edges_.size(), 1));
  g_autoptr(GError) error = nullptr;
  if (!driver_.Render(lines, &error)) {
    // Reported on stderr rather than through ReportProblem, which would render again.
    fprintf(stderr, "corvel_demo: cannot send a frame: %s\n", error->message);
  }
}

}  // namespace corvel_demo
