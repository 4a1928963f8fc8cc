// A desktop's side of the GlobalShortcuts portal, for tests: the backend the real portal frontend
// forwards to, in place of a compositor. It binds whatever it is asked to bind and reports every
// request on a control interface of its own, through which a test also plays the user: presses
// and releases a shortcut, changes a trigger, refuses a binding, closes a session. It also answers
// in the desktops' other styles: binding from CreateSession's options and answering BindShortcuts
// without the list, or naming what was bound in ListShortcuts only.
//
//   portal_backend BUS_NAME
//
// Owns BUS_NAME on the session bus (the DBusName of the .portal file that names this backend); the
// frontend finds it there. Ends when it loses the name or the bus.
#include <gio/gio.h>

#include <map>
#include <string>
#include <vector>

#include "portal_backend_control.h"

namespace {

// Object path on which the backend's GlobalShortcuts interface is registered and from which
// Activated, Deactivated and ShortcutsChanged are emitted; the per-session objects live at their
// own session handles instead.
constexpr char kImplPath[] = "/org/freedesktop/portal/desktop";
constexpr char kImplShortcutsInterface[] = "org.freedesktop.impl.portal.GlobalShortcuts";
constexpr char kImplSessionInterface[] = "org.freedesktop.impl.portal.Session";
// Portal response codes: BindShortcuts answers kResponseOther for a session handle it does not
// know, and a test can set any other code through SetBindResponse.
constexpr guint32 kResponseSuccess = 0;
constexpr guint32 kResponseOther = 2;

// Parsed once in main; both interfaces declare a read-only version property, which GetVersion
// answers.
constexpr char kImplXml[] = R"xml(<node>
  <interface name="org.freedesktop.impl.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="o" name="handle" direction="in"/>
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="app_id" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="handle" direction="in"/>
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
    <method name="ListShortcuts">
      <arg type="o" name="handle" direction="in"/>
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="u" name="response" direction="out"/>
      <arg type="a{sv}" name="results" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/>
    </signal>
    <signal name="Deactivated">
      <arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/>
    </signal>
    <signal name="ShortcutsChanged">
      <arg type="o"/><arg type="a(sa{sv})"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.impl.portal.Session">
    <method name="Close"/>
    <signal name="Closed"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)xml";

// The test's side: every method is dispatched by OnControlMethod, and the three signals are sent
// through EmitControl whenever the frontend creates, binds or closes a session.
constexpr char kControlXml[] = R"xml(<node>
  <interface name="app.corvel.test.PortalBackend">
    <method name="Activate">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="shortcut_id" direction="in"/>
      <arg type="x" name="emitted_us" direction="out"/>
    </method>
    <method name="Deactivate">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="shortcut_id" direction="in"/>
      <arg type="x" name="emitted_us" direction="out"/>
    </method>
    <method name="ChangeTrigger">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="s" name="shortcut_id" direction="in"/>
      <arg type="s" name="trigger_description" direction="in"/>
    </method>
    <method name="AssignTrigger">
      <arg type="s" name="shortcut_id" direction="in"/>
      <arg type="s" name="trigger_description" direction="in"/>
    </method>
    <method name="HoldSessions">
      <arg type="b" name="hold" direction="in"/>
    </method>
    <method name="SetBindResponse">
      <arg type="u" name="response" direction="in"/>
      <arg type="b" name="with_shortcuts" direction="in"/>
    </method>
    <method name="SetStyle">
      <arg type="s" name="style" direction="in"/>
    </method>
    <method name="CloseSession">
      <arg type="o" name="session_handle" direction="in"/>
    </method>
    <signal name="SessionCreated">
      <arg type="o" name="session_handle"/>
      <arg type="s" name="app_id"/>
      <arg type="a(sa{sv})" name="shortcuts"/>
    </signal>
    <signal name="BindRequested">
      <arg type="o" name="session_handle"/>
      <arg type="a(sa{sv})" name="shortcuts"/>
    </signal>
    <signal name="SessionClosed">
      <arg type="o" name="session_handle"/>
    </signal>
  </interface>
</node>)xml";

// A shortcut as the backend reports it; trigger_description stays empty when the request had no
// preferred_trigger and no trigger was assigned to its id.
struct Shortcut {
  std::string id = {};
  std::string description = {};
  std::string trigger_description = {};
};

// Kept until DropSession; the registration id is what it needs to unregister the session's object.
struct Session {
  guint registration = 0;  // the exported impl Session object
  std::vector<Shortcut> shortcuts = {};
};

