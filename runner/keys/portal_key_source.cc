#include "portal_key_source.h"

#include <gio/gio.h>

#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "portal_key_names.h"
#include "ptt_actions.h"
#include "ptt_debug.h"

namespace ptt_hook {
namespace {

constexpr char kPortalBusName[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kShortcutsInterface[] = "org.freedesktop.portal.GlobalShortcuts";
constexpr char kRequestInterface[] = "org.freedesktop.portal.Request";
constexpr char kSessionInterface[] = "org.freedesktop.portal.Session";
constexpr char kRegistryInterface[] = "org.freedesktop.host.portal.Registry";
constexpr char kRequestPathPrefix[] = "/org/freedesktop/portal/desktop/request/";
constexpr char kSessionPathPrefix[] = "/org/freedesktop/portal/desktop/session/";
// The desktop file's id: newer portals take it as the app id of a program that is not sandboxed.
constexpr char kAppId[] = "app.corvel.corvel";
// The same session token at every start: KDE names the shortcuts' component after it when the
// app id is unknown, and a key it stored for one component is taken for every other, silently.
// The session's path still differs per connection, since it holds our unique name.
constexpr char kSessionToken[] = "corvel";
// The desktops' backends own names here; one that leaves the bus takes our session along.
constexpr char kBackendNamespace[] = "org.freedesktop.impl.portal.desktop";
constexpr guint32 kResponseSuccess = 0;
// The bus daemon answers its own methods at once; a daemon that does not must not hold up the
// main thread for D-Bus's default 25 s.
constexpr int kBusDaemonTimeoutMs = 1000;

// What the desktop shows the user for each action's shortcut.
struct ActionDescription {
  const char* action;
  const char* description;
};
constexpr ActionDescription kActionDescriptions[] = {
    {kActionPushToTalk, "Push to talk"},
    {kActionMute, "Mute microphone"},
    {kActionDeafen, "Deafen"},
};

const char* DescriptionOf(const std::string& action) {
  for (const ActionDescription& entry : kActionDescriptions) {
    if (action == entry.action) return entry.description;
  }
  return action.c_str();
}

// Session handles are object paths by the documentation and strings in some frontends' replies.
std::string PathOrString(GVariant* value) {
  if (value == nullptr) return {};
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    return g_variant_get_string(value, nullptr);
  }
  return {};
}

// The options of a request (a{sv}, floating): its handle token and, for CreateSession, the
// session's token and the shortcuts (a(sa{sv}), floating), which some desktops register from
// there only and ignore in BindShortcuts.
GVariant* RequestOptions(const std::string& request_token, GVariant* session_shortcuts = nullptr) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "handle_token",
                        g_variant_new_string(request_token.c_str()));
  if (session_shortcuts != nullptr) {
    g_variant_builder_add(&options, "{sv}", "session_handle_token",
                          g_variant_new_string(kSessionToken));
    g_variant_builder_add(&options, "{sv}", "shortcuts", session_shortcuts);
  }
  return g_variant_builder_end(&options);
}

// The shortcut id -> trigger_description pairs of a list of shortcuts (a(sa{sv})); a shortcut
// without a description is listed with an empty one.
Triggers TriggersOf(GVariant* shortcuts) {
  Triggers triggers;
  if (shortcuts == nullptr || !g_variant_is_of_type(shortcuts, G_VARIANT_TYPE("a(sa{sv})"))) {
    return triggers;
  }
  GVariantIter iter;
  g_variant_iter_init(&iter, shortcuts);
  const gchar* id = nullptr;
  GVariant* properties = nullptr;
  while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
    const gchar* trigger = "";
    g_variant_lookup(properties, "trigger_description", "&s", &trigger);
    triggers[id] = trigger;
    g_variant_unref(properties);
  }
  return triggers;
}

// A private connection to the session bus, made with `context` as the thread's default so that
// the connection's own events ("closed") are dispatched there; null when there is no bus. Our
// sessions end with it however the conversation with the portal stands. Main thread, or the
// portal thread when the portal came back.
GDBusConnection* ConnectWithinContext(GMainContext* context) {
  g_autoptr(GError) error = nullptr;
  g_autofree gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) {
    if (ptt_debug::Enabled()) g_message("ptt_hook: portal: no session bus: %s", error->message);
    return nullptr;
  }
  g_main_context_push_thread_default(context);
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_main_context_pop_thread_default(context);
  if (connection == nullptr && ptt_debug::Enabled()) {
    g_message("ptt_hook: portal: cannot connect to the session bus: %s", error->message);
  }
  return connection;
}

