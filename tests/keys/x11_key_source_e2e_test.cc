// End-to-end tests of the X server key source: the real bundle, with no
// readable input device, takes the keys the test types on its Xvfb through
// XTEST. The in-process tests cover the rest of the source.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "evdev_fake.h"
#include "host_harness.h"
#include "ptt_hook_e2e_fixture.h"
#include "x_keyboard.h"

// Only the XK_ names of keys: the rest of Xlib stays out (its macros clash with GoogleTest's).
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;
using corvel_test::RunUntil;
using evdev_fake::DeviceKind;
using evdev_fake::kPress;
using evdev_fake::kRelease;
using evdev_fake::kRepeat;
using ptt_e2e::Concat;
using ptt_e2e::kChannel;
using ptt_e2e::kFenceEdges;
using ptt_e2e::kHidA;
using ptt_e2e::kHidS;
using ptt_e2e::kKeyA;
using ptt_e2e::kKeyS;
using ptt_e2e::kKeySpace;
using ptt_e2e::PttHookTest;
using ptt_e2e::RegisterArgs;

// The bundle in an X11 session with no readable input device (the user is not in the "input"
// group): keys come from the X server, typed through XTEST by a connection of the test's own.
class PttHookX11Test : public PttHookTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PttHookTest::SetUp());
    if (IsSkipped()) return;
    input_->AddDevice("event0", DeviceKind::kRefused);
    keyboard_ = std::make_unique<corvel_test::XKeyboard>(env_.display());
    ASSERT_TRUE(keyboard_->connected());
    // Whatever session the tests run in, the bundle's is an X11 one.
    Launch({{"XDG_SESSION_TYPE", "x11"}});
  }

  void XFence() {
    FenceWith([&] { keyboard_->Tap(XK_space); });
  }

  bool X11ThreadRunning() const {
    const auto threads = ProcEntries("task", false);
    return std::find(threads.begin(), threads.end(), "ptt-x11") != threads.end();
  }

  bool Logged(const std::string& line) const {
    return corvel_->Stderr().find(line) != std::string::npos;
  }

  std::unique_ptr<corvel_test::XKeyboard> keyboard_;
};

constexpr const char* kKeysFromX = "ptt_hook: keys from the X server: no readable input device";
constexpr const char* kInputGroupAdvice = "Add your user to the 'input' group";

// The user hears where the keys come from instead of advice to hand every program their
// keystrokes; the Dart side can ask.
TEST_F(PttHookX11Test, PushToTalkKeyOpensAndClosesTheGate) {
  Register("ptt", kHidA);
  EXPECT_TRUE(RunUntil([&] { return Logged(kKeysFromX); })) << corvel_->Stderr();
  EXPECT_EQ(Call("getKeySource"), R"(success {"source":"x11"})");
  keyboard_->Tap(XK_a);
  ASSERT_TRUE(WaitForEdges(2));
  EXPECT_EQ(Edges(), (std::vector<std::string>{"keyEvent down", "keyEvent up"}));
  EXPECT_EQ(EnableCalls(), (std::vector<std::string>{"enabled 1", "enabled 0"}));
  EXPECT_FALSE(Logged(kInputGroupAdvice)) << corvel_->Stderr();
}

TEST_F(PttHookX11Test, MuteKeyReachesDartAloneAndUnboundKeysNothing) {
  Register("mute", kHidS);
  BindFence();
  keyboard_->Tap(XK_b);
  keyboard_->Tap(XK_s);
  ASSERT_NO_FATAL_FAILURE(XFence());
  EXPECT_EQ(Edges(), Concat({"muteEvent down", "muteEvent up"}, kFenceEdges));
  EXPECT_TRUE(EnableCalls().empty());
}

// A game or an open menu that grabs the keyboard does not keep push-to-talk from working.
TEST_F(PttHookX11Test, KeysArriveWhileAnotherClientGrabsTheKeyboard) {
  corvel_test::XKeyboard grabber(env_.display());
  ASSERT_TRUE(grabber.GrabKeyboard());
  Register("ptt", kHidA);
  keyboard_->Tap(XK_a);
  ASSERT_TRUE(WaitForEdges(2));
  EXPECT_EQ(EnableCalls(), (std::vector<std::string>{"enabled 1", "enabled 0"}));
}

// As with input devices: "unregister" lets go of the held key, once; its physical release, seen
// by the next monitor, is dropped.
TEST_F(PttHookX11Test, UnregisterWhileHeldReleasesOnce) {
  Register("ptt", kHidA);
  keyboard_->Key(XK_a, true);
  ASSERT_TRUE(WaitForEdges(1));
  EXPECT_EQ(Call("unregister"), "null");
  EXPECT_EQ(Edges(), (std::vector<std::string>{"keyEvent down", "keyEvent up"}));
  EXPECT_EQ(EnableCalls(), (std::vector<std::string>{"enabled 1", "enabled 0"}));
  EXPECT_FALSE(X11ThreadRunning());

  Register("ptt", kHidA);
  BindFence();
  keyboard_->Key(XK_a, false);
  ASSERT_NO_FATAL_FAILURE(XFence());
  EXPECT_EQ(Edges(), Concat({"keyEvent down", "keyEvent up"}, kFenceEdges));
  EXPECT_EQ(EnableCalls().size(), 2u);
}

// The X server ends corvel's key connection (as xkill would): the held key is let go, corvel
// lives on (the toolkit's I/O error handler, which exits, is kept for its own connection), and
// with no source left the user gets the advice after all.
TEST_F(PttHookX11Test, LostConnectionLetsGoOfTheHeldKey) {
  const std::optional<unsigned long> source_client =
      corvel_test::ClientConnectedDuring(*keyboard_, [&] { Register("ptt", kHidA); });
  ASSERT_TRUE(source_client) << "registering should have made one X connection";
  keyboard_->Key(XK_a, true);
  ASSERT_TRUE(WaitForEdges(1));
  keyboard_->KillClient(*source_client);
  ASSERT_TRUE(WaitForEdges(2));
  EXPECT_EQ(Edges(), (std::vector<std::string>{"keyEvent down", "keyEvent up"}));
  EXPECT_EQ(EnableCalls(), (std::vector<std::string>{"enabled 1", "enabled 0"}));
  EXPECT_TRUE(RunUntil([&] { return Logged(kInputGroupAdvice); })) << corvel_->Stderr();
  EXPECT_EQ(Call("getKeySource"), R"(success {"source":"none"})");
  EXPECT_FALSE(X11ThreadRunning());
  EXPECT_FALSE(corvel_->exited());
}

}  // namespace
