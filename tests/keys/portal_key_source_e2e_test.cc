// The bundle on a Wayland-like session where no input device can be read (the user is not in the
// "input" group): its keys come from the desktop's GlobalShortcuts portal, Debian's real frontend
// with our test backend in the desktop's place, on the bundle's session bus. The X server is ruled
// out as a source by XDG_SESSION_TYPE=wayland.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corvel_ptt_gate.h"
#include "evdev_fake.h"
#include "host_harness.h"
#include "portal_desktop.h"

namespace {

using corvel_test::PortalDesktop;
using corvel_test::RunUntil;

constexpr char kChannel[] = "corvel/ptt_hook";
// USB HID usages, as the Dart side gives them.
constexpr char kHidRightCtrl[] = "458980";  // 0x0700E4
constexpr char kHidF9[] = "458818";         // 0x070042
constexpr char kHidF10[] = "458819";        // 0x070043
constexpr char kHidA[] = "458756";          // 0x070004

class PortalKeysE2eTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = evdev_fake::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    input_ = std::make_unique<evdev_fake::FakeInputDir>();
    input_->AddDevice("event0", evdev_fake::DeviceKind::kRefused);
    mount_ = std::make_unique<evdev_fake::DevInputMount>(input_->folder());
    ASSERT_TRUE(env_.Start());
    ASSERT_TRUE(desktop_.Start(env_.bus_address(), env_.Environment()));
    corvel_ = env_.LaunchCorvel({.env = {{"LD_PRELOAD", evdev_fake::ShimLibraryPath()},
                                         {CORVEL_PTT_GATE_LOG_ENV, GateLogPath()},
                                         {"XDG_SESSION_TYPE", "wayland"}}});
    ASSERT_TRUE(corvel_);
    ASSERT_NE(env_.dart().WaitForEvent("started"), nullptr);
  }

  std::string GateLogPath() const { return env_.dir().Child("gate.log"); }

  // The "success" result of a call as JSON text, or the whole response when it is no success.
  std::string Call(const std::string& method, const std::string& args_json = "null") {
    return env_.dart().CallForJson(kChannel, method, args_json);
  }

  void Register(const std::string& action, const std::string& keycode) {
    ASSERT_EQ(Call("register", R"({"action":")" + action + R"(","keycode":)" + keycode + "}"),
              "null");
  }

  // Registers push-to-talk on Right Ctrl, mute on F9 and deafen on F10, as the Dart side does,
  // and waits until the desktop has bound all three; returns the session.
  std::string RegisterAndWaitForBinding() {
    Register("ptt", kHidRightCtrl);
    Register("mute", kHidF9);
    Register("deafen", kHidF10);
    const bool bound = RunUntil([&] {
      return !desktop_.binds().empty() && desktop_.binds().back().shortcuts.size() == 3 &&
             Call("getKeySource").find(R"("source":"portal")") != std::string::npos;
    });
    if (!bound) {
      ADD_FAILURE() << "not bound: " << Call("getKeySource") << "\n"
                    << corvel_->Stderr() << desktop_.Logs();
      return {};
    }
    return desktop_.binds().back().session;
  }

  std::vector<std::string> Edges() { return env_.dart().EdgeCalls(kChannel); }
  std::vector<std::string> GateEnables() const {
    return corvel_test::PttGateEnables(GateLogPath());
  }

  bool WaitFor(const std::vector<std::string>& edges, const std::vector<std::string>& enables) {
    return RunUntil([&] { return Edges() == edges && GateEnables() == enables; });
  }

  std::unique_ptr<evdev_fake::FakeInputDir> input_;
  std::unique_ptr<evdev_fake::DevInputMount> mount_;
  corvel_test::HostEnvironment env_;
  PortalDesktop desktop_;
  std::unique_ptr<corvel_test::ChildProcess> corvel_;
};

