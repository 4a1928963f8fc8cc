#include "desktop_stack.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <glib/gstdio.h>
#include <linux/input-event-codes.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>

#include "x_keyboard.h"

namespace corvel_test {

namespace {

constexpr char kFrontendBusName[] = "org.freedesktop.portal.Desktop";
constexpr char kShellBusName[] = "org.gnome.Shell";
constexpr char kShellPath[] = "/org/gnome/Shell";
constexpr char kRemoteDesktopBusName[] = "org.gnome.Mutter.RemoteDesktop";
constexpr char kRemoteDesktopSessionInterface[] = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr char kIntrospectBusName[] = "org.gnome.Shell.Introspect";
// The title of the dialog in which GNOME asks the user to add an application's shortcuts.
constexpr char kDialogTitle[] = "Add Keyboard Shortcuts";
// Every process of a stack carries this variable with the stack's folder, so that whatever a
// stack started can be found, however it was started.
constexpr char kStackMarker[] = "CORVEL_DESKTOP_STACK";
// X keycodes of a server with the evdev rules (Xvfb's) are the Linux key codes plus 8.
constexpr int kEvdevToXKeycode = 8;
// A key that no test binds: Plasma 6's daemon re-maps the keyboard at the first key event of a
// fresh X server and reports a held shortcut released, so the stack spends that event on this.
constexpr int kWarmUpKey = KEY_SCROLLLOCK;
// How long a step of a stack's start-up, or GNOME's dialog, may take to come: the shell renders in
// software, and on two busy cores its start takes seconds. A healthy step takes far less.
constexpr unsigned kSlowStepTimeoutMs = 60000;
// GNOME's virtual monitor.
constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 800;
// Where GNOME's dialog has its Add button: at the right end of its header bar, this far from the
// window's top right corner. Its keyboard order changes with the number of shortcuts listed, so
// Add is clicked; Escape is Cancel.
constexpr int kAddFromRight = 40;
constexpr int kAddFromTop = 23;
constexpr int kClickAttempts = 5;
constexpr unsigned kClickAnsweredMs = 3000;

// A process of a stack and the bus name it owns once it has started, if any.
struct ProcessSpec {
  const char* name;
  const char* program;
  const char* bus_name;
};

constexpr ProcessSpec kPlasma5Processes[] = {
    {"shortcut-daemon", "/usr/bin/kglobalaccel5", "org.kde.kglobalaccel"},
    {"backend", "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde",
     "org.freedesktop.impl.portal.desktop.kde"},
    {"frontend", "/usr/libexec/xdg-desktop-portal", kFrontendBusName},
};
constexpr ProcessSpec kPlasma6Processes[] = {
    {"shortcut-daemon", "/usr/lib/x86_64-linux-gnu/libexec/kglobalacceld", "org.kde.kglobalaccel"},
    {"backend", "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde",
     "org.freedesktop.impl.portal.desktop.kde"},
    {"frontend", "/usr/libexec/xdg-desktop-portal", kFrontendBusName},
};
// dconf, where GNOME keeps the shortcuts it bound, the shell, and the settings' provider that
// draws the dialog: the bus starts nothing by itself.
constexpr ProcessSpec kGnomeProcesses[] = {
    {"settings", "/usr/libexec/dconf-service", "ca.desrt.dconf"},
    {"shell", "/usr/bin/gnome-shell", kShellBusName},
    {"dialog-provider", "/usr/libexec/gnome-control-center-global-shortcuts-provider",
     "org.gnome.Settings.GlobalShortcutsProvider"},
    {"backend", "/usr/libexec/xdg-desktop-portal-gnome",
     "org.freedesktop.impl.portal.desktop.gnome"},
    {"frontend", "/usr/libexec/xdg-desktop-portal", kFrontendBusName},
};

// In the order they start.
std::span<const ProcessSpec> ProcessesOf(Desktop desktop) {
  switch (desktop) {
    case Desktop::kPlasma5:
      return kPlasma5Processes;
    case Desktop::kPlasma6:
      return kPlasma6Processes;
    case Desktop::kGnome:
      return kGnomeProcesses;
  }
  return {};
}

const ProcessSpec* FindProcess(Desktop desktop, const std::string& name) {
  for (const ProcessSpec& spec : ProcessesOf(desktop)) {
    if (name == spec.name) return &spec;
  }
  return nullptr;
}

bool IsKde(Desktop desktop) { return desktop != Desktop::kGnome; }

double NowMs() { return g_get_monotonic_time() / 1000.0; }

// A session bus (or the GNOME shell's stand-in system bus) that starts no service by itself:
// whatever the desktop needs runs because the stack started it.
std::string BusConfig(const std::string& socket_path) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:path=" +
         socket_path +
         "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

bool WriteFile(const std::string& path, const std::string& contents, int mode = 0644) {
  return g_file_set_contents(path.c_str(), contents.c_str(), -1, nullptr) &&
         g_chmod(path.c_str(), mode) == 0;
}

// The environment of process `pid`, or empty when it is gone or unreadable.
std::string EnvironOf(int pid) {
  g_autofree gchar* contents = nullptr;
  gsize length = 0;
  g_autofree gchar* path = g_strdup_printf("/proc/%d/environ", pid);
  if (!g_file_get_contents(path, &contents, &length, nullptr)) return {};
  return std::string(contents, length);
}

}  // namespace

GDBusConnection* ConnectToBus(const std::string& address, GError** error) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
}

