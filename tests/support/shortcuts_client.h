// A plain client of the GlobalShortcuts portal, on a private connection of its own, that follows
// what the desktops' own implementations need (BindOnDesktop below); the reference that corvel's
// own use of the portal is measured and checked against.
//
//   corvel_test::ShortcutsClient client;
//   ASSERT_TRUE(client.Connect(stack.bus_address()));
//   corvel_test::ShortcutsClient::Reply bound;
//   ASSERT_TRUE(corvel_test::BindOnDesktop(stack, client, "corvel", {{"ptt", "Push to talk",
//   "F9"}},
//                                          &bound));
//   stack.Key(KEY_F9, true);
//   ASSERT_TRUE(client.WaitForSignal("Activated", "ptt"));
//
// Replies and signals arrive on the default main context: the waits run it.
#ifndef TESTS_SUPPORT_SHORTCUTS_CLIENT_H_
#define TESTS_SUPPORT_SHORTCUTS_CLIENT_H_

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop_stack.h"
#include "main_loop.h"

namespace corvel_test {

class ShortcutsClient {
 public:
  struct Shortcut {
    std::string id = {};
    std::string description = {};
    std::string preferred_trigger = {};  // empty: none is proposed
  };
  // The Response of a request.
  struct Reply {
    uint32_t response = 0;                        // 0 granted, 1 cancelled by the user, 2 otherwise
    bool has_shortcuts = false;                   // whether the results hold a "shortcuts" entry
    std::map<std::string, std::string> triggers;  // its id -> trigger_description pairs
    std::string session_handle;                   // CreateSession's
    std::string results;                          // the results as GVariant text, for reports
  };
  // A signal of our session.
  struct Signal {
    std::string name = {};    // "Activated", "Deactivated", "ShortcutsChanged"
    std::string id = {};      // the shortcut's; empty for ShortcutsChanged
    uint64_t timestamp = 0;   // the desktop's, in milliseconds
    int64_t received_us = 0;  // when it was dispatched here, on the monotonic clock
    std::map<std::string, std::string> triggers = {};  // ShortcutsChanged's new triggers
  };

  ShortcutsClient() = default;
  ~ShortcutsClient();
  ShortcutsClient(const ShortcutsClient&) = delete;
  ShortcutsClient& operator=(const ShortcutsClient&) = delete;

  // Opens a new private connection to the bus at `bus_address` (closing the previous one, which
  // ends its sessions on the portal's side) and listens to the portal's signals on it.
  ::testing::AssertionResult Connect(const std::string& bus_address);
  // org.freedesktop.host.portal.Registry.Register: the failure carries the frontend's error
  // (frontend 1.16 has no Registry: "No such interface").
  ::testing::AssertionResult Register(const std::string& app_id);
  // CreateSession with this session_handle_token and, in its options, the shortcuts; waits for
  // the Response. The session's handle is then session_handle().
  ::testing::AssertionResult CreateSession(const std::string& token,
                                           const std::vector<Shortcut>& shortcuts, Reply* reply);
  // BindShortcuts for the session; returns once the portal has taken the call. The Response may
  // come much later (GNOME waits for its user): WaitForBindReply.
  ::testing::AssertionResult StartBind(const std::vector<Shortcut>& shortcuts);
  bool bind_answered() const { return bind_reply_.has_value(); }
  ::testing::AssertionResult WaitForBindReply(Reply* reply,
                                              unsigned timeout_ms = kDefaultTimeoutMs);
  ::testing::AssertionResult ListShortcuts(Reply* reply);
  // Session.Close; the portal answers at once.
  ::testing::AssertionResult CloseSession();

  const std::string& session_handle() const { return session_handle_; }
  const std::vector<Signal>& signals() const { return signals_; }
  void ClearSignals() { signals_.clear(); }
  // Waits for a signal of that name (and shortcut id, unless empty) at index `from` or later;
  // returns its index.
  std::optional<size_t> WaitForSignal(const std::string& name, const std::string& id = {},
                                      size_t from = 0, unsigned timeout_ms = kDefaultTimeoutMs);
  // How often org.freedesktop.portal.Desktop changed owners (lost or found one) since Connect:
  // a restarted portal shows as two changes.
  int portal_owner_changes() const { return portal_owner_changes_; }
  // Whether the portal closed our session (Session.Closed).
  bool session_closed() const { return session_closed_; }

 private:
  static void OnSignal(GDBusConnection* connection, const gchar* sender, const gchar* path,
                       const gchar* interface, const gchar* signal, GVariant* parameters,
                       gpointer data);
  ::testing::AssertionResult Request(const char* method, GVariant* parameters,
                                     const std::string& token, Reply* reply);
  std::string RequestPath(const std::string& token) const;
  std::string NewToken();
  void Disconnect();

  GDBusConnection* connection_ = nullptr;  // owned
  std::vector<guint> subscriptions_;
  std::string sender_element_;  // our unique name as the portal writes it into object paths
  std::string session_handle_;
  std::map<std::string, Reply> responses_;  // by request path
  std::string bind_request_;                // the path of the pending BindShortcuts
  std::optional<Reply> bind_reply_;
  std::vector<Signal> signals_;
  int portal_owner_changes_ = 0;
  bool session_closed_ = false;
  unsigned token_serial_ = 0;
};

// Binds `shortcuts` as each desktop needs it: the app id registered first where the frontend
// has a Registry, the shortcut list both in CreateSession's options (Plasma 5.27 reads only
// those) and in BindShortcuts, GNOME's dialog answered with Add when it comes. `bound` is the
// BindShortcuts reply, whatever its response code (GNOME grants with 2).
::testing::AssertionResult BindOnDesktop(DesktopStack& stack, ShortcutsClient& client,
                                         const std::string& session_token,
                                         const std::vector<ShortcutsClient::Shortcut>& shortcuts,
                                         ShortcutsClient::Reply* bound);

}  // namespace corvel_test

#endif  // TESTS_SUPPORT_SHORTCUTS_CLIENT_H_