// Set in main before the loop runs; GDBus calls every handler below from that loop, so this state
// is shared without locking.
GDBusConnection* g_connection = nullptr;
GMainLoop* g_loop = nullptr;
GDBusNodeInfo* g_impl_info = nullptr;
GDBusNodeInfo* g_control_info = nullptr;
// Entries are added by CreateSession and removed only by DropSession, on the frontend's Close or
// the test's CloseSession.
std::map<std::string, Session> g_sessions;      // session handle -> what it bound
// Not tied to a session: an assignment applies to every later binding of that id, in any session,
// but not to shortcuts already bound.
std::map<std::string, std::string> g_assigned;  // shortcut id -> trigger the "user" chose
// Stays in force for every later BindShortcuts until a test sets another.
guint32 g_bind_response = kResponseSuccess;
bool g_bind_response_with_shortcuts = false;  // a refusal lists the shortcuts all the same
// How the desktop answers: "plain" binds in BindShortcuts and lists them in its answer;
// "create-session" binds CreateSession's shortcuts, lists them in that answer and ignores
// BindShortcuts' list, answering it with none; "list-only" binds in BindShortcuts but lists the
// shortcuts in ListShortcuts' answer only.
std::string g_style = "plain";
// While true, CreateSession records its invocation in g_held_creations instead of answering.
bool g_hold_sessions = false;
// CreateSession calls whose answer is held back, with their session handles.
std::vector<std::pair<GDBusMethodInvocation*, std::string>> g_held_creations;

// Every entry carries both a description and a trigger_description, empty strings included; the
// result is floating, so the builder or g_variant_new it is passed to takes it over.
GVariant* ShortcutsVariant(const std::vector<Shortcut>& shortcuts) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(sa{sv})"));
  for (const Shortcut& shortcut : shortcuts) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&properties, "{sv}", "description",
                          g_variant_new_string(shortcut.description.c_str()));
    g_variant_builder_add(&properties, "{sv}", "trigger_description",
                          g_variant_new_string(shortcut.trigger_description.c_str()));
    // Passing the nested builder ends it into the entry, so it needs no separate clear.
    g_variant_builder_add(&builder, "(sa{sv})", shortcut.id.c_str(), &properties);
  }
  return g_variant_builder_end(&builder);
}

// Broadcast (no destination) from the control object, so any test subscribed on the bus receives
// it.
void EmitControl(const char* signal, GVariant* parameters) {
  g_dbus_connection_emit_signal(g_connection, nullptr, corvel_test::kPortalBackendControlPath,
                                corvel_test::kPortalBackendControlInterface, signal, parameters,
                                nullptr);
}

// Forgets a session and stops exporting its object.
void DropSession(const std::string& handle) {
  // An unknown handle is a no-op, so a session closed by both the frontend and a test is dropped
  // once.
  auto session = g_sessions.find(handle);
  if (session == g_sessions.end()) return;
  // Unregistered before erase, since the registration id lives in the entry being erased.
  g_dbus_connection_unregister_object(g_connection, session->second.registration);
  g_sessions.erase(session);
}

