// The event device reader loaded into the test process, reading a folder of
// FIFOs of the test's own (so any user can run it): how the gate and the edges
// follow the keys whatever ends a hold, devices that come and go, the masks of
// the bound keys, and exit() while the reader is busy. Also built under
// ThreadSanitizer and AddressSanitizer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "corvel_ptt_gate.h"
#include "evdev_fake.h"
#include "ptt_fixture.h"
#include "ptt_hook_test_fixture.h"
#include "ptt_inprocess.h"
#include "ptt_sound.h"
#include "support/log_capture.h"
#include "support/main_loop.h"

namespace {

using namespace std::chrono_literals;
using corvel_test::LogCapture;
using corvel_test::RunUntil;
using evdev_fake::DeviceKind;
using evdev_fake::kPress;
using evdev_fake::kRelease;
using ptt_test::CallPtt;
using ptt_test::kHidA;
using ptt_test::kHidS;
using ptt_test::kKeyA;
using ptt_test::kKeyS;
using ptt_test::PttHookInProcessTest;

// Set in the child of the exit test, before it calls exit().
std::atomic<bool> g_exiting_under_the_reader{false};

// Constructed before the module's file-scope objects (this file is linked
// ahead of the module), so exit() destroys it after them: it then waits for
// the reader to take more key records, so that a reader still using what exit
// destroyed is caught rather than outrun by the end of the process.
struct AfterTheModulesStatics {
  ~AfterTheModulesStatics() {
    if (!g_exiting_under_the_reader) return;
    const int64_t from = corvel_ptt_gate_enabled_calls();
    const gint64 deadline = g_get_monotonic_time() + G_USEC_PER_SEC;
    while (corvel_ptt_gate_enabled_calls() < from + 50 && g_get_monotonic_time() < deadline) {
      std::this_thread::yield();
    }
  }
} g_after_the_modules_statics;

// exit() on another thread while the reader is busy with key records, as a
// plugin's "Quit" does: nothing the reader uses is destroyed under it, and the
// process ends with status 0. The AddressSanitizer build sees any read of
// memory that exit freed.
TEST_F(PttHookInProcessTest, ExitFromAnotherThreadWhileTheReaderIsBusy) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Register("ptt", kHidA);
        Register("mute", kHidS);
        // The cue player's own exit safety is its tests' concern.
        ptt_sound::Shutdown();
        std::thread typist([this] {
          try {
            for (uint16_t key = kKeyA;; key = key == kKeyA ? kKeyS : kKeyA) {
              input_->Key("event0", key, kPress);
              input_->Key("event0", key, kRelease);
            }
          } catch (const std::exception&) {
            // The process is ending under the typist.
          }
        });
        // Without the reader busy there would be nothing to catch.
        if (!gate_->WaitForCalls(100, 5s)) {
          fprintf(stderr, "the reader never got busy\n");
          _exit(1);
        }
        g_exiting_under_the_reader = true;
        std::thread([] { exit(0); }).join();
      },
      testing::ExitedWithCode(0), "");
}

// What ends a hold on the device's side: each closes the gate and gives the
// Dart side the release of the press.
struct DeviceEndCase {
  const char* name;
  std::function<void(evdev_fake::FakeInputDir&)> end_hold;
};

void PrintTo(const DeviceEndCase& c, std::ostream* os) { *os << c.name; }

class PttHookDeviceEndTest : public PttHookInProcessTest,
                             public testing::WithParamInterface<DeviceEndCase> {};

TEST_P(PttHookDeviceEndTest, HoldEndsWithTheGateClosed) {
  ASSERT_NO_FATAL_FAILURE(HoldPushToTalk("event0"));

  GetParam().end_hold(*input_);

  ASSERT_TRUE(gate_->WaitForCalls(2, 5s));
  EXPECT_EQ(GateStates(), (std::vector<bool>{true, false}));
  ASSERT_TRUE(WaitForEdges(2));
  EXPECT_EQ(Edges(), (std::vector<std::string>{"keyEvent down", "keyEvent up"}));
}