// Asks the bus daemon, which answers at once: whether the portal runs or the bus can start it.
bool BusAnswers(GDBusConnection* connection, const char* method, GVariant* parameters,
                const GVariantType* reply_type, GVariant** reply) {
  *reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
      parameters, reply_type, G_DBUS_CALL_FLAGS_NONE, kBusDaemonTimeoutMs, nullptr, nullptr);
  return *reply != nullptr;
}

// Whether the portal runs now.
bool PortalOwned(GDBusConnection* connection) {
  g_autoptr(GVariant) owned = nullptr;
  gboolean has_owner = FALSE;
  if (BusAnswers(connection, "NameHasOwner", g_variant_new("(s)", kPortalBusName),
                 G_VARIANT_TYPE("(b)"), &owned)) {
    g_variant_get(owned, "(b)", &has_owner);
  }
  return has_owner;
}

// Whether the portal is on the bus or can be started there, so that a desktop without one is
// ruled out at once and the next source tried. Main thread.
bool PortalOnBus(GDBusConnection* connection) {
  if (PortalOwned(connection)) return true;
  g_autoptr(GVariant) activatable = nullptr;
  if (BusAnswers(connection, "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"),
                 &activatable)) {
    g_autofree const gchar** names = nullptr;
    g_variant_get(activatable, "(^a&s)", &names);
    for (const gchar** name = names; name != nullptr && *name != nullptr; ++name) {
      if (g_strcmp0(*name, kPortalBusName) == 0) return true;
    }
  }
  if (ptt_debug::Enabled()) g_message("ptt_hook: portal: no portal on the session bus");
  return false;
}

// Where the user of this desktop gives a shortcut its key.
const char* ShortcutSettingsOfDesktop() {
  const gchar* desktop = g_getenv("XDG_CURRENT_DESKTOP");
  if (desktop != nullptr && strstr(desktop, "KDE") != nullptr) {
    return "KDE's System Settings (Keyboard, Shortcuts)";
  }
  if (desktop != nullptr && strstr(desktop, "GNOME") != nullptr) {
    return "GNOME's Settings (Apps, Corvel, Global Shortcuts)";
  }
  return "the desktop's shortcut settings";
}

// Said once per process: the frontend knows the Registry but not corvel, as when it runs from a
// build tree with no desktop entry. KDE then keys the shortcuts to the session's token, which
// lasts; GNOME binds nothing.
void WarnUnknownAppOnce(const GError* error) {
  static std::once_flag warned;
  std::call_once(warned, [error] {
    g_warning(
        "ptt_hook: the desktop does not know corvel as %s (%s): GNOME binds no keys for it; "
        "install corvel, or start the build tree's with ./x run --desktop-entry",
        kAppId, error->message);
  });
}

class PortalKeySource final : public KeySource {
 public:
  PortalKeySource() = default;
  ~PortalKeySource() override { Stop(); }

  const char* Name() const override { return "portal"; }
  StartResult Start(const Bindings& bindings, KeySink& sink) override;
  void UpdateBindings(const Bindings& bindings) override;
  void Stop() override;
  Triggers CurrentTriggers() const override;

 private:
  // Where the conversation with the portal stands. Portal thread.
  enum class Phase {
    kRegistering,  // on a new connection: the app id's Register asked, its reply awaited
    kCreating,     // CreateSession asked, its Response awaited
    kBinding,      // BindShortcuts asked, its Response awaited (the desktop may ask its user)
    kListing,      // ListShortcuts asked: the replies did not tell what was bound
    kBound,        // the desktop bound a key for at least one action: keys are delivered
    kClosing,      // a rebinding: the old session's Close asked, its reply awaited
    kIdle,         // no bindings, so no session
    kPortalGone,   // the portal (or its backend) left the bus: waiting for it to come back
    kUnavailable,  // OnAvailable(false) was reported; nothing more happens
  };

  // One portal session: created for one set of bindings and bound once. Portal thread.
  struct Session {
    std::string handle;        // the session's object path
    std::string request_path;  // the request whose Response is awaited; empty when none
    guint response_subscription = 0;
    guint closed_subscription = 0;
    Bindings bindings;                        // what it was created for
    std::map<std::string, int> action_codes;  // shortcut id -> the key code it stands for
    Triggers created_triggers;                // what CreateSession's answer said was bound
  };

  using ReplyHandler = void (PortalKeySource::*)(const char* method, const GError* error);
  // A method call on its way; `epoch` tells replies of earlier sessions and connections apart.
  struct PendingCall {
    PortalKeySource* source;
    const char* method;
    ReplyHandler handler;  // null: the reply does not matter
    guint epoch;
  };

