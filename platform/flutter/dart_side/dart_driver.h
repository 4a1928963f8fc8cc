// The Dart side of the stand-in engine's JSON-lines socket (FLUTTER_STANDIN_DART_SOCKET): listens
// on a Unix stream socket, takes the engine's events and sends it calls and frames to draw.
//
// Lines from the engine are events {"event": NAME, ...}: "started" {args}, "registrar" {plugin},
// "plugin_registered" {plugin, registrar}, "first_frame" {window_mapped}, "call" {channel,
// method, args} for each method the host invokes on Dart, "response" {id, result} for each call
// made here. Lines to the engine are calls {"id", "channel", "method", "args"} and frames
// {"render": {"lines": [...]}}.
//
// Everything runs on the thread-default main context of the thread that listens.
#ifndef PLATFORM_FLUTTER_DART_SIDE_DART_DRIVER_H_
#define PLATFORM_FLUTTER_DART_SIDE_DART_DRIVER_H_

#include <gio/gio.h>
#include <json-glib/json-glib.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace flutter_standin {

class DartDriver {
 public:
  // Whether past events stay readable through events(): tests look back at them, a long-running
  // Dart side reacts to each as it comes and keeps nothing.
  enum class History { kKeep, kDrop };
  // Receives one event; borrowed for the duration of the call.
  using EventHandler = std::function<void(JsonObject* event)>;
  // Receives the "result" of one response: {"success": V}, {"error": {code, message, details}}
  // or {"not_implemented": true}. Borrowed for the duration of the call.
  using ResponseHandler = std::function<void(JsonObject* result)>;

  explicit DartDriver(History history = History::kKeep);
  ~DartDriver();
  DartDriver(const DartDriver&) = delete;
  DartDriver& operator=(const DartDriver&) = delete;

  // Listens on a Unix stream socket at `path`. Engines may connect once this returns.
  bool Listen(const std::string& path, GError** error);

  // Called with every event, after it is kept (History::kKeep).
  void set_event_handler(EventHandler handler) { event_handler_ = std::move(handler); }
  // Called when the latest engine's connection ends.
  void set_disconnect_handler(std::function<void()> handler) {
    disconnect_handler_ = std::move(handler);
  }
  // Called with each line from an engine that is not a JSON object (the line is dropped).
  void set_malformed_line_handler(std::function<void(const std::string& line)> handler) {
    malformed_line_handler_ = std::move(handler);
  }

  // Engines that connected so far (a second engine in one test is usually a fault).
  size_t connections() const { return connections_.size(); }
  // Whether the latest engine is still connected.
  bool connected() const { return !connections_.empty() && !latest_closed_; }
  const std::vector<JsonObject*>& events() const { return events_; }
  // Kept events named `name`, in arrival order.
  std::vector<JsonObject*> EventsNamed(const std::string& name) const;
  // The "result" of the kept response to call `id`; null when it has not arrived.
  JsonObject* FindResponse(int64_t id) const;

  // Sends {"id","channel","method","args"} to the latest engine; `args_json` is JSON text ("null"
  // for none). `on_response` gets the result when the response arrives. Returns the call's id,
  // or -1 with `error` set when there is no engine, the arguments are not JSON or the write fails.
  int64_t Call(const std::string& channel, const std::string& method, const std::string& args_json,
               GError** error, ResponseHandler on_response = {});
  // Asks the latest engine's view to draw `lines` in place of what it drew before.
  bool Render(const std::vector<std::string>& lines, GError** error);
  // Sends one line as it is (a newline is added), whatever it holds: for messages of the
  // protocol the methods above do not cover, and for lines the engine should refuse.
  bool SendText(const std::string& text, GError** error);

 private:
  static void OnAccepted(GObject* source, GAsyncResult* result, gpointer data);
  static void OnLine(GObject* source, GAsyncResult* result, gpointer data);
  void AcceptNext();
  void ReadNextLine(GDataInputStream* lines);
  void HandleLine(const gchar* line);
  bool SendJson(JsonNode* message, GError** error);

  History history_;
  GSocketListener* listener_ = nullptr;
  GCancellable* cancellable_ = nullptr;          // Stops the pending accept and reads.
  std::vector<GSocketConnection*> connections_;  // Owned; calls go to the latest.
  GDataInputStream* latest_lines_ = nullptr;     // Borrowed; the latest connection's reader.
  bool latest_closed_ = false;
  int pending_ = 0;  // Accepts and reads not yet finished.
  int64_t next_id_ = 1;
  std::vector<JsonObject*> events_;  // Owned references.
  std::map<int64_t, ResponseHandler> response_handlers_;
  EventHandler event_handler_;
  std::function<void()> disconnect_handler_;
  std::function<void(const std::string&)> malformed_line_handler_;
};

// A string member of an event; "" when it is absent or not a string.
std::string StringMember(JsonObject* object, const char* name);

}  // namespace flutter_standin

#endif  // PLATFORM_FLUTTER_DART_SIDE_DART_DRIVER_H_
