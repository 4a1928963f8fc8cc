#include "shortcuts_client.h"

namespace corvel_test {

namespace {

constexpr char kPortalBusName[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kShortcutsInterface[] = "org.freedesktop.portal.GlobalShortcuts";
constexpr char kRegistryInterface[] = "org.freedesktop.host.portal.Registry";
constexpr char kRequestPathPrefix[] = "/org/freedesktop/portal/desktop/request/";
// GNOME's dialog comes from a program that renders in software: seconds on busy cores.
constexpr unsigned kDialogTimeoutMs = 60000;

// id -> trigger_description of a shortcut list (a(sa{sv})).
std::map<std::string, std::string> TriggersOf(GVariant* shortcuts) {
  std::map<std::string, std::string> triggers;
  if (shortcuts == nullptr || !g_variant_is_of_type(shortcuts, G_VARIANT_TYPE("a(sa{sv})"))) {
    return triggers;
  }
  GVariantIter iter;
  g_variant_iter_init(&iter, shortcuts);
  const gchar* id = nullptr;
  GVariant* properties = nullptr;
  while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
    const gchar* trigger = nullptr;
    triggers[id] =
        g_variant_lookup(properties, "trigger_description", "&s", &trigger) ? trigger : "";
    g_variant_unref(properties);
  }
  return triggers;
}

GVariant* ShortcutList(const std::vector<ShortcutsClient::Shortcut>& shortcuts) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
  for (const ShortcutsClient::Shortcut& shortcut : shortcuts) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&properties, "{sv}", "description",
                          g_variant_new_string(shortcut.description.c_str()));
    if (!shortcut.preferred_trigger.empty()) {
      g_variant_builder_add(&properties, "{sv}", "preferred_trigger",
                            g_variant_new_string(shortcut.preferred_trigger.c_str()));
    }
    g_variant_builder_add(&list, "(sa{sv})", shortcut.id.c_str(), &properties);
  }
  return g_variant_builder_end(&list);
}

ShortcutsClient::Reply ReplyOf(GVariant* parameters) {
  ShortcutsClient::Reply reply;
  g_autoptr(GVariant) results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &reply.response, &results);
  g_autoptr(GVariant) shortcuts = g_variant_lookup_value(results, "shortcuts", nullptr);
  reply.has_shortcuts = shortcuts != nullptr;
  const gchar* handle = nullptr;
  // Frontends give a session's handle as a string or as an object path.
  if (g_variant_lookup(results, "session_handle", "&s", &handle) ||
      g_variant_lookup(results, "session_handle", "&o", &handle)) {
    reply.session_handle = handle;
  }
  reply.triggers = TriggersOf(shortcuts);
  g_autofree gchar* text = g_variant_print(results, TRUE);
  reply.results = text;
  return reply;
}

}  // namespace

ShortcutsClient::~ShortcutsClient() { Disconnect(); }

void ShortcutsClient::Disconnect() {
  if (connection_ == nullptr) return;
  for (guint subscription : subscriptions_) {
    g_dbus_connection_signal_unsubscribe(connection_, subscription);
  }
  subscriptions_.clear();
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_clear_object(&connection_);
}

::testing::AssertionResult ShortcutsClient::Connect(const std::string& bus_address) {
  Disconnect();
  session_handle_.clear();
  session_closed_ = false;
  portal_owner_changes_ = 0;
  g_autoptr(GError) error = nullptr;
  connection_ = ConnectToBus(bus_address, &error);
  if (connection_ == nullptr) {
    return ::testing::AssertionFailure()
           << "Cannot connect to " << bus_address << ": " << error->message;
  }
  // The portal writes the caller's unique name into request paths: ":1.42" as "1_42". Knowing
  // the paths in advance lets us subscribe before calling, so no Response is missed.
  sender_element_.clear();
  for (const char* c = g_dbus_connection_get_unique_name(connection_) + 1; *c != '\0'; ++c) {
    sender_element_ += *c == '.' ? '_' : *c;
  }
  subscriptions_.push_back(g_dbus_connection_signal_subscribe(
      connection_, kPortalBusName, nullptr, nullptr, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      OnSignal, this, nullptr));
  subscriptions_.push_back(g_dbus_connection_signal_subscribe(
      connection_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      "/org/freedesktop/DBus", kPortalBusName, G_DBUS_SIGNAL_FLAGS_NONE, OnSignal, this, nullptr));
  return ::testing::AssertionSuccess();
}