  static gpointer ThreadMain(gpointer data);
  static gboolean QuitLoop(gpointer data);
  static gboolean TakeBindingsUpdate(gpointer data);
  static void OnConnectionClosed(GDBusConnection* connection, gboolean remote_peer_vanished,
                                 GError* error, gpointer data);
  static void OnCallDone(GObject* object, GAsyncResult* result, gpointer data);
  static void OnResponse(GDBusConnection* connection, const gchar* sender, const gchar* path,
                         const gchar* interface, const gchar* signal, GVariant* parameters,
                         gpointer data);
  static void OnSessionClosed(GDBusConnection* connection, const gchar* sender, const gchar* path,
                              const gchar* interface, const gchar* signal, GVariant* parameters,
                              gpointer data);
  static void OnShortcutSignal(GDBusConnection* connection, const gchar* sender, const gchar* path,
                               const gchar* interface, const gchar* signal, GVariant* parameters,
                               gpointer data);
  static void OnOwnerChanged(GDBusConnection* connection, const gchar* sender, const gchar* path,
                             const gchar* interface, const gchar* signal, GVariant* parameters,
                             gpointer data);

  // Portal thread, from here on.
  void RunOnThread();
  void FinishOnThread();
  void ApplyBindings(const Bindings& bindings);
  void Connected();
  void Registered(const char* method, const GError* error);
  void StartSession();
  void SessionCreated(guint32 response, GVariant* results);
  void BindShortcuts();
  void ShortcutsBound(guint32 response, GVariant* results);
  void ShortcutsListed(guint32 response, GVariant* results);
  void TakeBoundTriggers(const Triggers& reported);
  void WarnActionsWithoutKey(const Triggers& triggers);
  void Rebind();
  void OldSessionClosed(const char* method, const GError* error);
  void PortalLeft();
  void PortalReturned();
  void Disconnect();
  void GiveUpOnError(const char* method, const GError* error);
  static bool PortalGoneError(const GError* error);
  void HandleShortcutSignal(const gchar* signal, GVariant* parameters);
  void DropSession();
  void Wait();
  void SetTriggers(Triggers triggers);
  void GiveUp(const char* what, const GError* error);
  std::string AwaitResponse(Phase phase);
  GVariant* ShortcutList() const;
  void Call(const std::string& path, const char* interface, const char* method,
            GVariant* parameters, ReplyHandler handler);
  guint Subscribe(const char* interface, const char* member, const std::string& path,
                  GDBusSignalCallback callback);
  void Unsubscribe(guint* subscription);
  std::string NewToken();

  // Set on the main thread before the thread starts; read-only while it runs.
  KeySink* sink_ = nullptr;
  GMainContext* context_ = nullptr;  // owned; the portal thread's default context
  GMainLoop* loop_ = nullptr;        // owned
  Bindings initial_bindings_;
  // Made on the main thread before the thread starts, then the portal thread's, which closes it
  // and makes a new one when the portal comes back, and frees it as it ends.
  GDBusConnection* connection_ = nullptr;  // owned
  // Main thread.
  GThread* thread_ = nullptr;

  // The latest bindings from UpdateBindings, on their way to the portal thread.
  std::mutex update_mutex_;
  std::optional<Bindings> bindings_update_;

  // The desktop's triggers, read from any thread.
  mutable std::mutex triggers_mutex_;
  Triggers triggers_;

  // Portal thread only.
  GCancellable* cancellable_ = nullptr;  // owned; cancelled when stopping
  gulong closed_handler_ = 0;
  guint shortcut_signals_ = 0;
  guint portal_owner_signals_ = 0;
  guint backend_owner_signals_ = 0;
  std::string sender_element_;  // our unique name as the portal writes it into object paths
  Phase phase_ = Phase::kRegistering;
  Bindings wanted_;  // the latest bindings
  std::optional<Session> session_;
  std::set<int> held_;                        // codes reported down and not yet up
  std::set<std::string> warned_without_key_;  // the actions last logged as having no key
  bool delivering_ = false;                   // OnAvailable(true) was the last report
  bool portal_answered_ = false;  // the portal answered a request: it is there, or restarts
  bool stopping_ = false;
  int in_flight_ = 0;  // asynchronous operations whose callbacks are still to come
  guint epoch_ = 0;    // counts sessions and connections
  guint token_serial_ = 0;
};

KeySource::StartResult PortalKeySource::Start(const Bindings& bindings, KeySink& sink) {
  g_return_val_if_fail(thread_ == nullptr, StartResult::kFailed);
  context_ = g_main_context_new();
  connection_ = ConnectWithinContext(context_);
  if (connection_ == nullptr || !PortalOnBus(connection_)) {
    if (connection_ != nullptr) g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_clear_object(&connection_);
    g_clear_pointer(&context_, g_main_context_unref);
    return StartResult::kFailed;
  }
  sink_ = &sink;
  initial_bindings_ = bindings;
  {
    std::lock_guard lock(update_mutex_);
    bindings_update_.reset();  // left over from an earlier run
  }
  loop_ = g_main_loop_new(context_, FALSE);
  thread_ = g_thread_new("ptt-portal", ThreadMain, this);
  return StartResult::kPending;
}

