// The X server key source in the test process, against an Xvfb of the test's own, with keys
// injected through XTEST from connections of the test's own: which edges it reports and with
// which Linux key codes, what a keyboard grab or auto-repeat change, and how it ends when its
// connection breaks. Also built under ThreadSanitizer.
#include "x11_key_source.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host_harness.h"
#include "support/log_capture.h"
#include "x_keyboard.h"

// Xlib last: its macros (Bool, Status, None...) would clash with names in the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XI2.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;
using corvel_test::LogCapture;
using corvel_test::XKeyboard;
using ptt_hook::Bindings;
using ptt_hook::KeySink;
using ptt_hook::KeySource;
using StartResult = ptt_hook::KeySource::StartResult;

constexpr auto kReportTimeout = std::chrono::milliseconds(corvel_test::kDefaultTimeoutMs);

// One call the source made on its sink.
struct Report {
  enum class Kind { kKey, kAvailable };
  Kind kind;
  int code;    // kKey only
  bool value;  // down, or available
  bool operator==(const Report&) const = default;
};

Report Down(int code) { return {Report::Kind::kKey, code, true}; }
Report Up(int code) { return {Report::Kind::kKey, code, false}; }
Report Unavailable() { return {Report::Kind::kAvailable, 0, false}; }

std::ostream& operator<<(std::ostream& out, const Report& report) {
  if (report.kind == Report::Kind::kAvailable) {
    return out << (report.value ? "available" : "unavailable");
  }
  return out << report.code << (report.value ? " down" : " up");
}

// Records what the source reports, from its thread, and lets the test wait for it.
class RecordingSink final : public KeySink {
 public:
  void OnKey(KeySource&, int code, bool down) override { Add({Report::Kind::kKey, code, down}); }
  void OnAvailable(KeySource&, bool available) override {
    Add({Report::Kind::kAvailable, 0, available});
  }
  void OnWaiting(KeySource&) override { ADD_FAILURE() << "The X server source never waits"; }

  // Waits until the reports so far satisfy `done`; false, and a test failure, after
  // kReportTimeout.
  bool WaitUntil(const std::function<bool(const std::vector<Report>&)>& done) {
    std::unique_lock lock(mutex_);
    if (arrived_.wait_for(lock, kReportTimeout, [&] { return done(reports_); })) return true;
    ADD_FAILURE() << "The reports did not come; " << reports_.size() << " arrived";
    return false;
  }

  // Waits until `count` reports have arrived.
  bool WaitForCount(size_t count) {
    return WaitUntil([&](const std::vector<Report>& reports) { return reports.size() >= count; });
  }

  std::vector<Report> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  void Add(const Report& report) {
    {
      std::lock_guard lock(mutex_);
      reports_.push_back(report);
    }
    arrived_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Report> reports_;
};

// I/O error handlers a toolkit installs before the key source starts (GDK's ends the process).
// Installed once, before the first source starts, so that the source chains to it.
int g_toolkit_io_errors = 0;
int RecordToolkitIOError(Display*) {
  ++g_toolkit_io_errors;
  return 0;
}

// Threads of this process, from /proc.
size_t ThreadCount() {
  size_t count = 0;
  DIR* tasks = opendir("/proc/self/task");
  while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
  closedir(tasks);
  return count;
}

// Sets an environment variable (or unsets it, for nullopt) for the life of this object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = g_getenv(name)) old_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Set(const std::optional<std::string>& value) {
    if (value) {
      g_setenv(name_, value->c_str(), TRUE);
    } else {
      g_unsetenv(name_);
    }
  }

  const char* name_;
  std::optional<std::string> old_;
};

class X11KeySourceTest : public testing::Test {
 protected:
  void SetUp() override {
    static std::once_flag toolkit_handler;
    std::call_once(toolkit_handler, [] { XSetIOErrorHandler(RecordToolkitIOError); });
    ASSERT_TRUE(env_.Start());
    display_env_.emplace("DISPLAY", env_.display());
    injector_ = std::make_unique<XKeyboard>(env_.display());
    ASSERT_TRUE(injector_->connected());
  }

