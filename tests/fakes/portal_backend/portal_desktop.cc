/*
 * Brings up the GlobalShortcuts portal for a test by writing a .portal file that names the test
 * backend, then spawning the backend and the frontend with an environment that points the frontend
 * at that file, waiting each time until the child owns its bus name. One private bus connection
 * carries both directions. Synchronous calls to the backend's control interface play the user and
 * set how the backend behaves. A signal subscription records what the backend reports into vectors
 * that the wait methods poll by running the main context. Start must come first, since every call
 * that reaches the bus uses the connection it opens.
 */
#include "portal_desktop.h"

#include <glib/gstdio.h>
#include <signal.h>

#include <algorithm>

#include "portal_backend_control.h"

namespace corvel_test {

namespace {

constexpr char kFrontend[] = "/usr/libexec/xdg-desktop-portal";
constexpr char kFrontendBusName[] = "org.freedesktop.portal.Desktop";
// The frontend picks, for each portal, a backend whose .portal file lists the desktop of
// XDG_CURRENT_DESKTOP under UseIn, among the files in XDG_DESKTOP_PORTAL_DIR.
constexpr char kDesktopName[] = "corvel-test";

// The file names the backend's bus name as the one the frontend should call, claims only the
// GlobalShortcuts interface, and limits it to kDesktopName, which Start also sets as
// XDG_CURRENT_DESKTOP so that the frontend picks this file.
std::string PortalFile() {
  return std::string("[portal]\nDBusName=") + kPortalBackendBusName +
         "\nInterfaces=org.freedesktop.impl.portal.GlobalShortcuts;\nUseIn=" + kDesktopName + "\n";
}

// Asks the bus daemon whether anyone owns `name`. A failed call, for example after KillBus, leaves
// `owned` FALSE, so it reads as not owned.
bool NameHasOwner(GDBusConnection* connection, const std::string& name) {
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply != nullptr) g_variant_get(reply, "(b)", &owned);
  return owned;
}

}  // namespace