void PortalKeySource::UpdateBindings(const Bindings& bindings) {
  if (thread_ == nullptr) return;
  {
    std::lock_guard lock(update_mutex_);
    bindings_update_ = bindings;
  }
  // At the priority of the portal's answers, so that an answer that comes after the update is
  // handled after it.
  g_autoptr(GSource) source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, TakeBindingsUpdate, this, nullptr);
  g_source_attach(source, context_);
}

// Portal thread. Several updates queued meanwhile leave only the latest to apply.
gboolean PortalKeySource::TakeBindingsUpdate(gpointer data) {
  auto* self = static_cast<PortalKeySource*>(data);
  std::optional<Bindings> update;
  {
    std::lock_guard lock(self->update_mutex_);
    update.swap(self->bindings_update_);
  }
  if (update) self->ApplyBindings(*update);
  return G_SOURCE_REMOVE;
}

void PortalKeySource::Stop() {
  if (thread_ == nullptr) return;
  {
    g_autoptr(GSource) source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_HIGH);
    g_source_set_callback(source, QuitLoop, loop_, nullptr);
    g_source_attach(source, context_);
  }
  g_thread_join(thread_);
  thread_ = nullptr;
  g_clear_pointer(&loop_, g_main_loop_unref);
  g_clear_pointer(&context_, g_main_context_unref);
  sink_ = nullptr;
  std::lock_guard lock(triggers_mutex_);
  triggers_.clear();
}

Triggers PortalKeySource::CurrentTriggers() const {
  std::lock_guard lock(triggers_mutex_);
  return triggers_;
}

// Whether a call failed because nobody owns the portal's name.
bool PortalKeySource::PortalGoneError(const GError* error) {
  return error != nullptr && (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                              g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER));
}

// Portal thread. Quitting from inside the loop: a quit made before the loop runs would be lost.
gboolean PortalKeySource::QuitLoop(gpointer data) {
  g_main_loop_quit(static_cast<GMainLoop*>(data));
  return G_SOURCE_REMOVE;
}

gpointer PortalKeySource::ThreadMain(gpointer data) {
  auto* self = static_cast<PortalKeySource*>(data);
  g_main_context_push_thread_default(self->context_);
  self->RunOnThread();
  g_main_loop_run(self->loop_);
  self->FinishOnThread();
  g_main_context_pop_thread_default(self->context_);
  return nullptr;
}

void PortalKeySource::RunOnThread() {
  cancellable_ = g_cancellable_new();
  wanted_ = initial_bindings_;
  delivering_ = false;
  portal_answered_ = false;
  stopping_ = false;
  Connected();
}

// Portal thread, once the loop has quit: ends every operation and runs their callbacks, which do
// nothing more, so that none is left holding this object.
void PortalKeySource::FinishOnThread() {
  stopping_ = true;
  g_cancellable_cancel(cancellable_);
  Disconnect();
  while (in_flight_ > 0) g_main_context_iteration(context_, TRUE);
  while (g_main_context_iteration(context_, FALSE)) {
  }
  held_.clear();
  g_clear_object(&cancellable_);
}

// Portal thread. Listens to what the portal tells every client on the connection just made, then
// registers the app id.
void PortalKeySource::Connected() {
  ++epoch_;
  phase_ = Phase::kRegistering;
  closed_handler_ = g_signal_connect(connection_, "closed", G_CALLBACK(OnConnectionClosed), this);
  // The portal writes the caller's unique name into request and session paths: ":1.42" as
  // "1_42". Knowing the paths in advance lets us subscribe before calling, so no answer is missed.
  std::string unique_name = g_dbus_connection_get_unique_name(connection_);
  sender_element_.clear();
  for (char c : unique_name.substr(1)) sender_element_ += c == '.' ? '_' : c;
  shortcut_signals_ = Subscribe(kShortcutsInterface, nullptr, kPortalPath, OnShortcutSignal);
  // A portal or backend that leaves the bus (an update, a crash) takes our session along without
  // a word; the one that comes back knows nothing of it.
  portal_owner_signals_ = g_dbus_connection_signal_subscribe(
      connection_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      "/org/freedesktop/DBus", kPortalBusName, G_DBUS_SIGNAL_FLAGS_NONE, OnOwnerChanged, this,
      nullptr);
  backend_owner_signals_ = g_dbus_connection_signal_subscribe(
      connection_, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      "/org/freedesktop/DBus", kBackendNamespace, G_DBUS_SIGNAL_FLAGS_MATCH_ARG0_NAMESPACE,
      OnOwnerChanged, this, nullptr);
  // Frontends that know the method want it before anything else, once per connection; older ones
  // answer that there is no such interface, and take an unsandboxed caller's app id as empty.
  Call(kPortalPath, kRegistryInterface, "Register", g_variant_new("(sa{sv})", kAppId, nullptr),
       &PortalKeySource::Registered);
}