  void TearDown() override {
    source_.reset();
    injector_.reset();
  }

  // Starts the source with `bindings`; it must deliver keys at once.
  void StartSource(const Bindings& bindings) {
    source_ = ptt_hook::NewX11KeySource();
    ASSERT_EQ(source_->Start(bindings, sink_), StartResult::kAvailable);
    EXPECT_STREQ(source_->Name(), "x11");
  }

  // Taps `sentinel` (bound) and waits for its release; every report before it came from what
  // the test did earlier, as the server sends events in order.
  std::vector<Report> ReportsUpToSentinel(KeySym sentinel, int sentinel_code) {
    auto releases = [&](const std::vector<Report>& reports) {
      return std::count(reports.begin(), reports.end(), Up(sentinel_code));
    };
    const auto released_before = releases(sink_.reports());
    injector_->Tap(sentinel);
    sink_.WaitUntil(
        [&](const std::vector<Report>& reports) { return releases(reports) > released_before; });
    return sink_.reports();
  }

  // Starts the source and finds its X client, for XKillClient: the one client that appeared
  // while the source started; its resource base in `base`.
  void StartSourceAndFindItsClient(const Bindings& bindings, unsigned long* base) {
    std::optional<unsigned long> client =
        corvel_test::ClientConnectedDuring(*injector_, [&] { StartSource(bindings); });
    ASSERT_TRUE(client) << "the source should have made exactly one connection";
    *base = *client;
  }

  // Start fails, leaving no thread and no connection behind, and says why in a debug message.
  void ExpectRefused(const std::string& reason) {
    LogCapture debug(G_LOG_LEVEL_DEBUG);
    size_t threads = ThreadCount();
    std::set<unsigned long> clients = injector_->ClientBases();
    std::unique_ptr<KeySource> source = ptt_hook::NewX11KeySource();
    EXPECT_EQ(source->Start({{KEY_A, "ptt"}}, sink_), StartResult::kFailed);
    EXPECT_EQ(ThreadCount(), threads);
    EXPECT_EQ(injector_->ClientBases(), clients);
    EXPECT_EQ(debug.Lines("ptt_hook: "),
              std::vector<std::string>{"ptt_hook: no keys from the X server: " + reason});
    source->Stop();
    EXPECT_TRUE(sink_.reports().empty());
  }

  corvel_test::HostEnvironment env_;
  std::optional<ScopedEnv> display_env_;
  ScopedEnv no_wayland_display_{"WAYLAND_DISPLAY", std::nullopt};
  ScopedEnv x11_session_{"XDG_SESSION_TYPE", "x11"};
  std::unique_ptr<XKeyboard> injector_;
  RecordingSink sink_;
  std::unique_ptr<KeySource> source_;
};

struct KeyCase {
  const char* name;
  KeySym keysym;
  int linux_code;
};