// Called by the frontend on a session's object: the application closed it or left the bus.
void OnSessionMethod(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                     const gchar* method, GVariant*, GDBusMethodInvocation* invocation, gpointer) {
  // Any other method on the session object still gets an empty reply.
  if (g_strcmp0(method, "Close") == 0) {
    DropSession(path);
    // Emitted after the drop, so a test that sees SessionClosed finds the session already gone.
    EmitControl("SessionClosed", g_variant_new("(o)", path));
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Version 1 for any property of either interface.
GVariant* GetVersion(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                     GError**, gpointer) {
  return g_variant_new_uint32(1);
}

// No user data: OnSessionMethod learns which session from the object path.
const GDBusInterfaceVTable kSessionVTable = {OnSessionMethod, GetVersion, nullptr, {}};

// Declared ahead because CreateSession and HoldSessions both use it.
void AnswerCreateSession(GDBusMethodInvocation* invocation, const std::string& session_handle);

std::vector<Shortcut> BoundShortcuts(GVariant* requested);

// Creates the session at once; its answer waits while a test holds sessions back.
void CreateSession(GVariant* parameters, GDBusMethodInvocation* invocation) {
  const gchar* session_handle = nullptr;
  const gchar* app_id = nullptr;
  g_autoptr(GVariant) options = nullptr;
  // The request handle is skipped; the borrowed strings stay valid only for this call.
  g_variant_get(parameters, "(&o&o&s@a{sv})", nullptr, &session_handle, &app_id, &options);
  // A new reference, or nullptr when the options carry no shortcuts; the empty list is sunk into
  // an owned reference so the g_autoptr release balances in both cases and SessionCreated always
  // carries an array.
  g_autoptr(GVariant) requested =
      g_variant_lookup_value(options, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
  if (requested == nullptr) requested = g_variant_ref_sink(ShortcutsVariant({}));
  GDBusInterfaceInfo* interface =
      g_dbus_node_info_lookup_interface(g_impl_info, kImplSessionInterface);
  g_autoptr(GError) error = nullptr;
  guint registration = g_dbus_connection_register_object(g_connection, session_handle, interface,
                                                         &kSessionVTable, nullptr, nullptr, &error);
  // On failure the frontend gets the error and no session is recorded.
  if (registration == 0) {
    g_dbus_method_invocation_return_gerror(invocation, error);
    return;
  }
  // Starts with no shortcuts and replaces any earlier entry under the same handle.
  g_sessions[session_handle] = Session{.registration = registration};
  // In create-session style the triggers come from g_assigned as it stands now, at creation.
  if (g_style == "create-session") g_sessions[session_handle].shortcuts = BoundShortcuts(requested);
  // `requested` is not floating, so g_variant_new adds its own reference; SessionCreated goes out
  // before the answer, held or not.
  EmitControl("SessionCreated", g_variant_new("(os@a(sa{sv}))", session_handle, app_id, requested));
  if (g_hold_sessions) {
    // The session already exists, so BindShortcuts can succeed on it before the frontend has the
    // CreateSession answer.
    g_held_creations.emplace_back(invocation, session_handle);
    return;
  }
  AnswerCreateSession(invocation, session_handle);
}

// Always a success; a session closed while its answer was held is answered with an empty shortcut
// list.
void AnswerCreateSession(GDBusMethodInvocation* invocation, const std::string& session_handle) {
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&results, "{sv}", "session_id",
                        g_variant_new_string(session_handle.c_str()));
  // The frontend copies the list into its own answer.
  auto session = g_sessions.find(session_handle);
  // Outside create-session style this list is empty unless BindShortcuts ran while the answer was
  // held.
  g_variant_builder_add(&results, "{sv}", "shortcuts",
                        ShortcutsVariant(session != g_sessions.end() ? session->second.shortcuts
                                                                     : std::vector<Shortcut>{}));
  // Passing the builder ends it into the reply.
  g_dbus_method_invocation_return_value(invocation,
                                        g_variant_new("(ua{sv})", kResponseSuccess, &results));
}

// The shortcuts of `requested` (a(sa{sv})) with the triggers the desktop gives them: the one a test
// assigned, else the preferred one.
std::vector<Shortcut> BoundShortcuts(GVariant* requested) {
  // Keeps the requested order and duplicates. Example: ("copy", {description "Copy",
  // preferred_trigger "CTRL+c"}) with g_assigned {"copy": "F5"} gives id "copy", description
  // "Copy", trigger "F5".
  std::vector<Shortcut> shortcuts;
  GVariantIter iter;
  g_variant_iter_init(&iter, requested);
  const gchar* id = nullptr;
  GVariant* properties = nullptr;
  // The borrowed id points into `requested`; `properties` is a new reference, released at the end
  // of each round.
  while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
    Shortcut shortcut{.id = id};
    const gchar* value = nullptr;
    if (g_variant_lookup(properties, "description", "&s", &value)) shortcut.description = value;
    if (g_variant_lookup(properties, "preferred_trigger", "&s", &value)) {
      shortcut.trigger_description = value;
    }
    // An assigned trigger wins over the preferred one, and also applies when the request named
    // none.
    if (auto assigned = g_assigned.find(id); assigned != g_assigned.end()) {
      shortcut.trigger_description = assigned->second;
    }
    shortcuts.push_back(std::move(shortcut));
    g_variant_unref(properties);
  }
  return shortcuts;
}

// Binds every shortcut asked for, unless a test told it to refuse, and answers in the desktop's
// style.
void BindShortcuts(GVariant* parameters, GDBusMethodInvocation* invocation) {
  const gchar* session_handle = nullptr;
  g_autoptr(GVariant) requested = nullptr;
  g_variant_get(parameters, "(&o&o@a(sa{sv})&s@a{sv})", nullptr, &session_handle, &requested,
                nullptr, nullptr);
  // Sent before any check, so tests see requests on unknown sessions too.
  EmitControl("BindRequested", g_variant_new("(o@a(sa{sv}))", session_handle, requested));
  auto session = g_sessions.find(session_handle);
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  guint32 response = g_bind_response;
  // An unknown session gets kResponseOther and no shortcut list, whatever the test set.
  if (session == g_sessions.end()) {
    response = kResponseOther;
  } else if (response == kResponseSuccess || g_bind_response_with_shortcuts) {
    // create-session style keeps the list bound at creation and ignores this one.
    if (g_style != "create-session") session->second.shortcuts = BoundShortcuts(requested);
    // list-only, and any style string other than the two named, bind but add no shortcuts key to
    // the answer.
    if (g_style == "plain") {
      g_variant_builder_add(&results, "{sv}", "shortcuts",
                            ShortcutsVariant(session->second.shortcuts));
    } else if (g_style == "create-session") {
      g_variant_builder_add(&results, "{sv}", "shortcuts", ShortcutsVariant({}));
    }
  }
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(ua{sv})", response, &results));
}

// Always a success; for an unknown session the results have no shortcuts key.
void ListShortcuts(GVariant* parameters, GDBusMethodInvocation* invocation) {
  const gchar* session_handle = nullptr;
  g_variant_get(parameters, "(&o&o)", nullptr, &session_handle);
  auto session = g_sessions.find(session_handle);
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  if (session != g_sessions.end()) {
    g_variant_builder_add(&results, "{sv}", "shortcuts",
                          ShortcutsVariant(session->second.shortcuts));
  }
  g_dbus_method_invocation_return_value(invocation,
                                        g_variant_new("(ua{sv})", kResponseSuccess, &results));
}

// Called by the frontend.
void OnImplMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                  GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  // GDBus rejects calls the introspection data does not declare, so the remaining method here is
  // ListShortcuts.
  if (g_strcmp0(method, "CreateSession") == 0) {
    CreateSession(parameters, invocation);
  } else if (g_strcmp0(method, "BindShortcuts") == 0) {
    BindShortcuts(parameters, invocation);
  } else {
    ListShortcuts(parameters, invocation);
  }
}