// Portal thread. Forgets the connection and what was said on it; the portal closes our session
// with it.
void PortalKeySource::Disconnect() {
  DropSession();
  if (connection_ == nullptr) return;
  Unsubscribe(&shortcut_signals_);
  Unsubscribe(&portal_owner_signals_);
  Unsubscribe(&backend_owner_signals_);
  if (closed_handler_ != 0) g_signal_handler_disconnect(connection_, closed_handler_);
  closed_handler_ = 0;
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_clear_object(&connection_);
}

void PortalKeySource::OnConnectionClosed(GDBusConnection*, gboolean, GError* error, gpointer data) {
  static_cast<PortalKeySource*>(data)->GiveUp("the session bus connection closed", error);
}

void PortalKeySource::Registered(const char* method, const GError* error) {
  if (PortalGoneError(error)) {
    GiveUpOnError(method, error);
    return;
  }
  // A frontend without the Registry (before 1.20) identifies nobody: that is no news.
  if (error != nullptr && !g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) &&
      !g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
    WarnUnknownAppOnce(error);
  }
  StartSession();
}

// Portal thread. Creates a session for the latest bindings, or none when there are none.
void PortalKeySource::StartSession() {
  if (wanted_.empty()) {
    phase_ = Phase::kIdle;
    return;
  }
  ++epoch_;
  session_.emplace();
  session_->bindings = wanted_;
  for (const auto& [code, action] : wanted_) {
    // The first bound key of an action that has a name in the trigger notation stands for it,
    // so that the key it reports is the one the desktop was asked for.
    auto [entry, added] = session_->action_codes.emplace(action, code);
    if (!added && !PortalTriggerForKey(entry->second) && PortalTriggerForKey(code)) {
      entry->second = code;
    }
  }
  const std::string request_token = AwaitResponse(Phase::kCreating);
  session_->handle = kSessionPathPrefix + sender_element_ + "/" + kSessionToken;
  session_->closed_subscription =
      Subscribe(kSessionInterface, "Closed", session_->handle, OnSessionClosed);
  Call(kPortalPath, kShortcutsInterface, "CreateSession",
       g_variant_new("(@a{sv})", RequestOptions(request_token, ShortcutList())),
       &PortalKeySource::GiveUpOnError);
}

void PortalKeySource::SessionCreated(guint32 response, GVariant* results) {
  if (response != kResponseSuccess) {
    g_autofree gchar* what = g_strdup_printf("CreateSession refused (response %u)", response);
    GiveUp(what, nullptr);
    return;
  }
  g_autoptr(GVariant) handle = g_variant_lookup_value(results, "session_handle", nullptr);
  const std::string created = PathOrString(handle);
  if (created.empty()) {
    GiveUp("CreateSession gave no session", nullptr);
    return;
  }
  if (created != session_->handle) {
    Unsubscribe(&session_->closed_subscription);
    session_->handle = created;
    session_->closed_subscription =
        Subscribe(kSessionInterface, "Closed", session_->handle, OnSessionClosed);
  }
  g_autoptr(GVariant) shortcuts = g_variant_lookup_value(results, "shortcuts", nullptr);
  session_->created_triggers = TriggersOf(shortcuts);
  // The bindings changed while the session was being created: it binds once, so it is of no use.
  if (session_->bindings != wanted_) {
    Rebind();
    return;
  }
  BindShortcuts();
}

void PortalKeySource::BindShortcuts() {
  const std::string request_token = AwaitResponse(Phase::kBinding);
  Call(kPortalPath, kShortcutsInterface, "BindShortcuts",
       g_variant_new("(o@a(sa{sv})s@a{sv})", session_->handle.c_str(), ShortcutList(), "",
                     RequestOptions(request_token)),
       &PortalKeySource::GiveUpOnError);
}

// What was bound is read from the answer whatever its code: a desktop may grant with code 2 and
// the bound shortcuts. Without shortcuts in it, a refusal is one; otherwise CreateSession's answer
// told, or the portal is asked.
void PortalKeySource::ShortcutsBound(guint32 response, GVariant* results) {
  g_autoptr(GVariant) shortcuts = g_variant_lookup_value(results, "shortcuts", nullptr);
  Triggers bound = TriggersOf(shortcuts);
  if (!bound.empty()) {
    TakeBoundTriggers(bound);
  } else if (response != kResponseSuccess) {
    g_autofree gchar* what = g_strdup_printf("BindShortcuts refused (response %u)", response);
    GiveUp(what, nullptr);
  } else if (!session_->created_triggers.empty()) {
    TakeBoundTriggers(session_->created_triggers);
  } else {
    const std::string request_token = AwaitResponse(Phase::kListing);
    Call(kPortalPath, kShortcutsInterface, "ListShortcuts",
         g_variant_new("(o@a{sv})", session_->handle.c_str(), RequestOptions(request_token)),
         &PortalKeySource::GiveUpOnError);
  }
}

