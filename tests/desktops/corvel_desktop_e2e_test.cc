// The bundle's corvel against each desktop's own GlobalShortcuts stack (support/desktop_stack.h),
// as a user without access to the input devices meets it on a Wayland session: its keys come from
// the desktop's portal, pressed as the desktop takes keys (XTEST on KDE, mutter's remote-desktop
// interface on GNOME). What our own test backend cannot show is checked here: the rules each
// desktop binds by, what it reports, its key events' quirks, its restarts.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvel_ptt_gate.h"
#include "desktop_stack.h"
#include "evdev_fake.h"
#include "host_harness.h"
#include "trigger_keys.h"
#include "x_probe.h"

namespace {

using corvel_test::Desktop;
using corvel_test::DesktopStack;
using corvel_test::RunUntil;

constexpr char kChannel[] = "corvel/ptt_hook";
// USB HID usages, as the Dart side gives them.
constexpr char kHidF9[] = "458818";   // 0x070042
constexpr char kHidF10[] = "458819";  // 0x070043
constexpr char kHidF11[] = "458820";  // 0x070044
// A generous wait for what a loaded machine's desktop does: GNOME's shell is slow under load.
constexpr unsigned kDesktopTimeoutMs = 60000;

struct DesktopCase {
  const char* name;
  Desktop desktop;
  // The desktop knows corvel by its app id (its desktop entry and program, as when installed);
  // otherwise it runs as from the build tree.
  bool identity;
  const char* f9;  // how the desktop describes F9 and F10
  const char* f10;
  bool asks_user;  // GNOME asks in a dialog at the first binding of a shortcut
  // GNOME's backend keeps a dead session's key grabbed across a frontend restart: it restarts too.
  bool restart_backend_too;
};

const DesktopCase kDesktops[] = {
    // Frontend 1.16 has no Registry: no desktop knows corvel's app id there.
    {.name = "Plasma5",
     .desktop = Desktop::kPlasma5,
     .identity = false,
     .f9 = "F9",
     .f10 = "F10",
     .asks_user = false,
     .restart_backend_too = false},
    {.name = "Plasma6Installed",
     .desktop = Desktop::kPlasma6,
     .identity = true,
     .f9 = "F9",
     .f10 = "F10",
     .asks_user = false,
     .restart_backend_too = false},
    {.name = "Plasma6BuildTree",
     .desktop = Desktop::kPlasma6,
     .identity = false,
     .f9 = "F9",
     .f10 = "F10",
     .asks_user = false,
     .restart_backend_too = false},
    {.name = "GnomeInstalled",
     .desktop = Desktop::kGnome,
     .identity = true,
     .f9 = "Press F9",
     .f10 = "Press F10",
     .asks_user = true,
     .restart_backend_too = true},
};

class CorvelOnDesktopTest : public testing::TestWithParam<DesktopCase> {
 protected:
  void SetUp() override {
    if (const std::string why = evdev_fake::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    // The user may not read the one keyboard there is.
    input_ = std::make_unique<evdev_fake::FakeInputDir>();
    input_->AddDevice("event0", evdev_fake::DeviceKind::kRefused);
    mount_ = std::make_unique<evdev_fake::DevInputMount>(input_->folder());
    ASSERT_TRUE(env_.Start());
    ASSERT_TRUE(stack_.Start(GetParam().desktop))
        << "no " << GetParam().name << " stack to test corvel against";
    if (GetParam().identity) {
      ASSERT_TRUE(stack_.InstallAppIdentity());
    }
  }

  // Starts corvel on the desktop; each start logs the gate's calls to a file of its own.
  void Launch() {
    if (corvel_) {
      ASSERT_NO_FATAL_FAILURE(Quit());
    }
    ++launches_;
    corvel_test::LaunchOptions options{
        .env = {{"LD_PRELOAD", evdev_fake::ShimLibraryPath()},
                {CORVEL_PTT_GATE_LOG_ENV, GateLogPath()},
                // Tells of every Activated, so that a hold can wait for the desktop's repeats.
                {"CORVEL_PTT_DEBUG", "1"}}};
    stack_.JoinClient(&options);
    corvel_ = env_.LaunchCorvel(options);
    ASSERT_TRUE(corvel_);
    // Its window first: shown after GNOME's dialog, it would take the focus from it.
    ASSERT_NE(env_.dart().WaitForEvent("first_frame", launches_ - 1, kDesktopTimeoutMs), nullptr)
        << corvel_->Stderr();
    edges_before_ = env_.dart().EdgeCalls(kChannel).size();
  }

  // Ends corvel as the desktop does when the user closes its window.
  void Quit() {
    if (GetParam().desktop != Desktop::kGnome) {
      corvel_test::XProbe probe(stack_.ClientEnvironment().at("DISPLAY"));
      ASSERT_TRUE(probe.connected());
      std::optional<corvel_test::XWindow> window;
      ASSERT_TRUE(RunUntil([&] { return (window = probe.FindMainWindow("corvel")).has_value(); }));
      probe.RequestClose(*window);
    } else {
      // GNOME's own shortcut for closing the focused window.
      stack_.Key(KEY_LEFTALT, true);
      stack_.Key(KEY_F4, true);
      stack_.Key(KEY_F4, false);
      stack_.Key(KEY_LEFTALT, false);
    }
    EXPECT_EQ(corvel_->WaitForExit(kDesktopTimeoutMs), 0) << corvel_->Stderr();
    corvel_.reset();
  }

  std::string GateLogPath() const {
    return env_.dir().Child("gate" + std::to_string(launches_) + ".log");
  }

  std::string Call(const std::string& method, const std::string& args_json = "null") {
    return env_.dart().CallForJson(kChannel, method, args_json);
  }

  void Register(const std::string& action, const std::string& keycode) {
    ASSERT_EQ(Call("register", R"({"action":")" + action + R"(","keycode":)" + keycode + "}"),
              "null");
  }

  bool Delivering() {
    return Call("getKeySource").find(R"("source":"portal")") != std::string::npos;
  }

  // Waits until the desktop delivers keys, adding the shortcuts in its dialog when it asks.
  void WaitUntilBound() {
    const bool bound = RunUntil(
        [&] {
          if (GetParam().asks_user) {
            FocusDialog();
            if (stack_.DialogShown()) {
              EXPECT_TRUE(stack_.AnswerDialog(/*add=*/true));
            }
          }
          return Delivering();
        },
        kDesktopTimeoutMs);
    ASSERT_TRUE(bound) << "not bound: " << Call("getKeySource") << "\n"
                       << Windows() << "\n"
                       << corvel_->Stderr() << stack_.Logs();
  }

  // GNOME may open its dialog behind corvel's window, which keeps the focus (the dialog has no
  // parent window): the user then clicks on the dialog, which this does.
  void FocusDialog() {
    g_autoptr(GVariant) evaluated = g_dbus_connection_call_sync(
        stack_.connection(), "org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell", "Eval",
        g_variant_new("(s)",
                      "global.get_window_actors().map(a => a.meta_window)"
                      ".filter(w => w.get_title() === 'Add Keyboard Shortcuts' && !w.has_focus())"
                      ".forEach(w => w.activate(global.get_current_time()))"),
        G_VARIANT_TYPE("(bs)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  }

  // GNOME's windows, for failure messages.
  std::string Windows() {
    if (GetParam().desktop != Desktop::kGnome) return {};
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) windows = g_dbus_connection_call_sync(
        stack_.connection(), "org.gnome.Shell", "/org/gnome/Shell/Introspect",
        "org.gnome.Shell.Introspect", "GetWindows", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, &error);
    if (windows == nullptr) return error->message;
    g_autofree gchar* text = g_variant_print(windows, FALSE);
    return text;
  }

  // Push-to-talk on F9 and mute on F10, as the Dart side binds them.
  void RegisterAndWaitUntilBound() {
    ASSERT_NO_FATAL_FAILURE(Register("ptt", kHidF9));
    ASSERT_NO_FATAL_FAILURE(Register("mute", kHidF10));
    ASSERT_NO_FATAL_FAILURE(WaitUntilBound());
  }

  // The edges of this start of corvel.
  std::vector<std::string> Edges() {
    std::vector<std::string> all = env_.dart().EdgeCalls(kChannel);
    return {all.begin() + std::min(edges_before_, all.size()), all.end()};
  }
  std::vector<std::string> GateEnables() const {
    return corvel_test::PttGateEnables(GateLogPath());
  }
  ::testing::AssertionResult WaitFor(const std::vector<std::string>& edges,
                                     const std::vector<std::string>& enables) {
    if (RunUntil([&] { return Edges() == edges && GateEnables() == enables; }, kDesktopTimeoutMs)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "edges " << testing::PrintToString(Edges()) << ", gate "
                                         << testing::PrintToString(GateEnables()) << "\n"
                                         << corvel_->Stderr() << stack_.Logs();
  }

  // How often corvel's debug log has said `line` so far.
  size_t LogCount(const std::string& line) {
    const std::string log = corvel_->Stderr();
    size_t count = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
    return count;
  }
  size_t Activations(const std::string& id) {
    return LogCount("ptt_hook: portal: Activated " + id);
  }

  std::unique_ptr<evdev_fake::FakeInputDir> input_;
  std::unique_ptr<evdev_fake::DevInputMount> mount_;
  corvel_test::HostEnvironment env_;
  DesktopStack stack_;
  std::unique_ptr<corvel_test::ChildProcess> corvel_;
  int launches_ = 0;
  size_t edges_before_ = 0;
};

// Push-to-talk opens and closes the gate with "keyEvent"; mute reaches the Dart side only; a hold
// past the keyboard's auto-repeat makes one edge each way; closing the window ends corvel cleanly.
TEST_P(CorvelOnDesktopTest, KeysDriveTheGateAndTheDartSide) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  ASSERT_NO_FATAL_FAILURE(RegisterAndWaitUntilBound());
  EXPECT_EQ(Call("getKeySource"), std::string(R"({"source":"portal","triggers":{"mute":")") +
                                      GetParam().f10 + R"(","ptt":")" + GetParam().f9 + R"("}})");

  stack_.Key(KEY_F9, true);
  ASSERT_TRUE(WaitFor({"keyEvent down"}, {"enabled 1"}));
  stack_.Key(KEY_F9, false);
  ASSERT_TRUE(WaitFor({"keyEvent down", "keyEvent up"}, {"enabled 1", "enabled 0"}));
  stack_.Key(KEY_F10, true);
  ASSERT_TRUE(
      WaitFor({"keyEvent down", "keyEvent up", "muteEvent down"}, {"enabled 1", "enabled 0"}));
  stack_.Key(KEY_F10, false);
  ASSERT_TRUE(WaitFor({"keyEvent down", "keyEvent up", "muteEvent down", "muteEvent up"},
                      {"enabled 1", "enabled 0"}));

  // Held until the desktop has repeated its Activated.
  const size_t activations = Activations("ptt");
  stack_.Key(KEY_F9, true);
  EXPECT_TRUE(RunUntil([&] { return Activations("ptt") >= activations + 3; }, kDesktopTimeoutMs))
      << corvel_->Stderr();
  stack_.Key(KEY_F9, false);
  EXPECT_TRUE(WaitFor({"keyEvent down", "keyEvent up", "muteEvent down", "muteEvent up",
                       "keyEvent down", "keyEvent up"},
                      {"enabled 1", "enabled 0", "enabled 1", "enabled 0"}));

  ASSERT_NO_FATAL_FAILURE(Quit());
}

// The desktop keeps what it bound for corvel: a later start (same desktop configuration) gets its
// keys again, without asking the user again.
TEST_P(CorvelOnDesktopTest, ALaterStartStillGetsItsKeys) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  ASSERT_NO_FATAL_FAILURE(RegisterAndWaitUntilBound());
  ASSERT_NO_FATAL_FAILURE(Launch());
  ASSERT_NO_FATAL_FAILURE(RegisterAndWaitUntilBound());
  if (GetParam().asks_user) {
    EXPECT_FALSE(stack_.DialogShown());
  }