const char* DesktopName(Desktop desktop) {
  switch (desktop) {
    case Desktop::kPlasma5:
      return "Plasma5";
    case Desktop::kPlasma6:
      return "Plasma6";
    case Desktop::kGnome:
      return "Gnome";
  }
  return "unknown";
}

DesktopStack::DesktopStack() = default;

DesktopStack::~DesktopStack() { Stop(); }

::testing::AssertionResult DesktopStack::Start(Desktop desktop) {
  if (started_) return ::testing::AssertionFailure() << "The stack was started already";
  started_ = true;
  desktop_ = desktop;
  start_timings_.clear();
  const double started_ms = NowMs();
  if (geteuid() != 0) {
    return ::testing::AssertionFailure()
           << "A desktop stack needs root (it runs the desktops' daemons in a root of their own)";
  }
  if (auto prepared = PrepareFolders(); !prepared) return prepared;
  if (auto bus = StartBus("bus", &bus_address_, &inside_bus_); !bus) return bus;
  Timed("bus", started_ms);
  if (IsKde(desktop_)) {
    if (auto x = StartXServer(); !x) return x;
    Timed("xvfb", started_ms);
  } else {
    std::string system_bus_outside;
    if (auto bus = StartBus("system-bus", &system_bus_outside, &inside_system_bus_); !bus) {
      return bus;
    }
  }
  for (const ProcessSpec& spec : ProcessesOf(desktop_)) {
    if (auto started = StartProcess(spec.name, spec.bus_name); !started) return started;
    if (std::string(spec.name) == "shell") {
      if (auto ready = PrepareShell(); !ready) return ready;
    }
    Timed(spec.name, started_ms);
  }
  // The first key event of a fresh X server goes to a key nobody binds (see kWarmUpKey).
  if (IsKde(desktop_)) Tap(kWarmUpKey);
  return ::testing::AssertionSuccess();
}

void DesktopStack::Timed(const std::string& step, double started_ms) {
  start_timings_.emplace_back(step, NowMs() - started_ms);
}

::testing::AssertionResult DesktopStack::PrepareFolders() {
  if (desktop_ != Desktop::kPlasma5) {
    root_ = CORVEL_TRIXIE_ROOT;
    if (!g_file_test((root_ + "/.corvel-root-complete").c_str(), G_FILE_TEST_EXISTS)) {
      return ::testing::AssertionFailure()
             << "No Debian 13 root at " << root_
             << ": make it with tests/desktops/make_trixie_root.sh " << root_
             << " (ctest does, as the fixture desktops_trixie_root)";
    }
  }
  std::string outside = root_ + "/tmp/corvel-desktop-XXXXXX";
  if (g_mkdtemp(outside.data()) == nullptr) {
    return ::testing::AssertionFailure() << "Cannot make " << outside << ": " << g_strerror(errno);
  }
  dir_ = outside.substr(root_.size());
  marker_ = std::string(kStackMarker) + "=" + dir_;
  for (const char* sub : {"/home/.config", "/home/.local/share/applications", "/home/.cache",
                          "/runtime", "/bin", "/logs"}) {
    if (g_mkdir_with_parents((outside + sub).c_str(), 0700) != 0) {
      return ::testing::AssertionFailure() << "Cannot make " << outside << sub;
    }
  }
  return ::testing::AssertionSuccess();
}

