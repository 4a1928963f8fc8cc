// The key module loaded into the test process, reading a folder of FIFOs of
// the test's own (so any user can run it): how the gate and the edges follow
// the keys on their way to the main loop, what the end-to-end tests cannot
// show (a parked main loop, on which thread each step happens), and the
// channel's start and end. Also built under ThreadSanitizer and
// AddressSanitizer.
#include "ptt_keyboard_hook.h"

#include <flutter_linux/flutter_linux.h>
#include <flutter_standin/testing.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvel_ptt_gate.h"
#include "evdev_fake.h"
#include "ptt_fixture.h"
#include "ptt_hook_test_fixture.h"
#include "ptt_inprocess.h"
#include "support/log_capture.h"
#include "support/main_loop.h"

namespace {

using namespace std::chrono_literals;
using corvel_test::LogCapture;
using corvel_test::RunUntil;
using evdev_fake::kPress;
using evdev_fake::kRelease;
using ptt_test::CallPtt;
using ptt_test::kHidA;
using ptt_test::kHidS;
using ptt_test::kKeyA;
using ptt_test::kKeyS;
using ptt_test::PttHookInProcessTest;

// The main thread waits outside the loop: the gate is still called at once,
// but the Dart side hears of the edges only once the loop runs them, never
// from the reader thread.
TEST_F(PttHookInProcessTest, EdgesWaitForTheMainLoopWhileTheGateDoesNot) {
  Register("ptt", kHidA);
  Register("ptt", kHidS);
  input_->Key("event0", kKeyA, kPress);
  input_->Key("event0", kKeyA, kRelease);
  // The third gate call proves that the reader has finished with the first two edges.
  input_->Key("event0", kKeyS, kPress);
  ASSERT_TRUE(gate_->WaitForCalls(3, 5s));
  EXPECT_EQ(CallCount(), 0u) << "an edge reached the channel outside the main loop";

  ASSERT_TRUE(RunUntil([&] { return CallCount() >= 3; }));
  EXPECT_EQ(Edges(), (std::vector<std::string>{"keyEvent down", "keyEvent up", "keyEvent down"}));
}

// A callback that parks the main loop does not hold up the gate; the edges
// reach the Dart side once the loop is back, and debug mode reports the gap.
TEST_F(PttHookInProcessTest, ParkedMainLoopDoesNotHoldUpTheGate) {
  g_setenv("CORVEL_PTT_DEBUG", "", TRUE);
  Register("ptt", kHidA);

  struct Stall {
    evdev_fake::FakeInputDir* input;
    ptt_test::GateWatcher* gate;
    bool keys_written = false;
    bool gate_opened_and_closed = false;
  } stall{input_.get(), gate_.get()};
  // Parks the loop past the pump's 50 ms starvation mark every time it runs. A gap is measured
  // from the pump's last tick, which may not have come before the first stall; it has before the
  // second.
  const guint parker = g_idle_add(
      [](gpointer data) -> gboolean {
        auto* stall = static_cast<Stall*>(data);
        const auto parked_at = std::chrono::steady_clock::now();
        if (!stall->keys_written) {
          stall->keys_written = true;
          stall->input->Key("event0", kKeyA, kPress);
          stall->input->Key("event0", kKeyA, kRelease);
          stall->gate_opened_and_closed = stall->gate->WaitForCalls(2, 5s);
        }
        std::this_thread::sleep_until(parked_at + 80ms);
        return G_SOURCE_CONTINUE;
      },
      &stall);

  const bool starved = RunUntil([&] {
    return CallCount() >= 2 && !LogCapture::Get().Lines("ptt_hook: pump starved").empty();
  });
  g_source_remove(parker);
  ASSERT_TRUE(starved);
  EXPECT_TRUE(stall.gate_opened_and_closed);
  const auto gate_calls = gate_->calls();
  ASSERT_EQ(gate_calls.size(), 2u);
  EXPECT_TRUE(gate_calls[0].enabled);
  EXPECT_FALSE(gate_calls[1].enabled);
  EXPECT_EQ(Edges(), (std::vector<std::string>{"keyEvent down", "keyEvent up"}));
  EXPECT_EQ(LogCapture::Get().Lines("ptt_hook: ptt down dispatch hop ").size(), 1u);
  EXPECT_EQ(LogCapture::Get().Lines("ptt_hook: ptt up dispatch hop ").size(), 1u);
}

// The gate is called with none of the module's locks held: while a gate call
// is still running on the reader thread, "register" (which takes the lock)
// goes through on the main thread.
TEST_F(PttHookInProcessTest, GateRunsWithoutTheModuleLock) {
  struct Rendezvous {
    std::mutex mutex;
    std::condition_variable changed;
    bool in_gate = false;
    bool rebound = false;
    bool released_by_rebind = false;
    bool gate_returned = false;
  } rendezvous;
  corvel_ptt_gate_set_observer(
      [](bool, int64_t, void* data) {
        auto* r = static_cast<Rendezvous*>(data);
        std::unique_lock lock(r->mutex);
        r->in_gate = true;
        r->changed.notify_all();
        r->released_by_rebind = r->changed.wait_for(lock, 5s, [r] { return r->rebound; });
        r->gate_returned = true;
        r->changed.notify_all();
      },
      &rendezvous);
  Register("ptt", kHidA);
  input_->Key("event0", kKeyA, kPress);
  std::unique_lock lock(rendezvous.mutex);
  ASSERT_TRUE(rendezvous.changed.wait_for(lock, 5s, [&] { return rendezvous.in_gate; }));
  lock.unlock();

  Register("mute", kHidS);

  lock.lock();
  rendezvous.rebound = true;
  rendezvous.changed.notify_all();
  ASSERT_TRUE(rendezvous.changed.wait_for(lock, 10s, [&] { return rendezvous.gate_returned; }));
  corvel_ptt_gate_set_observer(nullptr, nullptr);
  EXPECT_TRUE(rendezvous.released_by_rebind) << "\"register\" waited for the gate call to end";
  // Deliver the edge here rather than to the next test's channel.
  lock.unlock();
  ASSERT_TRUE(RunUntil([&] { return CallCount() >= 1; }));
  EXPECT_EQ(Edges(), std::vector<std::string>{"keyEvent down"});
}

TEST_F(PttHookInProcessTest, SecondInitChangesNothing) {
  g_setenv("CORVEL_PTT_DEBUG", "1", TRUE);
  Register("mute", kHidA);
  const size_t init_lines = LogCapture::Get().Lines("ptt_hook: g_main_ctx").size();

  ptt_hook::Init(messenger());

  EXPECT_EQ(LogCapture::Get().Lines("ptt_hook: g_main_ctx").size(), init_lines);
  // The binding and the running monitor survive.
  input_->Key("event0", kKeyA, kPress);
  ASSERT_TRUE(RunUntil([&] { return CallCount() >= 1; }));
  EXPECT_EQ(Edges(), std::vector<std::string>{"muteEvent down"});
}

// An edge still on its way when the module shuts down is dropped, not sent on
// a released channel.
TEST_F(PttHookInProcessTest, EdgePendingAtShutdownIsNotSent) {
  g_setenv("CORVEL_PTT_DEBUG", "", TRUE);
  Register("ptt", kHidA);
  input_->Key("event0", kKeyA, kPress);
  ASSERT_TRUE(gate_->WaitForCalls(1, 5s));

  // Joins the reader, which has posted the edge by then.
  ptt_hook::Shutdown();

  const std::string hop = "ptt_hook: ptt down dispatch hop ";
  EXPECT_TRUE(RunUntil([&] { return !LogCapture::Get().Lines(hop).empty(); }));
  EXPECT_EQ(CallCount(), 0u);
}

TEST_F(PttHookInProcessTest, FailedAnswerIsLogged) {
  const std::string warning = "ptt_hook: failed to respond: ";
  g_autoptr(FlMethodResponse) response = flutter_standin::CallFromDart(
      messenger(), ptt_test::kChannel, "unregister", nullptr, flutter_standin::ReplyLink::kBroken);
  EXPECT_EQ(response, nullptr);
  EXPECT_EQ(LogCapture::Get().Lines(warning).size(), 1u);
}

// "unregister" lets go of every held key as if it came up, and the Dart side
// hears each release before the answer, after the press the reader queued.
TEST_F(PttHookInProcessTest, UnregisterReleasesHeldKeysBeforeItsAnswer) {
  Register("mute", kHidS);
  input_->Key("event0", kKeyS, kPress);
  ASSERT_TRUE(WaitForEdges(1));
  ASSERT_NO_FATAL_FAILURE(HoldPushToTalk("event0"));

  // The press of push-to-talk is still queued for the main loop here, which
  // does not run while the call is answered.
  EXPECT_EQ(CallPtt(messenger(), "unregister", nullptr), "null");

  EXPECT_EQ(Edges(), (std::vector<std::string>{"muteEvent down", "keyEvent down", "keyEvent up",
                                               "muteEvent up"}));
  EXPECT_EQ(GateStates(), (std::vector<bool>{true, false}));
}

// The window closed during push-to-talk: the gate closes; the channel is
// going away, so the Dart side gets no edge.
TEST_F(PttHookInProcessTest, ShutdownWhileHeldClosesTheGate) {
  ASSERT_NO_FATAL_FAILURE(HoldPushToTalk("event0"));

  ptt_hook::Shutdown();

  EXPECT_EQ(GateStates(), (std::vector<bool>{true, false}));
  EXPECT_EQ(CallCount(), 0u);
}
// Binding a held key again: its release still closes the gate its press
// opened and reaches the Dart side as the release of that press; the next
// press counts under the new action.
TEST_F(PttHookInProcessTest, RebindingAHeldKeyEndsItsHoldAsPressed) {
  ASSERT_NO_FATAL_FAILURE(HoldPushToTalk("event0"));
  Register("mute", kHidA);
  input_->Key("event0", kKeyA, kRelease);
  input_->Key("event0", kKeyA, kPress);
  input_->Key("event0", kKeyA, kRelease);

  ASSERT_TRUE(WaitForEdges(4));
  EXPECT_EQ(Edges(), (std::vector<std::string>{"keyEvent down", "keyEvent up", "muteEvent down",
                                               "muteEvent up"}));
  EXPECT_EQ(GateStates(), (std::vector<bool>{true, false}));
}
}  // namespace