INSTANTIATE_TEST_SUITE_P(
    Ends, PttHookDeviceEndTest,
    testing::Values(
        DeviceEndCase{.name = "Unplugged",
                      .end_hold = [](evdev_fake::FakeInputDir& input) { input.Unplug("event0"); }},
        // The release was among the events the kernel dropped.
        DeviceEndCase{.name = "ReleaseDropped",
                      .end_hold =
                          [](evdev_fake::FakeInputDir& input) {
                            input.SetKeysDown("event0", {});
                            input.Write("event0", evdev_fake::kEvSyn, evdev_fake::kSynDropped, 0);
                            input.Write("event0", evdev_fake::kEvSyn, evdev_fake::kSynReport, 0);
                          }},
        // udev replaced the node (a USB reset) before the old one hung up.
        DeviceEndCase{.name = "NodeReplaced",
                      .end_hold =
                          [](evdev_fake::FakeInputDir& input) {
                            input.RemoveNode("event0");
                            input.AddDevice("event0");
                          }}),
    [](const testing::TestParamInfo<DeviceEndCase>& info) { return info.param.name; });

// Unplugging the keyboard that holds push-to-talk ends the hold only when no
// other device still reports the key down.
struct UnplugCase {
  const char* name;
  std::vector<uint16_t> other_device_down;
  std::vector<bool> gate_after_unplug;
};

void PrintTo(const UnplugCase& c, std::ostream* os) { *os << c.name; }

class PttHookUnplugTest : public PttHookInProcessTest,
                          public testing::WithParamInterface<UnplugCase> {};

TEST_P(PttHookUnplugTest, HoldEndsWhenNoOtherDeviceHasTheKeyDown) {
  const UnplugCase& c = GetParam();
  Register("deafen", kHidS);  // the fence
  ASSERT_NO_FATAL_FAILURE(HoldPushToTalk("event0"));
  // Plugged in after the start, so the reader serves it after event0.
  input_->AddDevice("event1");
  input_->SetKeysDown("event1", c.other_device_down);
  for (uint16_t key : c.other_device_down) input_->Key("event1", key, kPress);
  input_->Key("event1", kKeyS, kPress);
  input_->Key("event1", kKeyS, kRelease);
  ASSERT_TRUE(WaitForEdges(3));

  input_->Unplug("event0");
  // Served after the hang-up, which came first.
  input_->Key("event1", kKeyS, kPress);
  input_->Key("event1", kKeyS, kRelease);
  ASSERT_TRUE(WaitForEdges(5 + c.gate_after_unplug.size() - 1));
  EXPECT_EQ(GateStates(), c.gate_after_unplug);

  for (uint16_t key : c.other_device_down) input_->Key("event1", key, kRelease);
  ASSERT_TRUE(gate_->WaitForCalls(2, 5s));
  EXPECT_EQ(GateStates(), (std::vector<bool>{true, false}));
  ASSERT_TRUE(WaitForEdges(6));
  const auto edges = Edges();
  EXPECT_EQ(std::count(edges.begin(), edges.end(), "keyEvent up"), 1);
}

INSTANTIATE_TEST_SUITE_P(Devices, PttHookUnplugTest,
                         testing::Values(UnplugCase{.name = "OtherKeyboardHoldsTheKeyToo",
                                                    .other_device_down = {kKeyA},
                                                    .gate_after_unplug = {true}},
                                         UnplugCase{.name = "NoOtherKeyboardHoldsIt",
                                                    .other_device_down = {},
                                                    .gate_after_unplug = {true, false}}),
                         [](const testing::TestParamInfo<UnplugCase>& info) {
                           return info.param.name;
                         });