// Bound keys: a press and a release each give one report, with the key's Linux code.
TEST_F(X11KeySourceTest, ReportsEachEdgeOfBoundKeysOnceWithItsLinuxCode) {
  const KeyCase kCases[] = {
      {.name = "a", .keysym = XK_a, .linux_code = KEY_A},
      {.name = "z", .keysym = XK_z, .linux_code = KEY_Z},
      {.name = "1", .keysym = XK_1, .linux_code = KEY_1},
      {.name = "space", .keysym = XK_space, .linux_code = KEY_SPACE},
      {.name = "Escape", .keysym = XK_Escape, .linux_code = KEY_ESC},
      {.name = "F9", .keysym = XK_F9, .linux_code = KEY_F9},
      {.name = "F12", .keysym = XK_F12, .linux_code = KEY_F12},
      {.name = "left Ctrl", .keysym = XK_Control_L, .linux_code = KEY_LEFTCTRL},
      {.name = "right Ctrl", .keysym = XK_Control_R, .linux_code = KEY_RIGHTCTRL},
      {.name = "right Alt", .keysym = XK_Alt_R, .linux_code = KEY_RIGHTALT},
      {.name = "left Super", .keysym = XK_Super_L, .linux_code = KEY_LEFTMETA},
      {.name = "Right arrow", .keysym = XK_Right, .linux_code = KEY_RIGHT},
      {.name = "keypad Enter", .keysym = XK_KP_Enter, .linux_code = KEY_KPENTER},
      {.name = "Pause", .keysym = XK_Pause, .linux_code = KEY_PAUSE},
  };
  Bindings bindings;
  for (const KeyCase& key : kCases) bindings[key.linux_code] = "ptt";
  StartSource(bindings);
  for (const KeyCase& key : kCases) {
    SCOPED_TRACE(key.name);
    ASSERT_NE(injector_->Keycode(key.keysym), 0) << "no keycode in the server's keymap";
    size_t before = sink_.reports().size();
    injector_->Tap(key.keysym);
    ASSERT_TRUE(sink_.WaitForCount(before + 2));
    std::vector<Report> reports = sink_.reports();
    EXPECT_EQ(std::vector(reports.begin() + before, reports.end()),
              (std::vector{Down(key.linux_code), Up(key.linux_code)}));
  }
}

TEST_F(X11KeySourceTest, UnboundKeysAreNotReported) {
  StartSource({{KEY_F9, "ptt"}});
  injector_->Tap(XK_b);
  injector_->Tap(XK_F10);
  EXPECT_EQ(ReportsUpToSentinel(XK_F9, KEY_F9), (std::vector{Down(KEY_F9), Up(KEY_F9)}));
}

// New bindings apply at once; a key reported down and unbound since is still reported up, so
// that nothing stays held.
TEST_F(X11KeySourceTest, FollowsNewBindingsAndReleasesWhatItReportedDown) {
  StartSource({{KEY_F9, "ptt"}});
  injector_->Key(XK_a, true);
  ASSERT_EQ(ReportsUpToSentinel(XK_F9, KEY_F9), (std::vector{Down(KEY_F9), Up(KEY_F9)}));
  source_->UpdateBindings({{KEY_F9, "ptt"}, {KEY_A, "mute"}});
  injector_->Key(XK_a, false);  // its press went unreported: so does its release
  injector_->Key(XK_a, true);
  ASSERT_TRUE(sink_.WaitForCount(3));
  source_->UpdateBindings({{KEY_F9, "ptt"}});
  injector_->Key(XK_a, false);
  EXPECT_EQ(ReportsUpToSentinel(XK_F9, KEY_F9), (std::vector{Down(KEY_F9), Up(KEY_F9), Down(KEY_A),
                                                             Up(KEY_A), Down(KEY_F9), Up(KEY_F9)}));
}