// Called on the default main context for every signal of the portal and for its owner changes.
void ShortcutsClient::OnSignal(GDBusConnection*, const gchar*, const gchar* path,
                               const gchar* interface, const gchar* signal, GVariant* parameters,
                               gpointer data) {
  auto* self = static_cast<ShortcutsClient*>(data);
  const int64_t now_us = g_get_monotonic_time();
  if (g_strcmp0(signal, "NameOwnerChanged") == 0) {
    ++self->portal_owner_changes_;
    return;
  }
  if (g_strcmp0(signal, "Response") == 0) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
    Reply reply = ReplyOf(parameters);
    if (path == self->bind_request_) self->bind_reply_ = reply;
    self->responses_[path] = std::move(reply);
    return;
  }
  if (g_strcmp0(signal, "Closed") == 0) {
    if (path == self->session_handle_) self->session_closed_ = true;
    return;
  }
  if (g_strcmp0(interface, kShortcutsInterface) != 0 || g_variant_n_children(parameters) < 2) {
    return;
  }
  const gchar* session = nullptr;
  g_variant_get_child(parameters, 0, "&o", &session);
  // Every client hears every session's signals: only ours count.
  if (session != self->session_handle_) return;
  Signal received{.name = signal, .received_us = now_us};
  if (g_strcmp0(signal, "ShortcutsChanged") == 0) {
    g_autoptr(GVariant) shortcuts = g_variant_get_child_value(parameters, 1);
    received.triggers = TriggersOf(shortcuts);
  } else if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) {
    const gchar* id = nullptr;
    guint64 timestamp = 0;
    g_variant_get(parameters, "(&o&st@a{sv})", nullptr, &id, &timestamp, nullptr);
    received.id = id;
    received.timestamp = timestamp;
  }
  self->signals_.push_back(std::move(received));
}

std::string ShortcutsClient::RequestPath(const std::string& token) const {
  return kRequestPathPrefix + sender_element_ + "/" + token;
}

// Unique within the connection, as the portal asks of handle tokens, and a valid path element.
std::string ShortcutsClient::NewToken() { return "request" + std::to_string(++token_serial_); }

::testing::AssertionResult ShortcutsClient::Register(const std::string& app_id) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      connection_, kPortalBusName, kPortalPath, kRegistryInterface, "Register",
      g_variant_new("(sa{sv})", app_id.c_str(), nullptr), nullptr, G_DBUS_CALL_FLAGS_NONE,
      kDefaultTimeoutMs, nullptr, &error);
  if (reply == nullptr) return ::testing::AssertionFailure() << error->message;
  return ::testing::AssertionSuccess();
}