std::string DesktopStack::HomeDir() const { return dir_.empty() ? "" : Outside(dir_ + "/home"); }

std::string DesktopStack::Outside(const std::string& inside_path) const {
  return root_ + inside_path;
}

::testing::AssertionResult DesktopStack::StartBus(const std::string& name,
                                                  std::string* outside_address,
                                                  std::string* inside_address) {
  const std::string socket = dir_ + "/" + name;
  const std::string config = Outside(dir_ + "/" + name + ".conf");
  // The daemon is this machine's; the stack's processes reach its socket inside the root.
  if (!WriteFile(config, BusConfig(Outside(socket)))) {
    return ::testing::AssertionFailure() << "Cannot write " << config;
  }
  *outside_address = "unix:path=" + Outside(socket);
  *inside_address = "unix:path=" + socket;
  g_autoptr(GError) error = nullptr;
  auto process =
      ChildProcess::Spawn({.argv = {"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork"},
                           .environment = {marker_},
                           .stderr_path = Outside(dir_ + "/logs/" + name)},
                          &error);
  if (!process)
    return ::testing::AssertionFailure() << "Cannot start dbus-daemon: " << error->message;
  // It listens once its socket accepts a connection.
  GDBusConnection* connection = nullptr;
  RunUntil(
      [&] {
        connection = ConnectToBus(*outside_address, nullptr);
        return connection != nullptr || process->exited();
      },
      kSlowStepTimeoutMs);
  processes_[name] = std::move(process);
  order_.push_back(name);
  if (connection == nullptr) {
    return ::testing::AssertionFailure() << "The " << name << " did not start: " << Logs();
  }
  if (name == "bus") {
    connection_ = connection;
  } else {
    g_object_unref(connection);
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult DesktopStack::StartXServer() {
  // -displayfd: Xvfb takes the first free display and writes its number once it is ready; here
  // into a file, read below. Xvfb runs on this machine: its abstract socket reaches into the root.
  const std::string number_file = Outside(dir_ + "/display");
  const int fd = open(number_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return ::testing::AssertionFailure() << "Cannot write " << number_file;
  g_autoptr(GError) error = nullptr;
  auto xvfb =
      ChildProcess::Spawn({.argv = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset",
                                    "-screen", "0", "1280x1024x24"},
                           .environment = {"PATH=" + std::string(g_getenv("PATH")), marker_},
                           .stderr_path = Outside(dir_ + "/logs/xvfb"),
                           .pass_fd = fd},
                          &error);
  close(fd);
  if (!xvfb) return ::testing::AssertionFailure() << "Cannot start Xvfb: " << error->message;
  std::string number;
  RunUntil(
      [&] {
        number = ReadFileOrEmpty(number_file);
        return number.ends_with('\n') || xvfb->exited();
      },
      kSlowStepTimeoutMs);
  processes_["xvfb"] = std::move(xvfb);
  order_.push_back("xvfb");
  if (!number.ends_with('\n'))
    return ::testing::AssertionFailure() << "Xvfb did not start: " << Logs();
  display_ = ":" + number.substr(0, number.size() - 1);
  keyboard_ = std::make_unique<XKeyboard>(display_);
  if (!keyboard_->connected()) {
    return ::testing::AssertionFailure() << "No XTEST on " << display_;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult DesktopStack::PrepareShell() {
  if (auto remote = StartRemoteDesktop(); !remote) return remote;
  // The shell opens its overview once it is up; typing goes to windows only once it is left.
  bool overview = false;
  const guint subscription = g_dbus_connection_signal_subscribe(
      connection_, kShellBusName, "org.freedesktop.DBus.Properties", "PropertiesChanged",
      kShellPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
         GVariant* parameters, gpointer data) {
        g_autoptr(GVariant) changed = g_variant_get_child_value(parameters, 1);
        gboolean active = FALSE;
        if (g_variant_lookup(changed, "OverviewActive", "b", &active)) {
          *static_cast<bool*>(data) = active;
        }
      },
      &overview, nullptr);
  g_autoptr(GVariant) initial = CallShell(kShellPath, "org.freedesktop.DBus.Properties", "Get",
                                          g_variant_new("(ss)", kShellBusName, "OverviewActive"),
                                          G_VARIANT_TYPE("(v)"), nullptr);
  if (initial != nullptr) {
    g_autoptr(GVariant) value = nullptr;
    g_variant_get(initial, "(v)", &value);
    overview = g_variant_get_boolean(value);
  }
  const bool opened = RunUntil([&] { return overview; }, kSlowStepTimeoutMs);
  if (opened) Tap(KEY_ESC);
  const bool left = opened && RunUntil([&] { return !overview; }, kSlowStepTimeoutMs);
  g_dbus_connection_signal_unsubscribe(connection_, subscription);
  if (!left) {
    return ::testing::AssertionFailure()
           << "The shell did not " << (opened ? "leave" : "open") << " its overview: " << Logs();
  }
  const std::string socket = Outside(dir_ + "/runtime/wayland-0");
  if (!g_file_test(socket.c_str(), G_FILE_TEST_EXISTS)) {
    return ::testing::AssertionFailure() << "No Wayland socket at " << socket;
  }
  wayland_socket_ = socket;
  return ::testing::AssertionSuccess();
}

// Keys go in through mutter's remote-desktop interface: a session of the test's own connection.
::testing::AssertionResult DesktopStack::StartRemoteDesktop() {
  if (auto up = WaitForName(kRemoteDesktopBusName, "shell"); !up) return up;
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) created = g_dbus_connection_call_sync(
      connection_, kRemoteDesktopBusName, "/org/gnome/Mutter/RemoteDesktop",
      "org.gnome.Mutter.RemoteDesktop", "CreateSession", nullptr, G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NONE, kDefaultTimeoutMs, nullptr, &error);
  if (created == nullptr) {
    return ::testing::AssertionFailure() << "No remote-desktop session: " << error->message;
  }
  const gchar* path = nullptr;
  g_variant_get(created, "(&o)", &path);
  remote_session_ = path;
  return CallRemoteDesktop("Start", nullptr);
}

GVariant* DesktopStack::CallShell(const char* path, const char* interface, const char* method,
                                  GVariant* parameters, const GVariantType* reply_type,
                                  GError** error) {
  // The shell's introspection has a bus name of its own, the same as its interface's.
  const char* bus_name =
      g_strcmp0(interface, kIntrospectBusName) == 0 ? kIntrospectBusName : kShellBusName;
  return g_dbus_connection_call_sync(connection_, bus_name, path, interface, method, parameters,
                                     reply_type, G_DBUS_CALL_FLAGS_NONE, kDefaultTimeoutMs, nullptr,
                                     error);
}

std::vector<std::string> DesktopStack::ArgvOf(const std::string& name) const {
  std::vector<std::string> program;
  if (const ProcessSpec* spec = FindProcess(desktop_, name)) program = {spec->program};
  if (name == "frontend") program.push_back("--verbose");
  // Unsafe mode opens the shell's introspection to the test, which watches for GNOME's dialog.
  if (name == "shell") {
    program.insert(program.end(), {"--headless", "--wayland", "--no-x11", "--virtual-monitor",
                                   "1280x800", "--unsafe-mode"});
  }
  if (root_.empty()) return program;
  // In a mount namespace of its own, with the root's /proc, /sys and /dev mounted there: they go
  // when the process does.
  std::vector<std::string> argv = {"/usr/bin/unshare",
                                   "--mount",
                                   "--propagation",
                                   "private",
                                   "--",
                                   "/bin/sh",
                                   CORVEL_DESKTOPS_DIR "/run_in_root.sh",
                                   root_};
  argv.insert(argv.end(), program.begin(), program.end());
  return argv;
}

std::vector<std::string> DesktopStack::EnvironmentOf(const std::string& name) const {
  const std::string home = dir_ + "/home";
  std::vector<std::string> environment = {
      marker_,
      // The stack's bin folder first: InstallAppIdentity puts programs there.
      "PATH=" + dir_ + "/bin:/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin",
      "HOME=" + home,
      "XDG_CONFIG_HOME=" + home + "/.config",
      "XDG_DATA_HOME=" + home + "/.local/share",
      "XDG_CACHE_HOME=" + home + "/.cache",
      "XDG_RUNTIME_DIR=" + dir_ + "/runtime",
      "DBUS_SESSION_BUS_ADDRESS=" + inside_bus_,
      "LANG=C.UTF-8",
      "NO_AT_BRIDGE=1",
  };
  if (IsKde(desktop_)) {
    // Without KDE as the desktop, the KDE backend offers no GlobalShortcuts.
    environment.insert(environment.end(), {"XDG_CURRENT_DESKTOP=KDE", "XDG_SESSION_TYPE=x11",
                                           "QT_QPA_PLATFORM=xcb", "DISPLAY=" + display_});
    return environment;
  }
  environment.insert(environment.end(),
                     {"XDG_CURRENT_DESKTOP=GNOME", "XDG_SESSION_TYPE=wayland",
                      "LIBGL_ALWAYS_SOFTWARE=1", "DBUS_SYSTEM_BUS_ADDRESS=" + inside_system_bus_});
  // The shell makes the Wayland display; everything else draws on it.
  if (name != "shell") {
    environment.insert(environment.end(), {"WAYLAND_DISPLAY=wayland-0", "GDK_BACKEND=wayland"});
  }
  return environment;
}

::testing::AssertionResult DesktopStack::StartProcess(const std::string& name,
                                                      const std::string& bus_name) {
  g_autoptr(GError) error = nullptr;
  auto process = ChildProcess::Spawn({.argv = ArgvOf(name),
                                      .environment = EnvironmentOf(name),
                                      .stderr_path = Outside(dir_ + "/logs/" + name)},
                                     &error);
  if (!process) {
    return ::testing::AssertionFailure() << "Cannot start " << name << ": " << error->message;
  }
  processes_[name] = std::move(process);
  if (std::find(order_.begin(), order_.end(), name) == order_.end()) order_.push_back(name);
  return WaitForName(bus_name, name);
}

// Owning its name is the last step of a daemon's start-up.
::testing::AssertionResult DesktopStack::WaitForName(const std::string& bus_name,
                                                     const std::string& name) {
  bool owned = false;
  const guint watch = g_bus_watch_name_on_connection(
      connection_, bus_name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        *static_cast<bool*>(data) = true;
      },
      nullptr, &owned, nullptr);
  ChildProcess& process = *processes_.at(name);
  RunUntil([&] { return owned || process.exited(); }, kSlowStepTimeoutMs);
  g_bus_unwatch_name(watch);
  if (!owned) {
    return ::testing::AssertionFailure() << name << " did not take " << bus_name << ": " << Logs();
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult DesktopStack::StopProcess(const std::string& name, bool crash) {
  auto found = processes_.find(name);
  const ProcessSpec* spec = FindProcess(desktop_, name);
  if (found == processes_.end() || spec == nullptr) {
    return ::testing::AssertionFailure() << "No " << name << " in this stack";
  }
  bool released = false;
  const guint watch = g_bus_watch_name_on_connection(
      connection_, spec->bus_name, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
      [](GDBusConnection*, const gchar*, gpointer data) { *static_cast<bool*>(data) = true; },
      &released, nullptr);
  found->second->Signal(crash ? SIGKILL : SIGTERM);
  const bool ended = found->second->WaitForExit().has_value() || found->second->exited();
  // Its name must be free before a new one starts, or the new one would find it taken.
  RunUntil([&] { return released; });
  g_bus_unwatch_name(watch);
  if (!ended || !released) {
    return ::testing::AssertionFailure() << name << " did not end: " << Logs();
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult DesktopStack::RestartFrontend(bool crash) {
  if (auto stopped = StopProcess("frontend", crash); !stopped) return stopped;
  return StartProcess("frontend", kFrontendBusName);
}

::testing::AssertionResult DesktopStack::RestartBackend(bool crash) {
  if (auto stopped = StopProcess("backend", crash); !stopped) return stopped;
  return StartProcess("backend", FindProcess(desktop_, "backend")->bus_name);
}

void DesktopStack::Key(int code, bool down) {
  if (IsKde(desktop_)) {
    if (!keyboard_ || keyboard_->broken()) {
      ADD_FAILURE() << "No X server to type on";
      return;
    }
    XTestFakeKeyEvent(keyboard_->display(), code + kEvdevToXKeycode, down ? True : False,
                      CurrentTime);
    XSync(keyboard_->display(), False);
    return;
  }
  EXPECT_TRUE(CallRemoteDesktop("NotifyKeyboardKeycode",
                                g_variant_new("(ub)", static_cast<guint32>(code), down)));
}

void DesktopStack::Tap(int code) {
  Key(code, true);
  Key(code, false);
}

bool DesktopStack::DialogShown() {
  if (desktop_ != Desktop::kGnome || connection_ == nullptr) return false;
  g_autoptr(GVariant) windows =
      CallShell("/org/gnome/Shell/Introspect", "org.gnome.Shell.Introspect", "GetWindows", nullptr,
                G_VARIANT_TYPE("(a{ta{sv}})"), nullptr);
  if (windows == nullptr) return false;
  g_autoptr(GVariant) list = g_variant_get_child_value(windows, 0);
  GVariantIter iter;
  g_variant_iter_init(&iter, list);
  guint64 id = 0;
  GVariant* properties = nullptr;
  bool shown = false;
  while (g_variant_iter_next(&iter, "{t@a{sv}}", &id, &properties)) {
    const gchar* title = nullptr;
    gboolean focused = FALSE;
    if (g_variant_lookup(properties, "title", "&s", &title) &&
        g_strcmp0(title, kDialogTitle) == 0 &&
        g_variant_lookup(properties, "has-focus", "b", &focused) && focused) {
      shown = true;
    }
    g_variant_unref(properties);
  }
  return shown;
}

::testing::AssertionResult DesktopStack::AnswerDialog(bool add) {
  if (desktop_ != Desktop::kGnome) {
    return ::testing::AssertionFailure() << DesktopName(desktop_) << " shows no dialog";
  }
  if (!RunUntil([&] { return DialogShown(); }, kSlowStepTimeoutMs)) {
    return ::testing::AssertionFailure() << "No \"" << kDialogTitle << "\" dialog: " << Logs();
  }
  if (!add) {
    Tap(KEY_ESC);
    if (!RunUntil([&] { return !DialogShown(); })) {
      return ::testing::AssertionFailure() << "The dialog stayed after Escape";
    }
    return ::testing::AssertionSuccess();
  }
  // The dialog settles its size, and so its place, in its first frames: a click that came too
  // early finds no button under it, and the next one looks up the place anew.
  for (int attempt = 0; attempt < kClickAttempts; ++attempt) {
    if (auto clicked = ClickAdd(); !clicked) return clicked;
    if (RunUntil([&] { return !DialogShown(); }, kClickAnsweredMs)) {
      return ::testing::AssertionSuccess();
    }
  }
  return ::testing::AssertionFailure()
         << "The dialog stayed after " << kClickAttempts << " clicks on Add";
}

// Clicks the Add button of the dialog that has the focus, with the remote-desktop session's
// pointer: its moves are relative, so it goes to the bottom right corner first (the top left one
// would open the overview) and from there to the button.
::testing::AssertionResult DesktopStack::ClickAdd() {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) evaluated =
      CallShell(kShellPath, kShellBusName, "Eval",
                g_variant_new("(s)",
                              "const r = global.display.focus_window.get_frame_rect(); "
                              "JSON.stringify([r.x, r.y, r.width, r.height])"),
                G_VARIANT_TYPE("(bs)"), &error);
  gboolean ok = FALSE;
  const gchar* frame = nullptr;
  if (evaluated != nullptr) g_variant_get(evaluated, "(b&s)", &ok, &frame);
  int x = 0, y = 0, width = 0, height = 0;
  if (!ok || sscanf(frame, "\"[%d,%d,%d,%d]\"", &x, &y, &width, &height) != 4) {
    return ::testing::AssertionFailure()
           << "No frame of the dialog: " << (error != nullptr ? error->message : frame);
  }
  const double target_x = x + width - kAddFromRight;
  const double target_y = y + kAddFromTop;
  for (GVariant* parameters :
       {g_variant_new("(dd)", 4.0 * kScreenWidth, 4.0 * kScreenHeight),
        g_variant_new("(dd)", target_x - (kScreenWidth - 1), target_y - (kScreenHeight - 1))}) {
    if (auto moved = CallRemoteDesktop("NotifyPointerMotionRelative", parameters); !moved) {
      return moved;
    }
  }
  for (const gboolean pressed : {gboolean{TRUE}, gboolean{FALSE}}) {
    if (auto clicked =
            CallRemoteDesktop("NotifyPointerButton", g_variant_new("(ib)", BTN_LEFT, pressed));
        !clicked) {
      return clicked;
    }
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult DesktopStack::CallRemoteDesktop(const char* method,
                                                           GVariant* parameters) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      connection_, kRemoteDesktopBusName, remote_session_.c_str(), kRemoteDesktopSessionInterface,
      method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, kDefaultTimeoutMs, nullptr, &error);
  if (reply == nullptr) return ::testing::AssertionFailure() << method << ": " << error->message;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult DesktopStack::InstallAppIdentity(const std::string& app_id,
                                                            const std::string& program) {
  if (dir_.empty()) return ::testing::AssertionFailure() << "The stack was not started";
  const std::string entry =
      Outside(dir_ + "/home/.local/share/applications/" + app_id + ".desktop");
  const std::string stand_in = Outside(dir_ + "/bin/" + program);
  // The frontend only checks that the program can be found; it never starts it.
  if (!WriteFile(stand_in, "#!/bin/sh\nexit 0\n", 0755) ||
      !WriteFile(entry, "[Desktop Entry]\nType=Application\nName=Corvel\nExec=" + program + "\n")) {
    return ::testing::AssertionFailure() << "Cannot write " << entry << " or " << stand_in;
  }
  return ::testing::AssertionSuccess();
}

std::map<std::string, std::string> DesktopStack::ClientEnvironment() const {
  // A Wayland session on every desktop, as Plasma's and GNOME's are by default: on KDE the
  // stack's X server then stands for XWayland, which gives a client its window but not the keys
  // of other windows.
  std::map<std::string, std::string> environment = {
      {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
      {"XDG_CURRENT_DESKTOP", IsKde(desktop_) ? "KDE" : "GNOME"},
      {"XDG_SESSION_TYPE", "wayland"},
  };
  if (IsKde(desktop_)) {
    environment["DISPLAY"] = display_;
  } else {
    environment["WAYLAND_DISPLAY"] = wayland_socket_;
    environment["GDK_BACKEND"] = "wayland";
  }
  return environment;
}

void DesktopStack::JoinClient(LaunchOptions* options) const {
  for (const auto& [name, value] : ClientEnvironment()) options->env[name] = value;
  if (!IsKde(desktop_)) options->unset_env.push_back("DISPLAY");
}

void DesktopStack::Stop() {
  keyboard_.reset();
  // Clients first, then the servers they talk to; the buses go last.
  for (auto name = order_.rbegin(); name != order_.rend(); ++name) processes_.erase(*name);
  order_.clear();
  processes_.clear();
  if (connection_ != nullptr) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_clear_object(&connection_);
  }
  // Whatever those processes started in turn, and left running, ends here too.
  const std::vector<int> outlived = RunningProcesses();
  outlived_stop_.insert(outlived_stop_.end(), outlived.begin(), outlived.end());
  for (int pid : outlived) kill(pid, SIGKILL);
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(Outside(dir_), ignored);
    dir_.clear();
  }
}

std::vector<int> DesktopStack::RunningProcesses() const {
  std::vector<int> pids;
  if (marker_.empty()) return pids;
  const std::string needle = std::string("\0", 1) + marker_ + std::string("\0", 1);
  g_autoptr(GDir) proc = g_dir_open("/proc", 0, nullptr);
  if (proc == nullptr) return pids;
  while (const gchar* entry = g_dir_read_name(proc)) {
    const int pid = atoi(entry);
    if (pid <= 0) continue;
    // A zombie has no environment left: it runs no more.
    const std::string environ = std::string("\0", 1) + EnvironOf(pid);
    if (environ.find(needle) != std::string::npos) pids.push_back(pid);
  }
  return pids;
}

std::vector<std::string> DesktopStack::MountsInRoot() const {
  std::vector<std::string> mounts;
  if (root_.empty()) return mounts;
  std::ifstream mountinfo("/proc/self/mountinfo");
  for (std::string line; std::getline(mountinfo, line);) {
    // The fifth field is the mount point.
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 5 && fields >> field; ++i) {
    }
    if (field == root_ || field.starts_with(root_ + "/")) mounts.push_back(field);
  }
  return mounts;
}

std::string DesktopStack::Logs() const {
  std::string logs;
  for (const std::string& name : order_) {
    logs += "--- " + name + ":\n" + ReadFileOrEmpty(Outside(dir_ + "/logs/" + name));
  }
  return logs;
}

}  // namespace corvel_test