// The server repeats a held key (as the test's own XInput 2 selection shows, with the repeat
// flag) but the source reports the press once.
TEST_F(X11KeySourceTest, AutoRepeatIsNotReported) {
  XKeyboard watcher(env_.display());
  ASSERT_TRUE(watcher.connected());
  int xi_opcode, event_base, error_base, major = 2, minor = 1;
  ASSERT_TRUE(
      XQueryExtension(watcher.display(), "XInputExtension", &xi_opcode, &event_base, &error_base));
  ASSERT_EQ(XIQueryVersion(watcher.display(), &major, &minor), Success);
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_KeyPress);
  XIEventMask mask = {.deviceid = XIAllMasterDevices, .mask_len = sizeof bits, .mask = bits};
  XISelectEvents(watcher.display(), DefaultRootWindow(watcher.display()), &mask, 1);
  // Repeat quickly so that the test is short: after 50 ms, every 10 ms.
  ASSERT_TRUE(XkbSetAutoRepeatRate(watcher.display(), XkbUseCoreKbd, 50, 10));
  XSync(watcher.display(), False);

  StartSource({{KEY_A, "ptt"}, {KEY_F9, "mute"}});
  injector_->Key(XK_a, true);
  int repeats = 0;
  const auto deadline = std::chrono::steady_clock::now() + kReportTimeout;
  while (repeats < 3) {
    if (XPending(watcher.display()) == 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      ASSERT_GT(left.count(), 0) << "the server did not repeat the held key";
      pollfd readable = {.fd = ConnectionNumber(watcher.display()), .events = POLLIN, .revents = 0};
      poll(&readable, 1, static_cast<int>(left.count()));
      continue;
    }
    XEvent event;
    XNextEvent(watcher.display(), &event);
    XGenericEventCookie& cookie = event.xcookie;
    if (cookie.type != GenericEvent || cookie.extension != xi_opcode ||
        !XGetEventData(watcher.display(), &cookie)) {
      continue;
    }
    auto* key = static_cast<XIDeviceEvent*>(cookie.data);
    if (cookie.evtype == XI_KeyPress && (key->flags & XIKeyRepeat)) ++repeats;
    XFreeEventData(watcher.display(), &cookie);
  }
  injector_->Key(XK_a, false);
  EXPECT_EQ(ReportsUpToSentinel(XK_F9, KEY_F9),
            (std::vector{Down(KEY_A), Up(KEY_A), Down(KEY_F9), Up(KEY_F9)}));
}

// Another client's keyboard grab (a game, a screen locker's dialog, a menu) takes the key events
// of windows, not the raw ones.
TEST_F(X11KeySourceTest, KeysArriveWhileAnotherClientGrabsTheKeyboard) {
  XKeyboard grabber(env_.display());
  ASSERT_TRUE(grabber.connected());
  ASSERT_TRUE(grabber.GrabKeyboard());
  StartSource({{KEY_RIGHTCTRL, "ptt"}});
  injector_->Tap(XK_Control_R);
  ASSERT_TRUE(sink_.WaitForCount(2));
  EXPECT_EQ(sink_.reports(), (std::vector{Down(KEY_RIGHTCTRL), Up(KEY_RIGHTCTRL)}));
}

// The server ends our client (XKillClient from another one): the source says it can deliver no
// more keys, once, and stops cleanly; the process lives on.
TEST_F(X11KeySourceTest, KilledConnectionMakesItUnavailable) {
  unsigned long base = 0;
  ASSERT_NO_FATAL_FAILURE(StartSourceAndFindItsClient({{KEY_A, "ptt"}}, &base));
  injector_->Key(XK_a, true);
  ASSERT_TRUE(sink_.WaitForCount(1));
  injector_->KillClient(base);
  ASSERT_TRUE(sink_.WaitForCount(2));
  source_->Stop();
  EXPECT_EQ(sink_.reports(), (std::vector{Down(KEY_A), Unavailable()}));
  EXPECT_FALSE(injector_->broken());
  EXPECT_EQ(g_toolkit_io_errors, 0) << "the toolkit's handler would have ended the process";
}

TEST_F(X11KeySourceTest, ServerGoneMakesItUnavailable) {
  StartSource({{KEY_A, "ptt"}});
  injector_->Key(XK_a, true);
  ASSERT_TRUE(sink_.WaitForCount(1));
  pid_t server = injector_->ServerPid();
  ASSERT_GT(server, 0);
  // No connection of the test's own is left to see the server go: only the source's.
  injector_.reset();
  ASSERT_EQ(kill(server, SIGTERM), 0);
  ASSERT_TRUE(sink_.WaitForCount(2));
  source_->Stop();
  EXPECT_EQ(sink_.reports(), (std::vector{Down(KEY_A), Unavailable()}));
  EXPECT_EQ(g_toolkit_io_errors, 0) << "the toolkit's handler would have ended the process";
}