void PortalKeySource::ShortcutsListed(guint32, GVariant* results) {
  g_autoptr(GVariant) shortcuts = g_variant_lookup_value(results, "shortcuts", nullptr);
  TakeBoundTriggers(TriggersOf(shortcuts));
}

// Portal thread. Keys are delivered when the desktop bound a key for at least one action; an
// action it left without one is reported so.
void PortalKeySource::TakeBoundTriggers(const Triggers& reported) {
  Triggers triggers;
  bool any_key = false;
  for (const auto& [action, code] : session_->action_codes) {
    auto found = reported.find(action);
    triggers[action] = found != reported.end() ? found->second : std::string();
    any_key = any_key || !triggers[action].empty();
  }
  if (ptt_debug::Enabled()) {
    for (const auto& [action, trigger] : triggers) {
      g_message("ptt_hook: portal: %s bound to %s", action.c_str(),
                trigger.empty() ? "no key" : trigger.c_str());
    }
  }
  WarnActionsWithoutKey(triggers);
  if (!any_key) {
    GiveUp("the desktop bound no key", nullptr);
    return;
  }
  SetTriggers(std::move(triggers));
  phase_ = Phase::kBound;
  if (!delivering_) {
    delivering_ = true;
    sink_->OnAvailable(*this, true);
  }
}

// Portal thread. Tells the user, once for each set of such actions, which have no key and where
// to give them one.
void PortalKeySource::WarnActionsWithoutKey(const Triggers& triggers) {
  std::set<std::string> without_key;
  std::string names;
  for (const auto& [action, trigger] : triggers) {
    if (!trigger.empty()) continue;
    without_key.insert(action);
    names += (names.empty() ? "" : ", ") + action;
  }
  if (without_key == warned_without_key_) return;
  warned_without_key_ = without_key;
  if (without_key.empty()) return;
  g_warning("ptt_hook: the desktop bound no key for %s: set one in %s", names.c_str(),
            ShortcutSettingsOfDesktop());
}

void PortalKeySource::OnResponse(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                                 const gchar*, GVariant* parameters, gpointer data) {
  auto* self = static_cast<PortalKeySource*>(data);
  if (self->stopping_ || !self->session_ || self->session_->request_path != path ||
      !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
    return;
  }
  self->Unsubscribe(&self->session_->response_subscription);
  self->session_->request_path.clear();
  self->portal_answered_ = true;
  guint32 response = 0;
  g_autoptr(GVariant) results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &response, &results);
  if (ptt_debug::Enabled()) {
    g_autofree gchar* text = g_variant_print(results, FALSE);
    g_message("ptt_hook: portal: response %u %s", response, text);
  }
  switch (self->phase_) {
    case Phase::kCreating:
      return self->SessionCreated(response, results);
    case Phase::kBinding:
      return self->ShortcutsBound(response, results);
    case Phase::kListing:
      return self->ShortcutsListed(response, results);
    default:
      return;
  }
}

void PortalKeySource::OnSessionClosed(GDBusConnection*, const gchar*, const gchar* path,
                                      const gchar*, const gchar*, GVariant*, gpointer data) {
  auto* self = static_cast<PortalKeySource*>(data);
  if (self->stopping_ || !self->session_ || self->session_->handle != path) return;
  // The desktop ended it: nothing left to close.
  self->session_->handle.clear();
  self->GiveUp("the desktop closed the session", nullptr);
}

void PortalKeySource::OnShortcutSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                       const gchar* signal, GVariant* parameters, gpointer data) {
  auto* self = static_cast<PortalKeySource*>(data);
  if (self->stopping_ || !self->session_) return;
  self->HandleShortcutSignal(signal, parameters);
}

// Both the portal's name and the backends' namespace: a name that loses its owner (an update, a
// crash) ends our session; the portal's own name that finds one again lets us bind anew. Which
// backend serves the shortcuts is not told, so any backend's restart makes us bind anew.
void PortalKeySource::OnOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                     const gchar*, GVariant* parameters, gpointer data) {
  auto* self = static_cast<PortalKeySource*>(data);
  const gchar* name = nullptr;
  const gchar* old_owner = nullptr;
  const gchar* new_owner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
  if (self->stopping_ || self->phase_ == Phase::kUnavailable) return;
  if (old_owner[0] != '\0') self->PortalLeft();
  if (new_owner[0] != '\0' && self->phase_ == Phase::kPortalGone) {
    // A backend that is back is reached through the frontend, which must be there too.
    if (g_strcmp0(name, kPortalBusName) == 0 || PortalOwned(self->connection_)) {
      self->PortalReturned();
    }
  }
}

