// A desktop's own GlobalShortcuts portal stack, headless, for one test: KDE Plasma 5.27 (this
// machine's packages), KDE Plasma 6.3 or GNOME 48 (Debian 13's, in the root that
// tests/desktops/make_trixie_root.sh makes). Each stack gets a private session bus whose
// configuration has no service directories (nothing is started behind the test's back), a fresh
// HOME and runtime folder, and ends whole with this object: its processes, and the /proc, /sys
// and /dev mounts of those in the root, which live in mount namespaces of their own.
//
//   corvel_test::DesktopStack stack;
//   ASSERT_TRUE(stack.Start(corvel_test::Desktop::kPlasma6));
//   ... a client joins with stack.ClientEnvironment() (or stack.JoinClient(&launch_options)) ...
//   stack.Key(KEY_F9, true);   // as the desktop takes keys: XTEST on KDE, mutter's
//   stack.Key(KEY_F9, false);  // remote-desktop interface on GNOME
//
// Clients run on this machine, outside the root: they reach the bus through its socket's path
// under the root, KDE's X server by its display number, GNOME's compositor through its Wayland
// socket's absolute path. Every wait runs the default main context, as the other harnesses do.
// Starting a stack needs root (chroot, mounts); one that cannot start fails with the reason.
#ifndef TESTS_SUPPORT_DESKTOP_STACK_H_
#define TESTS_SUPPORT_DESKTOP_STACK_H_

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host_harness.h"

namespace corvel_test {

class XKeyboard;

enum class Desktop {
  kPlasma5,  // Plasma 5.27: kglobalaccel5, its KDE backend, frontend 1.16; on this machine
  kPlasma6,  // Plasma 6.3: kglobalacceld, its KDE backend, frontend 1.20; in the Debian 13 root
  kGnome,    // GNOME 48: headless gnome-shell, the GNOME backend, frontend 1.20; in the root
};

// "Plasma5", "Plasma6", "Gnome": usable in test names.
const char* DesktopName(Desktop desktop);

// A new private connection to the bus at `address`, as a client of the bus; null on failure.
GDBusConnection* ConnectToBus(const std::string& address, GError** error);

// The desktop entry a frontend identifies a program by, for the Registry.
inline constexpr char kCorvelAppId[] = "app.corvel.corvel";

class DesktopStack {
 public:
  DesktopStack();
  ~DesktopStack();
  DesktopStack(const DesktopStack&) = delete;
  DesktopStack& operator=(const DesktopStack&) = delete;

  // Starts the stack and returns once the portal frontend owns its name (and, on GNOME, the
  // shell has left its overview). A second Start is refused.
  ::testing::AssertionResult Start(Desktop desktop);
  // Ends every process of the stack; also done by the destructor. Safe to call twice.
  void Stop();

  Desktop desktop() const { return desktop_; }
  // The session bus as a client on this machine reaches it.
  const std::string& bus_address() const { return bus_address_; }
  // The stack user's HOME as a process on this machine sees it (kglobalshortcutsrc is in its
  // .config, desktop entries in .local/share/applications). Empty after Stop.
  std::string HomeDir() const;
  // The test's own connection to that bus.
  GDBusConnection* connection() const { return connection_; }
  // What a client outside the stack needs to join it: DBUS_SESSION_BUS_ADDRESS,
  // XDG_CURRENT_DESKTOP, XDG_SESSION_TYPE, and DISPLAY (KDE) or WAYLAND_DISPLAY and
  // GDK_BACKEND=wayland (GNOME).
  std::map<std::string, std::string> ClientEnvironment() const;
  // The same into launch options for corvel; on GNOME, which has no X server, DISPLAY is unset.
  void JoinClient(LaunchOptions* options) const;

  // Presses (down) or releases a key given by its Linux key code, as the desktop takes keys, and
  // returns once the X server or the compositor has it. A test failure when that failed.
  void Key(int code, bool down);
  // Press and release with nothing between them. Plasma 6.3 reports the release of a bound key
  // tapped so only at the next key event: press bound keys with Key, and release them once the
  // client has their Activated.
  void Tap(int code);

