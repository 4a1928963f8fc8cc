// End-to-end tests of the event device reader: the real bundle reads FIFOs
// mounted on the real /dev/input path in a mount namespace of the test's own
// (evdev_fake), keeps the devices that report keys, follows them as they come
// and go, and applies the rules of held keys. The in-process tests cover the
// rest of the reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "evdev_fake.h"
#include "host_harness.h"
#include "ptt_hook_e2e_fixture.h"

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

// Auto-repeat, synchronisation reports and unbound keys make no edges: the
// key stays held until its release, and the gate and the Dart side each get
// one press and one release.
TEST_F(PttHookTest, PressRepeatAndReleaseGiveOneEdgeEach) {
  input_->AddDevice("event0");
  Launch();
  Register("ptt", kHidA);
  BindFence();
  input_->KeyWithSync("event0", kKeyA, kPress);
  for (int i = 0; i < 3; ++i) input_->KeyWithSync("event0", kKeyA, kRepeat);
  input_->KeyWithSync("event0", kKeyS, kPress);  // not bound
  input_->KeyWithSync("event0", kKeyS, kRelease);
  ASSERT_NO_FATAL_FAILURE(Fence("event0"));
  EXPECT_EQ(Edges(), Concat({"keyEvent down"}, kFenceEdges));
  EXPECT_EQ(EnableCalls(), std::vector<std::string>{"enabled 1"});

  input_->KeyWithSync("event0", kKeyA, kRelease);
  ASSERT_NO_FATAL_FAILURE(Fence("event0"));
  EXPECT_EQ(Edges(),
            Concat(Concat({"keyEvent down"}, kFenceEdges), Concat({"keyEvent up"}, kFenceEdges)));
  EXPECT_EQ(EnableCalls(), (std::vector<std::string>{"enabled 1", "enabled 0"}));
  EXPECT_EQ(corvel_->Stderr().find("dispatch hop"), std::string::npos);
}

// One state per key for all devices: the second press is no edge, the first
// release ends the hold.
TEST_F(PttHookTest, SameKeyOnTwoDevicesIsOneKey) {
  input_->AddDevice("event0");
  input_->AddDevice("event1");
  Launch();
  Register("ptt", kHidA);
  BindFence();
  input_->Key("event0", kKeyA, kPress);
  ASSERT_TRUE(WaitForEdges(1));
  input_->Key("event1", kKeyA, kPress);
  input_->Key("event1", kKeyA, kRelease);
  ASSERT_TRUE(WaitForEdges(2));
  input_->Key("event0", kKeyA, kRelease);
  ASSERT_NO_FATAL_FAILURE(Fence("event0"));
  ASSERT_NO_FATAL_FAILURE(Fence("event1"));

  EXPECT_EQ(Edges(), Concat(Concat({"keyEvent down", "keyEvent up"}, kFenceEdges), kFenceEdges));
  EXPECT_EQ(EnableCalls(), (std::vector<std::string>{"enabled 1", "enabled 0"}));
}

// Its release is dropped; the next press and release count.
TEST_F(PttHookTest, KeyHeldWhenTheMonitorStarts) {
  input_->AddDevice("event0");
  Launch();
  Register("ptt", kHidA);
  BindFence();
  input_->Key("event0", kKeyA, kRelease);
  input_->Key("event0", kKeyA, kPress);
  input_->Key("event0", kKeyA, kRelease);
  ASSERT_NO_FATAL_FAILURE(Fence("event0"));

  EXPECT_EQ(Edges(), Concat({"keyEvent down", "keyEvent up"}, kFenceEdges));
  EXPECT_EQ(EnableCalls(), (std::vector<std::string>{"enabled 1", "enabled 0"}));
}

