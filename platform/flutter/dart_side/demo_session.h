// The demo Dart side: what `./x run` plays against corvel so that its three native services show.
// Once the engine has started it binds push-to-talk, mute and deafen keys on "corvel/ptt_hook",
// arms a push-to-talk track so that the cues play, asks "corvel/activity" for the running
// processes and "corvel/ptt_hook" where the keys come from every few seconds, and reports every key
// edge the host sends with the state it leads to. Each report is a time-stamped line on its output
// and, with the state, a frame of the view (the stand-in engine's render message).
#ifndef PLATFORM_FLUTTER_DART_SIDE_DEMO_SESSION_H_
#define PLATFORM_FLUTTER_DART_SIDE_DEMO_SESSION_H_

#include <glib.h>
#include <json-glib/json-glib.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "dart_driver.h"
#include "demo_keys.h"

namespace corvel_demo {

struct Settings {
  Key ptt;
  Key mute;
  Key deafen;
  unsigned poll_seconds;  // Between two questions for the running processes.
};

class DemoSession {
 public:
  // Plays on `driver`'s engines and writes its lines to `out`; `on_engine_gone` runs when the
  // engine's connection ends.
  DemoSession(flutter_standin::DartDriver& driver, Settings settings, FILE* out,
              std::function<void()> on_engine_gone);
  ~DemoSession();
  DemoSession(const DemoSession&) = delete;
  DemoSession& operator=(const DemoSession&) = delete;

 private:
  // Gets the success value of an answer, or null after a failed call was reported.
  using AnswerHandler = std::function<void(JsonNode* success)>;

  void OnEvent(JsonObject* event);
  void OnStarted(JsonObject* event);
  void OnCallFromHost(JsonObject* event);
  void Bind(const char* action, const char* label, const Key& key);
  void ArmTrack();
  // Asks where the keys come from, and shows it when it changed.
  void AskKeySource();
  void ShowKeySource(JsonNode* answer);
  static gboolean PollTick(gpointer data);
  void Poll();
  void ShowProcesses(JsonNode* names);
  // Calls the host; an error or not-implemented response, or a call that cannot be sent, is
  // reported before `on_answer` runs.
  void CallHost(const char* channel, const char* method, const std::string& args_json,
                AnswerHandler on_answer);
  void ReportProblem(const std::string& text);
  std::string StateText() const;
  void Print(const std::string& text);
  void Render();

  flutter_standin::DartDriver& driver_;
  const Settings settings_;
  FILE* const out_;
  std::function<void()> on_engine_gone_;
  guint poll_source_ = 0;        // The poll timer; 0 until the engine has started.
  bool poll_in_flight_ = false;  // A poll has no answer yet: the next tick skips.
  bool ptt_held_ = false;
  bool muted_ = false;
  bool deafened_ = false;
  std::string processes_ = "Asking corvel for the running processes...";
  std::string key_source_ = "(not known yet)";
  std::string last_problem_;
  std::deque<std::string> recent_edges_;  // Newest last; time-stamped.
};

}  // namespace corvel_demo

#endif  // PLATFORM_FLUTTER_DART_SIDE_DEMO_SESSION_H_