// Unsubscribing before the connection goes away stops OnControlSignal from being called later with
// a `this` that no longer exists.
PortalDesktop::~PortalDesktop() {
  if (connection_ != nullptr) {
    if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(connection_, subscription_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
}

::testing::AssertionResult PortalDesktop::Start(const std::string& bus_address,
                                                const std::vector<std::string>& environment,
                                                bool with_frontend) {
  g_autoptr(GError) error = nullptr;
  // A connection of its own to the bus at `bus_address`, made a message-bus connection so it can
  // call the daemon and receive signals. It does not use whatever session bus the test process
  // itself has.
  connection_ = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection_ == nullptr) {
    return ::testing::AssertionFailure()
           << "Cannot connect to " << bus_address << ": " << error->message;
  }
  // Subscribed before the backend is spawned so its first reports are not missed. The member is
  // left null, so every signal of the control interface at the control path from the backend's
  // name arrives here.
  subscription_ = g_dbus_connection_signal_subscribe(
      connection_, kPortalBackendBusName, kPortalBackendControlInterface, nullptr,
      kPortalBackendControlPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, OnControlSignal, this, nullptr);

  std::string portals = dir_.Child("portals");
  // The result is not checked; if the directory is missing, writing the file below fails instead.
  g_mkdir(portals.c_str(), 0700);
  std::string file = portals + "/" + kDesktopName + ".portal";
  if (!g_file_set_contents(file.c_str(), PortalFile().c_str(), -1, nullptr)) {
    return ::testing::AssertionFailure() << "Cannot write " << file;
  }
  // The copy is kept so that both restarts spawn with the same variables. The two appended
  // variables make the frontend use the .portal file just written.
  environment_ = environment;
  environment_.push_back(std::string("XDG_CURRENT_DESKTOP=") + kDesktopName);
  environment_.push_back("XDG_DESKTOP_PORTAL_DIR=" + portals);

  // The frontend looks for its backends when it starts: the backend comes first.
  auto started = StartProcess({CORVEL_PORTAL_BACKEND, kPortalBackendBusName}, environment_,
                              kPortalBackendBusName, "backend.stderr", &backend_);
  // Returns the backend's result as it is: a failure, or the success when no frontend is wanted.
  if (!started || !with_frontend) return started;
  return StartProcess({kFrontend, "--verbose"}, environment_, kFrontendBusName, "frontend.stderr",
                      &frontend_);
}

::testing::AssertionResult PortalDesktop::RestartFrontend() {
  KillFrontend();
  // Waiting for the dead frontend's name to be released matters because otherwise StartProcess
  // could find the old owner still listed and return before the new frontend took the name. The
  // wait's result is ignored.
  RunUntil([&] { return !NameHasOwner(connection_, kFrontendBusName); });
  return StartProcess({kFrontend, "--verbose"}, environment_, kFrontendBusName, "frontend.stderr",
                      &frontend_);
}

::testing::AssertionResult PortalDesktop::RestartBackend() {
  backend_->Signal(SIGKILL);
  // Either a successful wait or an exit already seen counts as the backend having died.
  EXPECT_TRUE(backend_->WaitForExit() || backend_->exited());
  // Waits as RestartFrontend does, so StartProcess sees the new backend's ownership and not the
  // old one's.
  RunUntil([&] { return !NameHasOwner(connection_, kPortalBackendBusName); });
  return StartProcess({CORVEL_PORTAL_BACKEND, kPortalBackendBusName}, environment_,
                      kPortalBackendBusName, "backend.stderr", &backend_);
}

::testing::AssertionResult PortalDesktop::StartProcess(const std::vector<std::string>& argv,
                                                       const std::vector<std::string>& environment,
                                                       const std::string& name,
                                                       const std::string& log,
                                                       std::unique_ptr<ChildProcess>* process) {
  // Spawns with stderr going to `log` inside dir_, then runs the main context until the child
  // exits or owns `name`. The second ownership check tells a child that took its name apart from
  // one that exited or ran past the timeout, and a failure quotes the child's stderr.
  g_autoptr(GError) error = nullptr;
  *process = ChildProcess::Spawn(
      {.argv = argv, .environment = environment, .stderr_path = dir_.Child(log)}, &error);
  if (!*process) {
    return ::testing::AssertionFailure() << "Cannot start " << argv[0] << ": " << error->message;
  }
  // Owning its name is the last step of its start-up.
  RunUntil([&] { return (*process)->exited() || NameHasOwner(connection_, name); });
  if (!NameHasOwner(connection_, name)) {
    return ::testing::AssertionFailure()
           << argv[0] << " did not take " << name << ": " << (*process)->Stderr();
  }
  return ::testing::AssertionSuccess();
}

void PortalDesktop::KillFrontend() {
  // Does nothing when no frontend was started, as after Start with `with_frontend` false.
  if (!frontend_) return;
  frontend_->Signal(SIGKILL);
  EXPECT_TRUE(frontend_->WaitForExit() || frontend_->exited());
}

void PortalDesktop::KillBus() {
  g_autoptr(GError) error = nullptr;
  // Asks the bus daemon for its own process id, using its own name, then kills that process
  // directly.
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.DBus"),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) {
    ADD_FAILURE() << "No pid of the bus daemon: " << error->message;
    return;
  }
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  EXPECT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
}

void PortalDesktop::FreezeBackend(bool frozen) {
  // Does nothing when no backend was started.
  if (backend_) backend_->Signal(frozen ? SIGSTOP : SIGCONT);
}

int64_t PortalDesktop::Activate(const std::string& session, const std::string& id) {
  return EmitKey("Activate", session, id);
}

int64_t PortalDesktop::Deactivate(const std::string& session, const std::string& id) {
  return EmitKey("Deactivate", session, id);
}

int64_t PortalDesktop::EmitKey(const char* method, const std::string& session,
                               const std::string& id) {
  g_autoptr(GError) error = nullptr;
  // The control method takes the session's object path and the shortcut id and replies with one
  // int64, the time the backend emitted the signal. Any failure returns -1 after a non-fatal test
  // failure.
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      connection_, kPortalBackendBusName, kPortalBackendControlPath, kPortalBackendControlInterface,
      method, g_variant_new("(os)", session.c_str(), id.c_str()), G_VARIANT_TYPE("(x)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) {
    ADD_FAILURE() << method << " failed: " << error->message;
    return -1;
  }
  gint64 emitted_us = 0;
  g_variant_get(reply, "(x)", &emitted_us);
  return emitted_us;
}

void PortalDesktop::ChangeTrigger(const std::string& session, const std::string& id,
                                  const std::string& trigger) {
  Control("ChangeTrigger", g_variant_new("(oss)", session.c_str(), id.c_str(), trigger.c_str()));
}

void PortalDesktop::AssignTrigger(const std::string& id, const std::string& trigger) {
  Control("AssignTrigger", g_variant_new("(ss)", id.c_str(), trigger.c_str()));
}

