/*
 * Runs the Dart side of a JSON-lines protocol over a Unix socket, using GIO's asynchronous accepts
 * and line reads on the main context. Listen starts an accept loop, and each accepted connection
 * becomes the latest one, whose reader reads line after line. HandleLine parses each line into an
 * event, which may be kept, routed by id to a waiting response handler, and passed to the event
 * handler. Calls and frames are built as JSON and written one line each, to the latest connection
 * only. pending_ counts unfinished async operations so that the destructor can cancel them and
 * wait.
 */
#include "dart_driver.h"

#include <gio/gunixsocketaddress.h>

namespace flutter_standin {

DartDriver::DartDriver(History history) : history_(history) {}

DartDriver::~DartDriver() {
  // cancellable_ is set only by Listen, so a driver that never listened has nothing pending to
  // wait for.
  if (cancellable_ != nullptr) {
    g_cancellable_cancel(cancellable_);
    // Cancelled operations finish on the next iterations; their callbacks point at this object.
    while (pending_ > 0) g_main_context_iteration(nullptr, TRUE);
  }
  // Each kept event holds a reference taken in HandleLine, released here.
  for (JsonObject* event : events_) json_object_unref(event);
  g_clear_object(&latest_lines_);
  for (GSocketConnection* connection : connections_) {
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    g_object_unref(connection);
  }
  g_clear_object(&listener_);
  g_clear_object(&cancellable_);
}

bool DartDriver::Listen(const std::string& path, GError** error) {
  // Listen may run only once; a second call returns false without replacing the listener.
  g_return_val_if_fail(listener_ == nullptr, false);
  listener_ = g_socket_listener_new();
  cancellable_ = g_cancellable_new();
  g_autoptr(GSocketAddress) address = g_unix_socket_address_new(path.c_str());
  if (!g_socket_listener_add_address(listener_, address, G_SOCKET_TYPE_STREAM,
                                     G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, error)) {
    // On failure nothing is pending, and the listener and cancellable stay set until the
    // destructor releases them.
    return false;
  }
  AcceptNext();
  return true;
}

void DartDriver::AcceptNext() {
  // Counted before the call, so the destructor's wait covers this accept until OnAccepted runs.
  ++pending_;
  g_socket_listener_accept_async(listener_, cancellable_, OnAccepted, this);
}

// Called on the main loop when an engine connects, or when the driver cancels the accept.
void DartDriver::OnAccepted(GObject* source, GAsyncResult* result, gpointer data) {
  auto* self = static_cast<DartDriver*>(data);
  // Decremented before any early return, so the count stays right on every path.
  --self->pending_;
  GSocketConnection* connection =
      g_socket_listener_accept_finish(G_SOCKET_LISTENER(source), result, nullptr, nullptr);
  // Any accept failure, cancellation included, ends the accept loop, because AcceptNext is not
  // called again.
  if (connection == nullptr) return;  // Cancelled: the driver is going away.
  self->connections_.push_back(connection);
  // The previous reader stays alive through its own pending read but is no longer tracked for
  // disconnects.
  g_clear_object(&self->latest_lines_);
  self->latest_lines_ =
      g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
  // Reset so that connected() is true for the new engine.
  self->latest_closed_ = false;
  self->ReadNextLine(self->latest_lines_);
  self->AcceptNext();
}

void DartDriver::ReadNextLine(GDataInputStream* lines) {
  ++pending_;
  // The pending read holds the stream, so earlier connections keep being read.
  g_data_input_stream_read_line_async(lines, G_PRIORITY_DEFAULT, cancellable_, OnLine, this);
}

// Called on the main loop with each line an engine writes, and once at its end of stream.
void DartDriver::OnLine(GObject* source, GAsyncResult* result, gpointer data) {
  auto* self = static_cast<DartDriver*>(data);
  --self->pending_;
  g_autoptr(GError) error = nullptr;
  g_autofree gchar* line = g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source),
                                                                     result, nullptr, &error);
  // No further read is queued, letting pending_ reach zero for the destructor's wait.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;  // Going away.
  if (line == nullptr) {
    // End of stream or a broken socket: that engine is gone.
    if (G_DATA_INPUT_STREAM(source) == self->latest_lines_ && !self->latest_closed_) {
      self->latest_closed_ = true;
      if (self->disconnect_handler_) self->disconnect_handler_();
    }
    return;
  }
  self->HandleLine(line);
  // The next read is queued only after this line is handled, so each connection's lines are
  // handled in order.
  self->ReadNextLine(G_DATA_INPUT_STREAM(source));
}