// The unplugged device is closed; the other goes on.
TEST_F(PttHookTest, UnpluggingOneDeviceKeepsTheOther) {
  input_->AddDevice("event0");
  input_->AddDevice("event1");
  Launch();
  Register("ptt", kHidA);
  BindFence();
  ASSERT_TRUE(RunUntil([&] { return HoldsDeviceOpen("event0") && HoldsDeviceOpen("event1"); }));
  input_->Unplug("event0");
  ASSERT_TRUE(RunUntil([&] { return !HoldsDeviceOpen("event0"); }));
  input_->Key("event1", kKeyA, kPress);
  input_->Key("event1", kKeyA, kRelease);
  ASSERT_TRUE(WaitForEdges(2));
  EXPECT_EQ(Edges(), (std::vector<std::string>{"keyEvent down", "keyEvent up"}));
  EXPECT_TRUE(HoldsDeviceOpen("event1"));
}

// A device that reports no key events (a pointer) is not kept open, so its
// records reach nobody.
TEST_F(PttHookTest, DeviceWithoutKeyEventsIsNotKept) {
  input_->AddDevice("event0", DeviceKind::kPointer);
  input_->AddDevice("event1");
  Launch();
  Register("ptt", kHidA);
  BindFence();
  ASSERT_TRUE(RunUntil([&] { return HoldsDeviceOpen("event1"); }));
  EXPECT_FALSE(HoldsDeviceOpen("event0"));
  input_->Key("event0", kKeyA, kPress);
  ASSERT_NO_FATAL_FAILURE(Fence("event1"));
  EXPECT_EQ(Edges(), kFenceEdges);
}

// Every device refused and no other source (a Wayland session rules the X server out): the
// warning with the count, and the waiting thread still stops on "unregister".
TEST_F(PttHookTest, NoReadableDevices) {
  input_->AddDevice("event0", DeviceKind::kRefused);
  input_->AddDevice("event1", DeviceKind::kRefused);
  input_->AddDevice("mouse0");  // not an event device: not counted
  Launch({{"XDG_SESSION_TYPE", "wayland"}});
  Register("ptt", kHidA);
  const std::string warning =
      "ptt_hook: no readable input devices (2 permission-denied). Add your user to the 'input' "
      "group for global push-to-talk (sudo usermod -aG input $USER, then log out and back in).";
  EXPECT_TRUE(RunUntil([&] { return corvel_->Stderr().find(warning) != std::string::npos; }))
      << corvel_->Stderr();
  // The thread names itself once it runs, which may be after the warning.
  EXPECT_TRUE(RunUntil([&] { return ReaderThreadRunning(); }));
  EXPECT_EQ(Call("unregister"), "null");
  EXPECT_FALSE(ReaderThreadRunning());
}

// A keyboard plugged in while the monitor runs is read, and one that comes
// back under its old name is read again.
TEST_F(PttHookTest, KeyboardsPluggedInWhileRunningAreRead) {
  input_->AddDevice("event0");
  Launch({{"CORVEL_PTT_DEBUG", "1"}});
  Register("ptt", kHidA);
  BindFence();
  ASSERT_NO_FATAL_FAILURE(Fence("event0"));

  input_->AddDevice("event1");
  input_->Key("event1", kKeyA, kPress);
  input_->Key("event1", kKeyA, kRelease);
  ASSERT_TRUE(WaitForEdges(4));
  input_->Unplug("event1");
  input_->RemoveNode("event1");
  input_->AddDevice("event1");
  input_->Key("event1", kKeyA, kPress);
  input_->Key("event1", kKeyA, kRelease);
  ASSERT_TRUE(WaitForEdges(6));

  EXPECT_EQ(Edges(),
            Concat(kFenceEdges, {"keyEvent down", "keyEvent up", "keyEvent down", "keyEvent up"}));
  const std::string added = "ptt_hook: input device added: /dev/input/event1";
  const std::string log = corvel_->Stderr();
  EXPECT_NE(log.find(added), std::string::npos) << log;
  EXPECT_NE(log.find(added, log.find(added) + 1), std::string::npos) << log;
}

}  // namespace