void PortalDesktop::HoldSessions(bool hold) { Control("HoldSessions", g_variant_new("(b)", hold)); }

void PortalDesktop::SetBindResponse(uint32_t response, bool with_shortcuts) {
  Control("SetBindResponse", g_variant_new("(ub)", response, with_shortcuts));
}

void PortalDesktop::SetStyle(const std::string& style) {
  Control("SetStyle", g_variant_new("(s)", style.c_str()));
}

void PortalDesktop::CloseSession(const std::string& session) {
  Control("CloseSession", g_variant_new("(o)", session.c_str()));
}

// Callers pass a floating variant from g_variant_new, which the call consumes, so none of them
// frees `parameters`. The reply type is null, so any reply counts as success. The reply is
// discarded, and a failed call only adds a non-fatal test failure.
void PortalDesktop::Control(const char* method, GVariant* parameters) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      connection_, kPortalBackendBusName, kPortalBackendControlPath, kPortalBackendControlInterface,
      method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) ADD_FAILURE() << method << " failed: " << error->message;
}

bool PortalDesktop::WaitForBinds(size_t count, unsigned timeout_ms) {
  // Counts every BindRequested since Start, not only new ones. For example, WaitForBinds(2) after
  // one bind waits for exactly one more.
  return RunUntil([&] { return binds_.size() >= count; }, timeout_ms);
}

bool PortalDesktop::WaitForClosed(const std::string& session, unsigned timeout_ms) {
  // Matches any close of `session` recorded since Start, including one a test already waited for.
  return RunUntil(
      [&] { return std::find(closed_.begin(), closed_.end(), session) != closed_.end(); },
      timeout_ms);
}

std::string PortalDesktop::Logs() const {
  // Reads both files at the time of the call, the frontend's section first.
  return "frontend:\n" + ReadFileOrEmpty(dir_.Child("frontend.stderr")) + "backend:\n" +
         ReadFileOrEmpty(dir_.Child("backend.stderr"));
}

// Called on the default main context for each report of the backend.
void PortalDesktop::OnControlSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* signal, GVariant* parameters, gpointer data) {
  // The `&o` and `&s` formats borrow strings from `parameters` that live only during this call,
  // which is why each is copied into a std::string. The nullptr skips SessionCreated's second
  // string. The shortcuts array comes as an iterator freed by g_autoptr. Signals with other names
  // are ignored.
  auto* self = static_cast<PortalDesktop*>(data);
  const gchar* session = nullptr;
  g_autoptr(GVariantIter) shortcuts = nullptr;
  if (g_strcmp0(signal, "SessionCreated") == 0) {
    g_variant_get(parameters, "(&o&sa(sa{sv}))", &session, nullptr, &shortcuts);
    self->created_.push_back(session);
    // created_ and creations_ grow together, so entry i of each describes the same session.
    self->creations_.push_back({.session = session, .shortcuts = ShortcutsOf(shortcuts)});
    self->history_.push_back(std::string("created ") + session);
  } else if (g_strcmp0(signal, "SessionClosed") == 0) {
    g_variant_get(parameters, "(&o)", &session);
    self->closed_.push_back(session);
    self->history_.push_back(std::string("closed ") + session);
  } else if (g_strcmp0(signal, "BindRequested") == 0) {
    g_variant_get(parameters, "(&oa(sa{sv}))", &session, &shortcuts);
    self->binds_.push_back({.session = session, .shortcuts = ShortcutsOf(shortcuts)});
    self->history_.push_back(std::string("bound ") + session);
  }
}

// Each element is an id and a vardict. `@a{sv}` hands out a new reference to the dict, which the
// loop releases after reading it. A key that is absent leaves its field empty. The id string is
// borrowed from the iterated array and is copied into the Shortcut.
std::vector<PortalDesktop::Shortcut> PortalDesktop::ShortcutsOf(GVariantIter* shortcuts) {
  std::vector<Shortcut> result;
  const gchar* id = nullptr;
  GVariant* properties = nullptr;
  while (g_variant_iter_next(shortcuts, "(&s@a{sv})", &id, &properties)) {
    Shortcut shortcut{.id = id};
    const gchar* value = nullptr;
    if (g_variant_lookup(properties, "description", "&s", &value)) shortcut.description = value;
    if (g_variant_lookup(properties, "preferred_trigger", "&s", &value)) {
      shortcut.preferred_trigger = value;
    }
    result.push_back(std::move(shortcut));
    g_variant_unref(properties);
  }
  return result;
}

}  // namespace corvel_test