// Stop ends the thread and closes the connection, however often it is called; a stopped source
// reports nothing more.
TEST_F(X11KeySourceTest, StopEndsTheThreadAndTheConnection) {
  const size_t threads = ThreadCount();
  const std::set<unsigned long> clients = injector_->ClientBases();
  StartSource({{KEY_A, "ptt"}});
  EXPECT_EQ(ThreadCount(), threads + 1);
  injector_->Key(XK_a, true);
  ASSERT_TRUE(sink_.WaitForCount(1));
  source_->Stop();
  source_->Stop();
  EXPECT_EQ(ThreadCount(), threads);
  EXPECT_EQ(injector_->ClientBases(), clients);
  injector_->Key(XK_a, false);
  EXPECT_EQ(sink_.reports(), std::vector{Down(KEY_A)});
}

// A source that may be started again after it lost its connection, on a new one.
TEST_F(X11KeySourceTest, StartsAgainAfterItWasKilled) {
  unsigned long base = 0;
  ASSERT_NO_FATAL_FAILURE(StartSourceAndFindItsClient({{KEY_A, "ptt"}}, &base));
  injector_->KillClient(base);
  ASSERT_TRUE(sink_.WaitForCount(1));
  source_->Stop();
  ASSERT_EQ(source_->Start({{KEY_A, "ptt"}}, sink_), StartResult::kAvailable);
  EXPECT_EQ(ReportsUpToSentinel(XK_a, KEY_A), (std::vector{Unavailable(), Down(KEY_A), Up(KEY_A)}));
}

struct RefusalCase {
  const char* name;
  std::vector<std::pair<const char*, std::optional<std::string>>> env;
  std::string reason;
};

// Where the X server cannot serve, Start fails at once, with the reason in a debug message.
TEST_F(X11KeySourceTest, RefusesOutsideAnX11Session) {
  const RefusalCase kCases[] = {
      {.name = "Wayland session",
       .env = {{"XDG_SESSION_TYPE", "wayland"}},
       .reason = "the session is Wayland"},
      {.name = "Wayland display beside an X display (XWayland)",
       .env = {{"XDG_SESSION_TYPE", std::nullopt}, {"WAYLAND_DISPLAY", "wayland-0"}},
       .reason = "WAYLAND_DISPLAY is set"},
      {.name = "no display", .env = {{"DISPLAY", std::nullopt}}, .reason = "DISPLAY is not set"},
      {.name = "display without a server",
       .env = {{"DISPLAY", ":4095"}},
       .reason = "cannot open the display"},
  };
  for (const RefusalCase& refusal : kCases) {
    SCOPED_TRACE(refusal.name);
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : refusal.env) {
      env.push_back(std::make_unique<ScopedEnv>(name, value));
    }
    ExpectRefused(refusal.reason);
  }
}

// A server whose keycodes are not the evdev ones (here the older xfree86 set, where right Control
// and the arrows sit elsewhere) would give wrong Linux codes: refused rather than guessed at.
TEST_F(X11KeySourceTest, RefusesKeycodesOtherThanEvdev) {
  gint status = -1;
  g_autoptr(GError) error = nullptr;
  const gchar* argv[] = {"setxkbmap", "-display", env_.display().c_str(),
                         "-keycodes", "xfree86",  nullptr};
  ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH,
                           nullptr, nullptr, nullptr, nullptr, &status, &error))
      << error->message;
  ASSERT_TRUE(g_spawn_check_wait_status(status, &error)) << error->message;
  XKeyboard fresh(env_.display());
  ASSERT_NE(fresh.Keycode(XK_Control_R), KEY_RIGHTCTRL + 8) << "the keymap did not change";
  ExpectRefused("its keycodes are not the evdev ones");
}

}  // namespace