// A bound key now reported down after dropped events is pressed; the key
// records between the drop and the next report are not trusted.
TEST_F(PttHookInProcessTest, DroppedEventsPressKeysNowDown) {
  Register("ptt", kHidA);
  input_->SetKeysDown("event0", {kKeyA});
  input_->Write("event0", evdev_fake::kEvSyn, evdev_fake::kSynDropped, 0);
  input_->Key("event0", kKeyA, kRelease);
  input_->Write("event0", evdev_fake::kEvSyn, evdev_fake::kSynReport, 0);

  ASSERT_TRUE(WaitForEdges(1));
  EXPECT_EQ(Edges(), std::vector<std::string>{"keyEvent down"});
  EXPECT_EQ(GateStates(), std::vector<bool>{true});

  input_->Key("event0", kKeyA, kRelease);
  ASSERT_TRUE(WaitForEdges(2));
  EXPECT_EQ(GateStates(), (std::vector<bool>{true, false}));
}

// Keyboards plugged in while the monitor runs are read, whether the node
// appears readable, becomes readable when udev sets its mode, or comes back
// under the name of one that went away.
TEST_F(PttHookInProcessTest, KeyboardsPluggedInWhileRunningAreRead) {
  struct Case {
    const char* name;
    const char* device;
    std::function<void(evdev_fake::FakeInputDir&)> plug_in;
  };
  const Case cases[] = {
      {.name = "new node",
       .device = "event1",
       .plug_in = [](evdev_fake::FakeInputDir& input) { input.AddDevice("event1"); }},
      {.name = "mode set after the node appeared",
       .device = "event2",
       .plug_in =
           [](evdev_fake::FakeInputDir& input) {
             input.AddDevice("event2", DeviceKind::kRefused);
             input.GrantAccess("event2");
           }},
      {.name = "node back under an old name",
       .device = "event0",
       .plug_in =
           [](evdev_fake::FakeInputDir& input) {
             input.Unplug("event0");
             input.RemoveNode("event0");
             input.AddDevice("event0");
           }},
  };
  g_setenv("CORVEL_PTT_DEBUG", "1", TRUE);
  Register("ptt", kHidA);
  // The start-up scan is over once a key on event0 has been read.
  input_->Key("event0", kKeyA, kPress);
  input_->Key("event0", kKeyA, kRelease);
  ASSERT_TRUE(WaitForEdges(2));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = CallCount();
    c.plug_in(*input_);
    // Written at once: the record waits in the device until the monitor reads it.
    input_->Key(c.device, kKeyA, kPress);
    input_->Key(c.device, kKeyA, kRelease);
    ASSERT_TRUE(WaitForEdges(before + 2));
    EXPECT_TRUE(WaitForLog("ptt_hook: input device added: " + input_->folder() + "/" + c.device));
  }
  EXPECT_EQ(GateStates(), (std::vector<bool>{true, false, true, false, true, false, true, false}));
}

// A plugged-in device that reports no keys is not kept; a refused one is
// counted, and warned about while no device is readable.
TEST_F(PttHookInProcessTest, PluggedInDevicesFollowTheScanRules) {
  input_->Unplug("event0");
  input_->RemoveNode("event0");
  input_->AddDevice("event1", DeviceKind::kRefused);
  g_setenv("CORVEL_PTT_DEBUG", "1", TRUE);
  Register("ptt", kHidA);
  const std::string warning = "ptt_hook: no readable input devices (";
  ASSERT_TRUE(WaitForLog(warning + "1 permission-denied)"));

  input_->AddDevice("event2", DeviceKind::kRefused);
  EXPECT_TRUE(WaitForLog(warning + "2 permission-denied)"));
  input_->AddDevice("event3", DeviceKind::kPointer);
  input_->AddDevice("event4");
  // Appearances are served in order: the keyboard after the pointer.
  const std::string added = "ptt_hook: input device added: " + input_->folder() + "/";
  ASSERT_TRUE(WaitForLog(added + "event4"));
  EXPECT_TRUE(LogCapture::Get().Lines(added + "event3").empty());
  // The reader finds the keyboard on its own thread, but the devices become the source on the
  // main loop: a key pressed before that is nobody's. Under load the log lines below can all be
  // there before the main loop has run once, so the switch is waited for itself.
  ASSERT_TRUE(WaitForLog("ptt_hook: keys from input devices: a readable device appeared"));
  // A device is readable now: a further refused one is counted silently.
  input_->AddDevice("event5", DeviceKind::kRefused);
  input_->GrantAccess("event1");
  ASSERT_TRUE(WaitForLog(added + "event1"));
  EXPECT_EQ(LogCapture::Get().Lines(warning).size(), 2u);

  input_->Key("event1", kKeyA, kPress);
  ASSERT_TRUE(WaitForEdges(1));
  EXPECT_EQ(GateStates(), std::vector<bool>{true});
}