  stack_.Key(KEY_F9, true);
  ASSERT_TRUE(WaitFor({"keyEvent down"}, {"enabled 1"}));
  stack_.Key(KEY_F9, false);
  EXPECT_TRUE(WaitFor({"keyEvent down", "keyEvent up"}, {"enabled 1", "enabled 0"}));
}

// Push-to-talk bound to another key: the desktop may keep the key it stored, or take the new one;
// the trigger "getKeySource" then reports is the key that works.
TEST_P(CorvelOnDesktopTest, RebindingReportsTheKeyThatWorks) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  ASSERT_NO_FATAL_FAILURE(RegisterAndWaitUntilBound());
  // "register" hands the new binding to the portal's thread: until that closes the old session,
  // the old one still delivers, and would pass for the new one.
  const std::string close_line = "ptt_hook: portal: Close ";
  const size_t closes_before = LogCount(close_line);
  ASSERT_NO_FATAL_FAILURE(Register("ptt", kHidF11));
  ASSERT_TRUE(RunUntil([&] { return LogCount(close_line) > closes_before; }, kDesktopTimeoutMs))
      << corvel_->Stderr();
  ASSERT_NO_FATAL_FAILURE(WaitUntilBound());
  std::optional<int> key;
  {
    JsonObject* answer = env_.dart().CallAndWait(kChannel, "getKeySource");
    ASSERT_NE(answer, nullptr);
    JsonObject* triggers =
        json_object_get_object_member(json_object_get_object_member(answer, "success"), "triggers");
    ASSERT_NE(triggers, nullptr) << Call("getKeySource");
    key = corvel_test::FunctionKeyOfTrigger(
        json_object_get_string_member_with_default(triggers, "ptt", ""));
    ASSERT_TRUE(key) << Call("getKeySource");
  }
  stack_.Key(*key, true);
  ASSERT_TRUE(WaitFor({"keyEvent down"}, {"enabled 1"})) << Call("getKeySource");
  stack_.Key(*key, false);
  EXPECT_TRUE(WaitFor({"keyEvent down", "keyEvent up"}, {"enabled 1", "enabled 0"}));
}