// Portal thread. The session went with the portal: the keys it held are let go now, and the
// source waits for the portal's return.
void PortalKeySource::PortalLeft() {
  if (phase_ == Phase::kPortalGone) return;
  if (ptt_debug::Enabled()) g_message("ptt_hook: portal: the portal left; waiting for it");
  if (session_) session_->handle.clear();  // nothing left to close
  DropSession();
  ++epoch_;  // the answers the portal owed us are lost with it
  phase_ = Phase::kPortalGone;
  Wait();
}

// Portal thread. The portal is back. The old session's path is still taken on its side for the
// old connection, so the shortcuts are bound anew on a new connection, under the same token.
void PortalKeySource::PortalReturned() {
  if (ptt_debug::Enabled()) g_message("ptt_hook: portal: the portal is back; binding again");
  Disconnect();
  connection_ = ConnectWithinContext(context_);
  if (connection_ == nullptr) {
    phase_ = Phase::kUnavailable;
    sink_->OnAvailable(*this, false);
    return;
  }
  Connected();
}

// Portal thread. Every subscriber hears every session's signals: only ours count.
void PortalKeySource::HandleShortcutSignal(const gchar* signal, GVariant* parameters) {
  if (g_variant_n_children(parameters) < 2) return;
  g_autoptr(GVariant) handle = g_variant_get_child_value(parameters, 0);
  if (PathOrString(handle) != session_->handle) return;
  g_autoptr(GVariant) second = g_variant_get_child_value(parameters, 1);
  if (g_strcmp0(signal, "ShortcutsChanged") == 0) {
    Triggers changed = TriggersOf(second);
    std::lock_guard lock(triggers_mutex_);
    for (auto& [action, trigger] : changed) {
      if (triggers_.count(action) != 0) triggers_[action] = std::move(trigger);
    }
    return;
  }
  if (phase_ != Phase::kBound) return;
  const bool down = g_strcmp0(signal, "Activated") == 0;
  if (!down && g_strcmp0(signal, "Deactivated") != 0) return;
  const std::string id = PathOrString(second);
  auto bound = session_->action_codes.find(id);
  if (bound == session_->action_codes.end()) return;
  const int code = bound->second;
  // One report per edge: desktops repeat Activated while the trigger is held. Deactivated always
  // ends the hold, even one that comes before the key's own release (KDE sends it when any other
  // key goes up), and then nothing at the release.
  const bool changed = down ? held_.insert(code).second : held_.erase(code) != 0;
  if (changed) sink_->OnKey(*this, code, down);
  if (ptt_debug::Enabled()) g_message("ptt_hook: portal: %s %s", signal, id.c_str());
}

// Portal thread.
void PortalKeySource::ApplyBindings(const Bindings& bindings) {
  if (stopping_ || bindings == wanted_) return;
  wanted_ = bindings;
  switch (phase_) {
    case Phase::kRegistering:
    case Phase::kCreating:  // checked when the session exists
    case Phase::kClosing:   // the next session takes the latest
    case Phase::kPortalGone:
    case Phase::kUnavailable:
      return;
    case Phase::kBinding:
    case Phase::kListing:
    case Phase::kBound:
      Rebind();
      return;
    case Phase::kIdle:
      StartSession();
      return;
  }
}

// Portal thread. A session binds once: the new bindings take a new session. The old one is
// closed first and its Close answered before the new one is asked for, since the desktop would
// take the key of the shortcut that both share away from the new one as it closes the old.
void PortalKeySource::Rebind() {
  Wait();
  const std::string handle = session_->handle;
  DropSession();
  ++epoch_;  // what is still on its way about the old session no longer counts
  phase_ = Phase::kClosing;
  Call(handle, kSessionInterface, "Close", nullptr, &PortalKeySource::OldSessionClosed);
}

// Portal thread. Whatever the answer: a session that could not be closed is gone already.
void PortalKeySource::OldSessionClosed(const char*, const GError*) {
  if (phase_ == Phase::kClosing) StartSession();
}

// Portal thread. Stops listening to the session; its shortcuts and their triggers are gone.
void PortalKeySource::DropSession() {
  if (!session_) return;
  SetTriggers({});
  Unsubscribe(&session_->response_subscription);
  Unsubscribe(&session_->closed_subscription);
  session_.reset();
}