void DartDriver::HandleLine(const gchar* line) {
  g_autoptr(JsonParser) parser = json_parser_new();
  // A line that parses but holds an array or a scalar is also reported as malformed.
  if (!json_parser_load_from_data(parser, line, -1, nullptr) ||
      !JSON_NODE_HOLDS_OBJECT(json_parser_get_root(parser))) {
    if (malformed_line_handler_) malformed_line_handler_(line);
    return;
  }
  JsonObject* event = json_node_get_object(json_parser_get_root(parser));
  // The extra reference outlives the parser freed on return; under History::kDrop the event is
  // valid only while the handlers run.
  if (history_ == History::kKeep) events_.push_back(json_object_ref(event));
  if (StringMember(event, "event") == "response") {
    // extract removes the handler, so each id fires at most once; a missing id looks up -1, which
    // Call never issues because next_id_ starts at 1.
    auto handler =
        response_handlers_.extract(json_object_get_int_member_with_default(event, "id", -1));
    JsonObject* result = json_object_get_object_member(event, "result");
    // A response without an object result drops its handler without calling it.
    if (!handler.empty() && result != nullptr) handler.mapped()(result);
  }
  if (event_handler_) event_handler_(event);
}

std::vector<JsonObject*> DartDriver::EventsNamed(const std::string& name) const {
  std::vector<JsonObject*> named;
  for (JsonObject* event : events_) {
    if (StringMember(event, "event") == name) named.push_back(event);
  }
  return named;
}

JsonObject* DartDriver::FindResponse(int64_t id) const {
  // Only kept events are searched, so under History::kDrop this returns null every time.
  for (JsonObject* event : EventsNamed("response")) {
    if (json_object_get_int_member_with_default(event, "id", -1) == id) {
      return json_object_get_object_member(event, "result");
    }
  }
  return nullptr;
}

int64_t DartDriver::Call(const std::string& channel, const std::string& method,
                         const std::string& args_json, GError** error,
                         ResponseHandler on_response) {
  g_autoptr(JsonParser) parser = json_parser_new();
  // The arguments are checked before an id is taken, so a parse failure uses up no id.
  if (!json_parser_load_from_data(parser, args_json.c_str(), -1, error)) return -1;
  const int64_t id = next_id_++;
  g_autoptr(JsonBuilder) builder = json_builder_new();
  json_builder_begin_object(builder);
  json_builder_set_member_name(builder, "id");
  json_builder_add_int_value(builder, id);
  json_builder_set_member_name(builder, "channel");
  json_builder_add_string_value(builder, channel.c_str());
  json_builder_set_member_name(builder, "method");
  json_builder_add_string_value(builder, method.c_str());
  json_builder_set_member_name(builder, "args");
  // Copied because the parser owns its root and is freed on return.
  json_builder_add_value(builder, json_node_copy(json_parser_get_root(parser)));
  json_builder_end_object(builder);
  g_autoptr(JsonNode) message = json_builder_get_root(builder);
  if (!SendJson(message, error)) return -1;
  // The handler is registered only after a successful send, so a failed call leaves nothing
  // waiting, though its id is still used up.
  if (on_response) response_handlers_[id] = std::move(on_response);
  return id;
}

bool DartDriver::Render(const std::vector<std::string>& lines, GError** error) {
  g_autoptr(JsonBuilder) builder = json_builder_new();
  json_builder_begin_object(builder);
  json_builder_set_member_name(builder, "render");
  json_builder_begin_object(builder);
  json_builder_set_member_name(builder, "lines");
  json_builder_begin_array(builder);
  for (const std::string& line : lines) json_builder_add_string_value(builder, line.c_str());
  json_builder_end_array(builder);
  json_builder_end_object(builder);
  json_builder_end_object(builder);
  g_autoptr(JsonNode) message = json_builder_get_root(builder);
  return SendJson(message, error);
}

bool DartDriver::SendJson(JsonNode* message, GError** error) {
  g_autofree gchar* text = json_to_string(message, FALSE);
  return SendText(text, error);
}

bool DartDriver::SendText(const std::string& text, GError** error) {
  // Writes go only to the latest connection, and only while it has not ended.
  if (!connected()) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED, "no engine is connected");
    return false;
  }
  const std::string line = text + "\n";
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connections_.back()));
  // The write is synchronous: it writes the whole line or fails with error set.
  return g_output_stream_write_all(out, line.data(), line.size(), nullptr, nullptr, error);
}

std::string StringMember(JsonObject* object, const char* name) {
  JsonNode* node = object != nullptr ? json_object_get_member(object, name) : nullptr;
  // A member that is not a string, such as a number, gives an empty string just as an absent one
  // does.
  if (node == nullptr || json_node_get_value_type(node) != G_TYPE_STRING) return {};
  return json_node_get_string(node);
}

}  // namespace flutter_standin