// Emits Activated or Deactivated and answers when it did, on the monotonic clock (µs).
void EmitKey(const char* signal, GVariant* parameters, GDBusMethodInvocation* invocation) {
  const gchar* session_handle = nullptr;
  const gchar* id = nullptr;
  // Neither the session nor the id is checked against what was bound, so a test can activate any
  // shortcut id.
  g_variant_get(parameters, "(&o&s)", &session_handle, &id);
  const gint64 emitted_us = g_get_monotonic_time();
  // The signal's timestamp is in milliseconds while the reply gives microseconds: emitted_us
  // 5123456 becomes timestamp 5123. Sent before the reply on the same connection.
  g_dbus_connection_emit_signal(
      g_connection, nullptr, kImplPath, kImplShortcutsInterface, signal,
      g_variant_new("(ost@a{sv})", session_handle, id, static_cast<guint64>(emitted_us / 1000),
                    g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
      nullptr);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(x)", emitted_us));
}

void ChangeTrigger(GVariant* parameters, GDBusMethodInvocation* invocation) {
  const gchar* session_handle = nullptr;
  const gchar* id = nullptr;
  const gchar* trigger = nullptr;
  g_variant_get(parameters, "(&o&s&s)", &session_handle, &id, &trigger);
  std::vector<Shortcut> changed;
  // Only the named session is searched; g_assigned is not changed, so later binds keep their old
  // trigger.
  if (auto session = g_sessions.find(session_handle); session != g_sessions.end()) {
    for (Shortcut& shortcut : session->second.shortcuts) {
      if (shortcut.id != id) continue;
      shortcut.trigger_description = trigger;
      changed.push_back(shortcut);
    }
  }
  // Emitted even when nothing matched, then with an empty list, and listing only the shortcuts
  // that changed.
  g_dbus_connection_emit_signal(
      g_connection, nullptr, kImplPath, kImplShortcutsInterface, "ShortcutsChanged",
      g_variant_new("(o@a(sa{sv}))", session_handle, ShortcutsVariant(changed)), nullptr);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Closes a session as a desktop does when the user revokes it.
void CloseSession(GVariant* parameters, GDBusMethodInvocation* invocation) {
  const gchar* session_handle = nullptr;
  g_variant_get(parameters, "(&o)", &session_handle);
  // Closed is sent from the session's own path, and even for a session the backend does not know;
  // no SessionClosed control signal follows here.
  g_dbus_connection_emit_signal(g_connection, nullptr, session_handle, kImplSessionInterface,
                                "Closed", nullptr, nullptr);
  DropSession(session_handle);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Called by a test.
void OnControlMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer) {
  if (g_strcmp0(method, "Activate") == 0) {
    EmitKey("Activated", parameters, invocation);
  } else if (g_strcmp0(method, "Deactivate") == 0) {
    EmitKey("Deactivated", parameters, invocation);
  } else if (g_strcmp0(method, "ChangeTrigger") == 0) {
    ChangeTrigger(parameters, invocation);
  } else if (g_strcmp0(method, "AssignTrigger") == 0) {
    const gchar* id = nullptr;
    const gchar* trigger = nullptr;
    g_variant_get(parameters, "(&s&s)", &id, &trigger);
    // Affects only later bindings: shortcuts already bound keep their trigger until ChangeTrigger.
    g_assigned[id] = trigger;
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (g_strcmp0(method, "HoldSessions") == 0) {
    gboolean hold = FALSE;
    g_variant_get(parameters, "(b)", &hold);
    g_hold_sessions = hold;
    // Releasing answers every held creation in arrival order; holding again later affects only new
    // creations.
    if (!hold) {
      for (const auto& [held, session_handle] : g_held_creations) {
        AnswerCreateSession(held, session_handle);
      }
      g_held_creations.clear();
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (g_strcmp0(method, "SetBindResponse") == 0) {
    gboolean with_shortcuts = FALSE;
    // The response is read straight into the global; any value is accepted.
    g_variant_get(parameters, "(ub)", &g_bind_response, &with_shortcuts);
    g_bind_response_with_shortcuts = with_shortcuts;
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (g_strcmp0(method, "SetStyle") == 0) {
    const gchar* style = nullptr;
    g_variant_get(parameters, "(&s)", &style);
    // Not checked against the known styles.
    g_style = style;
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else {
    // The declared control methods leave CloseSession as the only one reaching this branch.
    CloseSession(parameters, invocation);
  }
}

const GDBusInterfaceVTable kImplVTable = {OnImplMethod, GetVersion, nullptr, {}};
// No property getter: the control interface declares no properties.
const GDBusInterfaceVTable kControlVTable = {OnControlMethod, nullptr, nullptr, {}};

// GDBus also calls this when the connection closes, which ends the main loop and the process.
void OnNameLost(GDBusConnection*, const gchar* name, gpointer) {
  g_printerr("portal_backend: lost %s or the bus\n", name);
  g_main_loop_quit(g_loop);
}

}  // namespace

int main(int argc, char** argv) {
  // Exit code 2 for bad usage, 1 when the session bus cannot be reached, 0 after the loop ends.
  if (argc != 2) {
    g_printerr("usage: portal_backend BUS_NAME\n");
    return 2;
  }
  g_autoptr(GError) error = nullptr;
  g_connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (g_connection == nullptr) {
    g_printerr("portal_backend: %s\n", error->message);
    return 1;
  }
  // The XML is constant, so parse errors are not checked.
  g_impl_info = g_dbus_node_info_new_for_xml(kImplXml, nullptr);
  g_control_info = g_dbus_node_info_new_for_xml(kControlXml, nullptr);
  // Both objects are registered before the name is requested, so the frontend finds them as soon
  // as it sees the name.
  g_dbus_connection_register_object(
      g_connection, kImplPath,
      g_dbus_node_info_lookup_interface(g_impl_info, kImplShortcutsInterface), &kImplVTable,
      nullptr, nullptr, nullptr);
  g_dbus_connection_register_object(
      g_connection, corvel_test::kPortalBackendControlPath,
      g_dbus_node_info_lookup_interface(g_control_info,
                                        corvel_test::kPortalBackendControlInterface),
      &kControlVTable, nullptr, nullptr, nullptr);
  g_loop = g_main_loop_new(nullptr, FALSE);
  // With DO_NOT_QUEUE a name already owned elsewhere is not waited for: OnNameLost runs and the
  // loop ends.
  g_bus_own_name_on_connection(g_connection, argv[1], G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, nullptr,
                               OnNameLost, nullptr, nullptr);
  g_main_loop_run(g_loop);
  return 0;
}
