// The GlobalShortcuts portal as a desktop offers it, on a test's session bus: Debian's portal
// frontend (/usr/libexec/xdg-desktop-portal) forwarding to our test backend (portal_backend.cc),
// which the test drives in the desktop's place.
//
//   corvel_test::HostEnvironment env;
//   ASSERT_TRUE(env.Start());
//   corvel_test::PortalDesktop desktop;
//   ASSERT_TRUE(desktop.Start(env.bus_address(), env.Environment()));
//   ... ASSERT_TRUE(desktop.WaitForBinds(1));
//   desktop.Activate(desktop.binds()[0].session, "ptt");
//
// What the backend reports arrives on the default main context: the waits run it.
#ifndef TESTS_FAKES_PORTAL_BACKEND_PORTAL_DESKTOP_H_
#define TESTS_FAKES_PORTAL_BACKEND_PORTAL_DESKTOP_H_

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host_harness.h"
#include "main_loop.h"
#include "temp_dir.h"

namespace corvel_test {

class PortalDesktop {
 public:
  // One shortcut of a BindShortcuts request, as the backend received it.
  struct Shortcut {
    std::string id = {};
    std::string description = {};
    std::string preferred_trigger = {};  // empty when none was given
  };
  // A CreateSession (the shortcuts of its options) or a BindShortcuts request.
  struct Bind {
    std::string session = {};
    std::vector<Shortcut> shortcuts = {};
  };

  PortalDesktop() = default;
  ~PortalDesktop();
  PortalDesktop(const PortalDesktop&) = delete;
  PortalDesktop& operator=(const PortalDesktop&) = delete;

  // Starts the backend and then, with `with_frontend`, the frontend, on the bus at `bus_address`
  // with `environment` ("NAME=value", e.g. HostEnvironment::Environment()); returns once both
  // own their names.
  ::testing::AssertionResult Start(const std::string& bus_address,
                                   const std::vector<std::string>& environment,
                                   bool with_frontend = true);
  // Kills the frontend, as a crash would: it closes nobody's session on its way out.
  void KillFrontend();
  // Kills the frontend or the backend and starts a new one; returns once it owns its name again.
  // The new backend has forgotten every session and every setting a test made.
  ::testing::AssertionResult RestartFrontend();
  ::testing::AssertionResult RestartBackend();
  // Kills the bus daemon (SIGKILL), as when the session ends: connections close without a word
  // about the names on the bus.
  void KillBus();
  // Stops (SIGSTOP) or resumes the backend: a desktop that does not answer.
  void FreezeBackend(bool frozen);

  // As the desktop's user: press (Activated) or release (Deactivated) a shortcut of a session;
  // returns when the backend emitted the signal, on the monotonic clock (µs), or -1 after a test
  // failure.
  int64_t Activate(const std::string& session, const std::string& id);
  int64_t Deactivate(const std::string& session, const std::string& id);
  // Gives a bound shortcut another trigger (ShortcutsChanged).
  void ChangeTrigger(const std::string& session, const std::string& id, const std::string& trigger);
  // Bindings made from now on give `id` this trigger, whatever was preferred.
  void AssignTrigger(const std::string& id, const std::string& trigger);
  // While `hold`, the backend answers no CreateSession (though it reports each as created);
  // releasing answers those held back.
  void HoldSessions(bool hold);
  // The response of bindings from now on: 0 binds, 1 (cancelled by the user) or 2 refuse; with
  // `with_shortcuts`, the shortcuts are bound and listed in the answer all the same, as a desktop
  // that grants with 2 does.
  void SetBindResponse(uint32_t response, bool with_shortcuts = false);
  // How the desktop tells what it bound (portal_backend.cc): "plain", "create-session" (binds
  // CreateSession's shortcuts and answers BindShortcuts with none) or "list-only" (tells in
  // ListShortcuts only).
  void SetStyle(const std::string& style);
  // Closes a session from the desktop's side.
  void CloseSession(const std::string& session);

  // What the frontend asked of the backend so far, in order.
  const std::vector<std::string>& created() const { return created_; }
  // The sessions created, each with the shortcuts of CreateSession's options.
  const std::vector<Bind>& creations() const { return creations_; }
  // Every session created, bound and closed, in order: "created PATH", "bound PATH", "closed PATH".
  const std::vector<std::string>& history() const { return history_; }
  const std::vector<Bind>& binds() const { return binds_; }
  // Sessions the frontend closed on the backend (their application closed them or left).
  const std::vector<std::string>& closed() const { return closed_; }

  bool WaitForBinds(size_t count, unsigned timeout_ms = kDefaultTimeoutMs);
  bool WaitForClosed(const std::string& session, unsigned timeout_ms = kDefaultTimeoutMs);

  // Standard error of the frontend (started verbose) and the backend, for failure messages.
  std::string Logs() const;

 private:
  static void OnControlSignal(GDBusConnection* connection, const gchar* sender, const gchar* path,
                              const gchar* interface, const gchar* signal, GVariant* parameters,
                              gpointer data);
  ::testing::AssertionResult StartProcess(const std::vector<std::string>& argv,
                                          const std::vector<std::string>& environment,
                                          const std::string& name, const std::string& log,
                                          std::unique_ptr<ChildProcess>* process);
  int64_t EmitKey(const char* method, const std::string& session, const std::string& id);
  static std::vector<Shortcut> ShortcutsOf(GVariantIter* shortcuts);
  void Control(const char* method, GVariant* parameters);

  TempDir dir_;
  GDBusConnection* connection_ = nullptr;  // owned; the test's own, on the desktop's bus
  guint subscription_ = 0;
  std::unique_ptr<ChildProcess> backend_;
  std::unique_ptr<ChildProcess> frontend_;
  std::vector<std::string> environment_;  // the backend's and the frontend's
  std::vector<std::string> created_;
  std::vector<Bind> creations_;
  std::vector<std::string> history_;
  std::vector<Bind> binds_;
  std::vector<std::string> closed_;
};

}  // namespace corvel_test

#endif  // TESTS_FAKES_PORTAL_BACKEND_PORTAL_DESKTOP_H_