// "unregister" while push-to-talk is held: one release, and nothing more at the key's release.
TEST_P(CorvelOnDesktopTest, UnregisterWhileHeldReleasesOnce) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  ASSERT_NO_FATAL_FAILURE(RegisterAndWaitUntilBound());
  stack_.Key(KEY_F9, true);
  ASSERT_TRUE(WaitFor({"keyEvent down"}, {"enabled 1"}));

  EXPECT_EQ(Call("unregister"), "null");
  stack_.Key(KEY_F9, false);
  // The answer to a later call comes after anything the release could have caused.
  EXPECT_EQ(Call("getKeySource"), R"({"source":"none"})");
  EXPECT_TRUE(WaitFor({"keyEvent down", "keyEvent up"}, {"enabled 1", "enabled 0"}));
}

// The portal restarts while push-to-talk is held: the hold ends at once, and corvel binds again
// by itself (no new "register") so that the keys work again.
TEST_P(CorvelOnDesktopTest, KeysComeBackAfterThePortalRestarts) {
  ASSERT_NO_FATAL_FAILURE(Launch());
  ASSERT_NO_FATAL_FAILURE(RegisterAndWaitUntilBound());
  stack_.Key(KEY_F9, true);
  ASSERT_TRUE(WaitFor({"keyEvent down"}, {"enabled 1"}));

  if (GetParam().restart_backend_too) {
    ASSERT_TRUE(stack_.RestartBackend());
  }
  ASSERT_TRUE(stack_.RestartFrontend());
  EXPECT_TRUE(WaitFor({"keyEvent down", "keyEvent up"}, {"enabled 1", "enabled 0"}));
  stack_.Key(KEY_F9, false);
  ASSERT_NO_FATAL_FAILURE(WaitUntilBound());

  stack_.Key(KEY_F9, true);
  ASSERT_TRUE(WaitFor({"keyEvent down", "keyEvent up", "keyEvent down"},
                      {"enabled 1", "enabled 0", "enabled 1"}));
  stack_.Key(KEY_F9, false);
  EXPECT_TRUE(WaitFor({"keyEvent down", "keyEvent up", "keyEvent down", "keyEvent up"},
                      {"enabled 1", "enabled 0", "enabled 1", "enabled 0"}));
}

INSTANTIATE_TEST_SUITE_P(, CorvelOnDesktopTest, testing::ValuesIn(kDesktops),
                         [](const testing::TestParamInfo<DesktopCase>& info) {
                           return info.param.name;
                         });

}  // namespace