TEST_F(PortalKeysE2eTest, ShortcutsDriveTheGateAndTheDartSide) {
  // The user picks another trigger for push-to-talk when the desktop asks.
  desktop_.AssignTrigger("ptt", "Ctrl+Space");
  const std::string session = RegisterAndWaitForBinding();
  ASSERT_FALSE(session.empty());
  EXPECT_EQ(Call("getKeySource"),
            R"({"source":"portal","triggers":{"deafen":"F10","mute":"F9","ptt":"Ctrl+Space"}})");
  // Said once, and no advice to join the "input" group: the portal serves.
  const std::string log = corvel_->Stderr();
  EXPECT_NE(log.find("ptt_hook: keys from the desktop's GlobalShortcuts portal: no readable "
                     "input device"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("'input' group"), std::string::npos) << log;

  desktop_.Activate(session, "ptt");
  EXPECT_TRUE(WaitFor({"keyEvent down"}, {"enabled 1"})) << testing::PrintToString(Edges());
  desktop_.Deactivate(session, "ptt");
  desktop_.Activate(session, "mute");
  desktop_.Deactivate(session, "mute");
  EXPECT_TRUE(WaitFor({"keyEvent down", "keyEvent up", "muteEvent down", "muteEvent up"},
                      {"enabled 1", "enabled 0"}))
      << testing::PrintToString(Edges()) << testing::PrintToString(GateEnables());

  // The desktop's settings change a trigger later.
  desktop_.ChangeTrigger(session, "mute", "Shift+F9");
  EXPECT_TRUE(RunUntil([&] {
    return Call("getKeySource").find(R"("mute":"Shift+F9")") != std::string::npos;
  })) << Call("getKeySource");
}

// A binding changed while push-to-talk is held: the old session is closed and the hold ends with
// it; the new session, under the same token and so at the same path, has the new shortcut.
TEST_F(PortalKeysE2eTest, RebindingBindsANewSessionAndLetsGoOfTheHeldKey) {
  const std::string first = RegisterAndWaitForBinding();
  ASSERT_FALSE(first.empty());
  desktop_.Activate(first, "ptt");
  ASSERT_TRUE(WaitFor({"keyEvent down"}, {"enabled 1"}));

  const size_t binds = desktop_.binds().size();
  Register("ptt", kHidA);
  ASSERT_TRUE(desktop_.WaitForClosed(first)) << desktop_.Logs();
  ASSERT_TRUE(desktop_.WaitForBinds(binds + 1)) << desktop_.Logs();
  const PortalDesktop::Bind second = desktop_.binds().back();
  EXPECT_EQ(second.session, first);
  for (const PortalDesktop::Shortcut& shortcut : second.shortcuts) {
    if (shortcut.id == "ptt") {
      EXPECT_EQ(shortcut.preferred_trigger, "a");
    }
  }
  EXPECT_TRUE(WaitFor({"keyEvent down", "keyEvent up"}, {"enabled 1", "enabled 0"}));

  desktop_.Activate(second.session, "ptt");
  EXPECT_TRUE(WaitFor({"keyEvent down", "keyEvent up", "keyEvent down"},
                      {"enabled 1", "enabled 0", "enabled 1"}))
      << testing::PrintToString(Edges());
  EXPECT_TRUE(RunUntil([&] {
    return Call("getKeySource").find(R"("ptt":"a")") != std::string::npos;
  })) << Call("getKeySource");
}

// While the desktop has not answered, "getKeySource" says the portal is waited for; an action the
// desktop then binds no key for is reported with none, and the user is told where to set one.
TEST_F(PortalKeysE2eTest, GetKeySourceTellsOfTheWaitAndOfActionsWithoutKey) {
  desktop_.HoldSessions(true);
  desktop_.AssignTrigger("deafen", "");
  Register("ptt", kHidRightCtrl);
  Register("deafen", kHidF10);
  EXPECT_TRUE(RunUntil([&] { return !desktop_.created().empty(); })) << desktop_.Logs();
  EXPECT_EQ(Call("getKeySource"), R"({"source":"none","waiting":"portal"})");

  desktop_.HoldSessions(false);
  EXPECT_TRUE(RunUntil([&] {
    return Call("getKeySource") ==
           R"({"source":"portal","triggers":{"deafen":null,"ptt":"Control_R"}})";
  })) << Call("getKeySource")
      << corvel_->Stderr() << desktop_.Logs();
  const std::string log = corvel_->Stderr();
  EXPECT_NE(log.find("ptt_hook: the desktop bound no key for deafen: set one in the desktop's "
                     "shortcut settings"),
            std::string::npos)
      << log;
}

// The portal restarts (an update) while push-to-talk is held: the hold ends at once, and corvel
// binds again by itself, with no new "register", on a new connection.
TEST_F(PortalKeysE2eTest, PortalRestartLetsGoAndBindsAgain) {
  const std::string first = RegisterAndWaitForBinding();
  ASSERT_FALSE(first.empty());
  desktop_.Activate(first, "ptt");
  ASSERT_TRUE(WaitFor({"keyEvent down"}, {"enabled 1"}));

  const size_t binds = desktop_.binds().size();
  ASSERT_TRUE(desktop_.RestartFrontend());
  EXPECT_TRUE(WaitFor({"keyEvent down", "keyEvent up"}, {"enabled 1", "enabled 0"}))
      << testing::PrintToString(Edges()) << corvel_->Stderr();
  ASSERT_TRUE(desktop_.WaitForBinds(binds + 1)) << corvel_->Stderr() << desktop_.Logs();
  const std::string again = desktop_.binds().back().session;
  EXPECT_NE(again, first);
  EXPECT_TRUE(RunUntil([&] {
    return Call("getKeySource").find(R"("source":"portal")") != std::string::npos;
  })) << Call("getKeySource");
  desktop_.Activate(again, "ptt");
  EXPECT_TRUE(WaitFor({"keyEvent down", "keyEvent up", "keyEvent down"},
                      {"enabled 1", "enabled 0", "enabled 1"}))
      << testing::PrintToString(Edges());
}

// The desktop closes the session (the user revoked it) while push-to-talk is held: the gate
// closes at once, the Dart side hears the release, and no source is left.
TEST_F(PortalKeysE2eTest, SessionClosedByTheDesktopLetsGoAndLeavesNoSource) {
  const std::string session = RegisterAndWaitForBinding();
  ASSERT_FALSE(session.empty());
  desktop_.Activate(session, "ptt");
  ASSERT_TRUE(WaitFor({"keyEvent down"}, {"enabled 1"}));

  desktop_.CloseSession(session);
  EXPECT_TRUE(WaitFor({"keyEvent down", "keyEvent up"}, {"enabled 1", "enabled 0"}))
      << testing::PrintToString(Edges()) << corvel_->Stderr();
  EXPECT_TRUE(RunUntil([&] { return Call("getKeySource") == R"({"source":"none"})"; }))
      << Call("getKeySource");
  // With no source left, the user hears why no key works.
  EXPECT_TRUE(RunUntil([&] {
    return corvel_->Stderr().find("'input' group") != std::string::npos;
  })) << corvel_->Stderr();
}

// A keyboard that becomes readable (udev grants access) takes over from the portal, whose session
// is closed: the desktop no longer holds shortcuts for corvel.
TEST_F(PortalKeysE2eTest, AReadableKeyboardTakesOverAndTheSessionCloses) {
  const std::string session = RegisterAndWaitForBinding();
  ASSERT_FALSE(session.empty());
  input_->GrantAccess("event0");
  EXPECT_TRUE(RunUntil([&] { return Call("getKeySource") == R"({"source":"evdev"})"; }))
      << Call("getKeySource") << corvel_->Stderr();
  EXPECT_TRUE(desktop_.WaitForClosed(session)) << desktop_.Logs();
  input_->Key("event0", KEY_RIGHTCTRL, evdev_fake::kPress);
  EXPECT_TRUE(WaitFor({"keyEvent down"}, {"enabled 1"})) << testing::PrintToString(Edges());
}

}  // namespace