// Portal thread. Keys stop coming until the desktop answers again: the monitor lets go of the
// held ones at once.
void PortalKeySource::Wait() {
  held_.clear();
  if (!delivering_) return;
  delivering_ = false;
  sink_->OnWaiting(*this);
}

void PortalKeySource::SetTriggers(Triggers triggers) {
  std::lock_guard lock(triggers_mutex_);
  triggers_ = std::move(triggers);
}

// Portal thread. Reports the source unable to deliver keys, once; the keys it held are the
// monitor's to let go.
void PortalKeySource::GiveUp(const char* what, const GError* error) {
  if (stopping_ || phase_ == Phase::kUnavailable) return;
  if (ptt_debug::Enabled()) {
    g_message("ptt_hook: portal: %s%s%s", what, error != nullptr ? ": " : "",
              error != nullptr ? error->message : "");
  }
  if (session_ && !session_->handle.empty()) {
    Call(session_->handle, kSessionInterface, "Close", nullptr, nullptr);
  }
  DropSession();
  phase_ = Phase::kUnavailable;
  held_.clear();
  sink_->OnAvailable(*this, false);
}

// Portal thread. The answer of a request comes in its Response; the reply only tells of errors.
// A portal that was gone when called, once it had answered us, restarts: it may have left before
// this connection listened for it, so whether it is back already is asked.
void PortalKeySource::GiveUpOnError(const char* method, const GError* error) {
  if (error == nullptr) return;
  if (PortalGoneError(error) && portal_answered_) {
    PortalLeft();
    if (PortalOwned(connection_)) PortalReturned();
    return;
  }
  g_autofree gchar* what = g_strdup_printf("%s failed", method);
  GiveUp(what, error);
}

// Portal thread. Names the next request and subscribes to its Response before the request is
// made, so that no answer is missed; the answer is awaited in `phase`. Returns the request's token,
// for its "handle_token" option.
std::string PortalKeySource::AwaitResponse(Phase phase) {
  const std::string token = NewToken();
  session_->request_path = kRequestPathPrefix + sender_element_ + "/" + token;
  session_->response_subscription =
      Subscribe(kRequestInterface, "Response", session_->request_path, OnResponse);
  phase_ = phase;
  return token;
}

// The session's shortcuts (a(sa{sv}), floating): one per action, with the bound key proposed.
GVariant* PortalKeySource::ShortcutList() const {
  GVariantBuilder shortcuts;
  g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
  for (const auto& [action, code] : session_->action_codes) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&properties, "{sv}", "description",
                          g_variant_new_string(DescriptionOf(action)));
    if (std::optional<std::string> trigger = PortalTriggerForKey(code)) {
      g_variant_builder_add(&properties, "{sv}", "preferred_trigger",
                            g_variant_new_string(trigger->c_str()));
    }
    g_variant_builder_add(&shortcuts, "(sa{sv})", action.c_str(), &properties);
  }
  return g_variant_builder_end(&shortcuts);
}

// Takes `parameters` when floating, as g_dbus_connection_call does.
void PortalKeySource::Call(const std::string& path, const char* interface, const char* method,
                           GVariant* parameters, ReplyHandler handler) {
  if (ptt_debug::Enabled()) g_message("ptt_hook: portal: %s %s", method, path.c_str());
  ++in_flight_;
  g_dbus_connection_call(connection_, kPortalBusName, path.c_str(), interface, method, parameters,
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable_, OnCallDone,
                         new PendingCall{this, method, handler, epoch_});
}

void PortalKeySource::OnCallDone(GObject* object, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
  PortalKeySource* self = call->source;
  --self->in_flight_;
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply =
      g_dbus_connection_call_finish(G_DBUS_CONNECTION(object), result, &error);
  // A reply about an earlier session or connection says nothing about the current one.
  if (self->stopping_ || call->handler == nullptr || call->epoch != self->epoch_) return;
  (self->*call->handler)(call->method, error);
}

// Signals from the portal only; the callback runs on this thread's context.
guint PortalKeySource::Subscribe(const char* interface, const char* member, const std::string& path,
                                 GDBusSignalCallback callback) {
  return g_dbus_connection_signal_subscribe(connection_, kPortalBusName, interface, member,
                                            path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                            callback, this, nullptr);
}

void PortalKeySource::Unsubscribe(guint* subscription) {
  if (*subscription != 0) g_dbus_connection_signal_unsubscribe(connection_, *subscription);
  *subscription = 0;
}

// Unique and not guessable, as the portal asks of request tokens, and a valid path element.
std::string PortalKeySource::NewToken() {
  g_autofree gchar* token = g_strdup_printf("corvel_%u_%u", ++token_serial_, g_random_int());
  return token;
}

}  // namespace

std::unique_ptr<KeySource> NewPortalKeySource() { return std::make_unique<PortalKeySource>(); }

}  // namespace ptt_hook