// Calls a method whose answer comes as the Response of the request named by `token`, and waits
// for it.
::testing::AssertionResult ShortcutsClient::Request(const char* method, GVariant* parameters,
                                                    const std::string& token, Reply* reply) {
  const std::string path = RequestPath(token);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) handle = g_dbus_connection_call_sync(
      connection_, kPortalBusName, kPortalPath, kShortcutsInterface, method, parameters,
      G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kDefaultTimeoutMs, nullptr, &error);
  if (handle == nullptr) return ::testing::AssertionFailure() << method << ": " << error->message;
  if (!RunUntil([&] { return responses_.count(path) != 0; })) {
    return ::testing::AssertionFailure() << "No Response to " << method;
  }
  *reply = responses_[path];
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult ShortcutsClient::CreateSession(const std::string& token,
                                                          const std::vector<Shortcut>& shortcuts,
                                                          Reply* reply) {
  const std::string request_token = NewToken();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token",
                        g_variant_new_string(request_token.c_str()));
  g_variant_builder_add(&options, "{sv}", "session_handle_token",
                        g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "shortcuts", ShortcutList(shortcuts));
  auto created = Request("CreateSession", g_variant_new("(a{sv})", &options), request_token, reply);
  if (!created) return created;
  session_handle_ = reply->session_handle;
  session_closed_ = false;
  if (session_handle_.empty()) {
    return ::testing::AssertionFailure() << "CreateSession gave no session: response "
                                         << reply->response << " " << reply->results;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult ShortcutsClient::StartBind(const std::vector<Shortcut>& shortcuts) {
  if (session_handle_.empty()) return ::testing::AssertionFailure() << "No session to bind";
  const std::string token = NewToken();
  bind_request_ = RequestPath(token);
  bind_reply_.reset();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) handle = g_dbus_connection_call_sync(
      connection_, kPortalBusName, kPortalPath, kShortcutsInterface, "BindShortcuts",
      g_variant_new("(o@a(sa{sv})sa{sv})", session_handle_.c_str(), ShortcutList(shortcuts), "",
                    &options),
      G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kDefaultTimeoutMs, nullptr, &error);
  if (handle == nullptr)
    return ::testing::AssertionFailure() << "BindShortcuts: " << error->message;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult ShortcutsClient::WaitForBindReply(Reply* reply, unsigned timeout_ms) {
  if (!RunUntil([&] { return bind_reply_.has_value(); }, timeout_ms)) {
    return ::testing::AssertionFailure() << "No Response to BindShortcuts";
  }
  *reply = *bind_reply_;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult ShortcutsClient::ListShortcuts(Reply* reply) {
  if (session_handle_.empty()) return ::testing::AssertionFailure() << "No session to list";
  const std::string token = NewToken();
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  return Request("ListShortcuts", g_variant_new("(oa{sv})", session_handle_.c_str(), &options),
                 token, reply);
}

::testing::AssertionResult ShortcutsClient::CloseSession() {
  if (session_handle_.empty()) return ::testing::AssertionFailure() << "No session to close";
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      connection_, kPortalBusName, session_handle_.c_str(), "org.freedesktop.portal.Session",
      "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, kDefaultTimeoutMs, nullptr, &error);
  if (reply == nullptr) return ::testing::AssertionFailure() << "Close: " << error->message;
  session_handle_.clear();
  return ::testing::AssertionSuccess();
}

std::optional<size_t> ShortcutsClient::WaitForSignal(const std::string& name, const std::string& id,
                                                     size_t from, unsigned timeout_ms) {
  std::optional<size_t> found;
  RunUntil(
      [&] {
        for (size_t i = from; i < signals_.size(); ++i) {
          if (signals_[i].name == name && (id.empty() || signals_[i].id == id)) {
            found = i;
            return true;
          }
        }
        return false;
      },
      timeout_ms);
  return found;
}

::testing::AssertionResult BindOnDesktop(DesktopStack& stack, ShortcutsClient& client,
                                         const std::string& session_token,
                                         const std::vector<ShortcutsClient::Shortcut>& shortcuts,
                                         ShortcutsClient::Reply* bound) {
  // Frontend 1.16 (Plasma 5.27) has no Registry; the newer ones want it before anything else.
  if (stack.desktop() != Desktop::kPlasma5) {
    if (auto registered = client.Register(kCorvelAppId); !registered) {
      return ::testing::AssertionFailure() << "Register: " << registered.message();
    }
  }
  ShortcutsClient::Reply created;
  if (auto session = client.CreateSession(session_token, shortcuts, &created); !session) {
    return session;
  }
  if (auto started = client.StartBind(shortcuts); !started) return started;
  if (stack.desktop() == Desktop::kGnome) {
    // GNOME asks its user unless it has bound this app's shortcuts before.
    RunUntil([&] { return client.bind_answered() || stack.DialogShown(); }, kDialogTimeoutMs);
    if (!client.bind_answered()) {
      if (auto answered = stack.AnswerDialog(true); !answered) return answered;
    }
  }
  return client.WaitForBindReply(bound);
}

}  // namespace corvel_test