// Each device is asked for the bound keys only: typing other keys and moving the pointer no longer
// wake the reader, while the bound keys, the synchronisation reports and keys bound later still
// arrive. Where the kernel refuses masks, the reader reads everything and still makes edges of
// bound keys alone.
TEST_F(PttHookInProcessTest, ReaderHearsOnlyTheBoundKeys) {
  struct Case {
    const char* name;
    bool refuse_masks;
  };
  const Case cases[] = {
      {.name = "masks honoured", .refuse_masks = false},
      {.name = "masks refused", .refuse_masks = true},
  };
  constexpr uint16_t kKeyD = 32;  // never bound
  constexpr uint16_t kRelX = 0;
  constexpr int kRecords = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string device = c.refuse_masks ? "event2" : "event1";
    if (c.refuse_masks) input_->RefuseMasks(device);
    input_->AddDevice(device, DeviceKind::kKeyboardAndPointer);
    const size_t before = CallCount();
    const size_t gate_calls_before = gate_->calls().size();
    Register("ptt", kHidA);
    input_->KeyWithSync(device, kKeyA, kPress);
    ASSERT_TRUE(gate_->WaitForCalls(gate_calls_before + 1, 5s));
    // Back in poll after the press: from now on only input wakes it.
    ASSERT_TRUE(RunUntil([] { return ptt_test::ReaderSleepsInPoll(); }));
    const int64_t sleeps_before = ptt_test::ReaderSleeps();

    for (int i = 0; i < kRecords; ++i) {
      input_->KeyWithSync(device, kKeyD, i % 2 == 0 ? kPress : kRelease);
      input_->Write(device, evdev_fake::kEvRel, kRelX, 1);
      input_->Write(device, evdev_fake::kEvSyn, evdev_fake::kSynReport, 0);
    }
    // Drained by the reader, or never queued for it.
    ASSERT_TRUE(RunUntil([&] { return input_->Unread(device) == 0; }));
    const int64_t flood_sleeps = ptt_test::ReaderSleeps() - sleeps_before;
    if (c.refuse_masks) {
      EXPECT_GT(flood_sleeps, 0);
    } else {
      EXPECT_EQ(flood_sleeps, 0) << "the reader woke for keys and motion it did not ask for";
    }

    // A key bound while the monitor runs is heard from the answer on; dropped events are still
    // reported, and the release they swallowed is found.
    Register("mute", kHidS);
    input_->KeyWithSync(device, kKeyS, kPress);
    input_->SetKeysDown(device, {kKeyA});
    input_->Write(device, evdev_fake::kEvSyn, evdev_fake::kSynDropped, 0);
    input_->Write(device, evdev_fake::kEvSyn, evdev_fake::kSynReport, 0);
    ASSERT_TRUE(WaitForEdges(before + 3));
    input_->SetKeysDown(device, {});
    input_->KeyWithSync(device, kKeyA, kRelease);
    ASSERT_TRUE(WaitForEdges(before + 4));
    const auto edges = Edges();
    EXPECT_EQ(std::vector<std::string>(edges.begin() + before, edges.end()),
              (std::vector<std::string>{"keyEvent down", "muteEvent down", "muteEvent up",
                                        "keyEvent up"}));
    EXPECT_EQ(CallPtt(messenger(), "unregister", nullptr), "null");
  }
}

}  // namespace