  // GNOME: waits for the "Add Keyboard Shortcuts" dialog to have the focus and answers it with
  // Add (`add`: a click) or Cancel (Escape), through the remote-desktop session, and waits for it
  // to close. A failure when no dialog came.
  ::testing::AssertionResult AnswerDialog(bool add);
  // Whether that dialog is on screen now.
  bool DialogShown();

  // Ends the portal frontend (SIGTERM, as an update does; SIGKILL with `crash`) and starts a new
  // one; returns once it owns its name again. RestartBackend does the same for the desktop's
  // backend (the frontend is left running).
  ::testing::AssertionResult RestartFrontend(bool crash = false);
  ::testing::AssertionResult RestartBackend(bool crash = false);

  // Gives `app_id` an identity the frontend's Registry accepts: `<app_id>.desktop` in the stack
  // user's applications folder, whose Exec program `program` is in the stack's PATH.
  ::testing::AssertionResult InstallAppIdentity(const std::string& app_id = kCorvelAppId,
                                                const std::string& program = "corvel");

  // Processes started by the stack (or by its processes) that are still running.
  std::vector<int> RunningProcesses() const;
  // Those that outlived the orderly part of Stop (each process ended in turn, the buses last) and
  // were killed: a stack that ends whole leaves none.
  const std::vector<int>& outlived_stop() const { return outlived_stop_; }
  // Mounts of this machine's mount namespace inside the root: none ever, if the namespaces hold.
  std::vector<std::string> MountsInRoot() const;
  // Standard error of every process of the stack, for failure messages.
  std::string Logs() const;

  // How long the steps of the last Start took, in milliseconds, by step name.
  const std::vector<std::pair<std::string, double>>& start_timings() const {
    return start_timings_;
  }

 private:
  struct Process;
  ::testing::AssertionResult PrepareFolders();
  ::testing::AssertionResult StartBus(const std::string& name, std::string* outside_address,
                                      std::string* inside_address);
  ::testing::AssertionResult StartXServer();
  ::testing::AssertionResult PrepareShell();
  ::testing::AssertionResult StartRemoteDesktop();
  ::testing::AssertionResult StartProcess(const std::string& name, const std::string& bus_name);
  ::testing::AssertionResult StopProcess(const std::string& name, bool crash);
  ::testing::AssertionResult WaitForName(const std::string& bus_name, const std::string& name);
  std::vector<std::string> ArgvOf(const std::string& name) const;
  std::vector<std::string> EnvironmentOf(const std::string& name) const;
  std::string Outside(const std::string& inside_path) const;
  void Timed(const std::string& step, double started_ms);
  ::testing::AssertionResult ClickAdd();
  ::testing::AssertionResult CallRemoteDesktop(const char* method, GVariant* parameters);
  GVariant* CallShell(const char* path, const char* interface, const char* method,
                      GVariant* parameters, const GVariantType* reply_type, GError** error);

  Desktop desktop_ = Desktop::kPlasma5;
  std::string root_;         // the root the stack runs in; empty on this machine
  std::string dir_;          // the stack's folder, as its processes see it
  std::string marker_;       // the variable that marks the stack's processes; kept after Stop
  std::string bus_address_;  // for clients on this machine
  std::string inside_bus_;   // for the stack's processes
  std::string inside_system_bus_;
  std::string display_;                    // ":N" (KDE)
  std::string wayland_socket_;             // absolute path on this machine (GNOME)
  GDBusConnection* connection_ = nullptr;  // owned; the test's own, to the session bus
  std::unique_ptr<XKeyboard> keyboard_;    // KDE: XTEST
  std::string remote_session_;             // GNOME: mutter's remote-desktop session
  // Started processes by name, stopped in the reverse order of `order_`.
  std::map<std::string, std::unique_ptr<ChildProcess>> processes_;
  std::vector<std::string> order_;
  std::vector<std::pair<std::string, double>> start_timings_;
  std::vector<int> outlived_stop_;
  bool started_ = false;
};

}  // namespace corvel_test

#endif  // TESTS_SUPPORT_DESKTOP_STACK_H_
