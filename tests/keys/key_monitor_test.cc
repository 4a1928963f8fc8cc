// The key monitor's choice of source, loaded into the test process: the event devices (a folder of
// FIFOs) when one can be read, otherwise the fallback sources in order. The fallback sources here
// are fakes below the monitor: each reports what the test tells it from a thread of its own, as a
// real source does, so the monitor's rules (who serves, what is let go when, which edges reach the
// gate and the Dart side) are checked whatever the desktop the tests run on.
#include <flutter_linux/flutter_linux.h>
#include <flutter_standin/testing.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "edge_dispatch.h"
#include "evdev_fake.h"
#include "key_monitor_internal.h"
#include "key_source.h"
#include "ptt_fixture.h"
#include "ptt_inprocess.h"
#include "ptt_keyboard_hook.h"
#include "support/log_capture.h"
#include "support/main_loop.h"

namespace {

using namespace std::chrono_literals;
using corvel_test::LogCapture;
using corvel_test::RunUntil;
using evdev_fake::DeviceKind;
using ptt_hook::Bindings;
using ptt_hook::KeySink;
using ptt_hook::KeySource;
using ptt_hook::Triggers;
using ptt_test::CallPtt;
using ptt_test::RegisterArgs;
using StartResult = KeySource::StartResult;

constexpr int64_t kHidA = 0x070004;  // key code 30
constexpr int kKeyA = 30;
constexpr int64_t kHidS = 0x070016;  // key code 31
constexpr int kKeyS = 31;
constexpr int kKeyD = 32;  // bound to nothing

constexpr char kPermissionWarning[] =
    "ptt_hook: no readable input devices (1 permission-denied). Add your user to the 'input' "
    "group for global push-to-talk (sudo usermod -aG input $USER, then log out and back in).";

// What a fake source is to do, and what became of it; one per factory, reset by each test.
struct FakePlan {
  StartResult start = StartResult::kFailed;
  Triggers triggers;
  int made = 0;  // sources the factory made
  int stops = 0;
  std::vector<Bindings> bindings;  // given at the start and at every update
  bool alive = false;
};

class FakeSource;

// Main-thread state of the fakes: the plans, and the live source of each.
std::map<std::string, FakePlan> g_plans;
std::map<std::string, FakeSource*> g_live;

class FakeSource final : public KeySource {
 public:
  explicit FakeSource(std::string name) : name_(std::move(name)) {
    g_live[name_] = this;
    plan().alive = true;
    ++plan().made;
  }
  ~FakeSource() override {
    Stop();
    g_live.erase(name_);
    plan().alive = false;
  }

  const char* Name() const override { return name_.c_str(); }

  StartResult Start(const Bindings& bindings, KeySink& sink) override {
    plan().bindings.push_back(bindings);
    sink_ = &sink;
    running_ = plan().start != StartResult::kFailed;
    return plan().start;
  }

  void UpdateBindings(const Bindings& bindings) override { plan().bindings.push_back(bindings); }

  void Stop() override {
    if (!running_) return;
    running_ = false;
    ++plan().stops;
  }

  Triggers CurrentTriggers() const override { return g_plans.at(name_).triggers; }

  // Reports to the monitor from a thread of the source's own, and returns once it is done.
  void Key(int code, bool down) {
    OnItsThread([&] { sink_->OnKey(*this, code, down); });
  }
  void Available(bool available) {
    OnItsThread([&] { sink_->OnAvailable(*this, available); });
  }
  void Waiting() {
    OnItsThread([&] { sink_->OnWaiting(*this); });
  }

 private:
  FakePlan& plan() { return g_plans[name_]; }

  void OnItsThread(const std::function<void()>& report) {
    ASSERT_TRUE(running_) << name_ << " reports while not running";
    std::thread(report).join();
  }

  const std::string name_;
  KeySink* sink_ = nullptr;
  bool running_ = false;
};

// Plans what the source `name` does from now on, forgetting what became of the last one.
void Plan(const std::string& name, StartResult start, Triggers triggers = {}) {
  FakePlan& plan = g_plans[name];
  plan = FakePlan{};
  plan.start = start;
  plan.triggers = std::move(triggers);
}

std::unique_ptr<KeySource> MakeFirst() { return std::make_unique<FakeSource>("first"); }
std::unique_ptr<KeySource> MakeSecond() { return std::make_unique<FakeSource>("second"); }

const std::vector<ptt_hook::key_monitor::FallbackSource> kFakeFallbacks = {
    {MakeFirst, "the first fake"},
    {MakeSecond, "the second fake"},
};

class KeyMonitorTest : public ptt_test::PttHookFixture {
 protected:
  KeyMonitorTest() : PttHookFixture(kFakeFallbacks) {
    Plan("first", StartResult::kFailed);
    Plan("second", StartResult::kFailed);
  }

  // The user may not read the one keyboard there is.
  void AddDevices(evdev_fake::FakeInputDir& input) override {
    input.AddDevice("event0", DeviceKind::kRefused);
  }

  void TearDown() override {
    PttHookFixture::TearDown();
    EXPECT_TRUE(g_live.empty()) << "a fallback source outlived the module";
  }

  FakeSource& Live(const std::string& name) {
    EXPECT_EQ(g_live.count(name), 1u) << name << " is not running";
    return *g_live.at(name);
  }

  std::string Source() { return ptt_test::KeySourceAnswer(messenger()); }
  size_t LogLines(const std::string& prefix) { return LogCapture::Get().Lines(prefix).size(); }
};

// What the fallback sources answer at their start decides which serves; the permission warning
// is logged only when none does, and the source in use is said once otherwise.
TEST_F(KeyMonitorTest, FirstFallbackThatDeliversKeysServes) {
  struct Case {
    const char* name;
    StartResult first;
    StartResult second;
    const char* source;
    int second_made;
    const char* message;  // logged once; null for the permission warning
  };
  const Case cases[] = {
      {.name = "the first delivers",
       .first = StartResult::kAvailable,
       .second = StartResult::kAvailable,
       .source = "source=first",
       .second_made = 0,
       .message = "ptt_hook: keys from the first fake: no readable input device"},
      {.name = "the first fails, the second delivers",
       .first = StartResult::kFailed,
       .second = StartResult::kAvailable,
       .source = "source=second",
       .second_made = 1,
       .message = "ptt_hook: keys from the second fake: no readable input device"},
      {.name = "the first waits: no other is tried meanwhile",
       .first = StartResult::kPending,
       .second = StartResult::kAvailable,
       .source = "source=none waiting=first",
       .second_made = 0,
       .message = nullptr},
      {.name = "none delivers",
       .first = StartResult::kFailed,
       .second = StartResult::kFailed,
       .source = "source=none",
       .second_made = 1,
       .message = nullptr},
  };
  EXPECT_EQ(Source(), "source=none");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::Get().Clear();
    Plan("first", c.first);
    Plan("second", c.second);

    Register("ptt", kHidA);

    EXPECT_EQ(Source(), c.source);
    EXPECT_EQ(g_plans["first"].made, 1);
    EXPECT_EQ(g_plans["second"].made, c.second_made);
    // A source that failed to start is not kept.
    EXPECT_EQ(g_live.count("first"), c.first != StartResult::kFailed ? 1u : 0u);
    const bool none_works = c.first == StartResult::kFailed && c.second == StartResult::kFailed;
    EXPECT_EQ(LogLines(kPermissionWarning), none_works ? 1u : 0u);
    EXPECT_EQ(LogLines("ptt_hook: keys from "), c.message != nullptr ? 1u : 0u);
    if (c.message != nullptr) {
      EXPECT_EQ(LogLines(c.message), 1u);
    }
    EXPECT_EQ(CallPtt(messenger(), "unregister", nullptr), "null");
    EXPECT_TRUE(g_live.empty());
    EXPECT_EQ(Source(), "source=none");
  }
}

// A fallback's keys follow the rules every source's keys follow: the gate at once on the source's
// thread, "keyEvent" and "muteEvent" on the main loop, nothing for an unbound key.
TEST_F(KeyMonitorTest, FallbackKeysReachTheGateAndTheDartSide) {
  Plan("first", StartResult::kAvailable);
  Register("ptt", kHidA);
  Register("mute", kHidS);
  FakeSource& first = Live("first");
  // The monitor told the source of each binding.
  ASSERT_EQ(g_plans["first"].bindings.size(), 2u);
  EXPECT_EQ(g_plans["first"].bindings.back(), (Bindings{{kKeyA, "ptt"}, {kKeyS, "mute"}}));

  first.Key(kKeyA, true);
  first.Key(kKeyA, true);
  EXPECT_EQ(gate_->States(), std::vector<bool>{true});
  EXPECT_TRUE(Edges().empty()) << "an edge reached the channel outside the main loop";
  first.Key(kKeyD, true);
  first.Key(kKeyS, true);
  first.Key(kKeyS, false);
  first.Key(kKeyA, false);

  ASSERT_TRUE(WaitForEdges(4));
  EXPECT_EQ(Edges(), (std::vector<std::string>{"keyEvent down", "muteEvent down", "muteEvent up",
                                               "keyEvent up"}));
  EXPECT_EQ(gate_->States(), (std::vector<bool>{true, false}));
}

// A game pad the user may read (as desktops allow) has buttons but no keyboard keys: the keys
// still come from a fallback.
TEST_F(KeyMonitorTest, ReadableGamePadDoesNotKeepTheFallbackOut) {
  Plan("first", StartResult::kAvailable);
  input_->AddDevice("event1", DeviceKind::kGamePad);

  Register("ptt", kHidA);

  EXPECT_EQ(Source(), "source=first");
  EXPECT_EQ(LogLines("ptt_hook: keys from the first fake: no readable input device"), 1u);
}

// A source that loses its keys (its connection closed) has its held keys let go at once, on its
// own thread, and the next fallback is started on the main loop.
TEST_F(KeyMonitorTest, LostFallbackLetsGoAtOnceAndTheNextIsTried) {
  Plan("first", StartResult::kAvailable);
  Plan("second", StartResult::kPending);
  Register("ptt", kHidA);
  Live("first").Key(kKeyA, true);

  Live("first").Available(false);

  // Before the main loop has run: the gate closed on the source's thread.
  EXPECT_EQ(gate_->States(), (std::vector<bool>{true, false}));
  EXPECT_EQ(Source(), "source=none");
  ASSERT_TRUE(RunUntil([] { return g_plans["second"].made == 1; }));
  EXPECT_FALSE(g_plans["first"].alive);
  EXPECT_EQ(g_plans["first"].stops, 1);
  EXPECT_EQ(LogLines("ptt_hook: no readable input devices"), 0u) << "the second may still serve";

  Live("second").Available(true);
  EXPECT_EQ(Source(), "source=second");
  Live("second").Key(kKeyA, true);
  EXPECT_EQ(gate_->States(), (std::vector<bool>{true, false, true}));
  ASSERT_TRUE(RunUntil([&] { return LogLines("ptt_hook: keys from the second fake") == 1; }));
  ASSERT_TRUE(WaitForEdges(3));
  EXPECT_EQ(Edges(), (std::vector<std::string>{"keyEvent down", "keyEvent up", "keyEvent down"}));

  // The last fallback lost too: nothing is left to try, and the user hears why.
  Live("second").Available(false);
  EXPECT_EQ(gate_->States(), (std::vector<bool>{true, false, true, false}));
  ASSERT_TRUE(RunUntil([&] { return LogLines(kPermissionWarning) == 1; }));
  EXPECT_FALSE(g_plans["second"].alive);
  EXPECT_EQ(Source(), "source=none");
}

// The event devices could not start (their eventfd was refused), so a fallback served; once it is
// lost and no other can start, no source is left: the monitor stops, says so, and the next
// "register" starts every source again. The permission warning does not apply: the devices were
// never looked at.
TEST_F(KeyMonitorTest, NoSourceLeftStopsTheMonitorUntilTheNextRegister) {
  namespace key_monitor = ptt_hook::key_monitor;
  const std::string refusal = input_->folder() + "/eventfd-refused";
  g_setenv(evdev_fake::kEventfdFailEnv, refusal.c_str(), TRUE);
  Plan("first", StartResult::kAvailable);
  // What "register" does, with the event devices' eventfd alone refused.
  key_monitor::Bind(kKeyA, "ptt");
  ASSERT_TRUE(ptt_hook::edge_dispatch::Start());
  std::ofstream(refusal).put('\n');
  const bool started = key_monitor::Start();
  unlink(refusal.c_str());
  g_unsetenv(evdev_fake::kEventfdFailEnv);
  ASSERT_TRUE(started);
  ASSERT_EQ(LogLines("ptt_hook: eventfd failed: Too many open files"), 1u);
  ASSERT_EQ(Source(), "source=first");
  Live("first").Key(kKeyA, true);

  Live("first").Available(false);

  constexpr char kNoSourceLeft[] =
      "ptt_hook: no key source left: global keys are off until the next register";
  ASSERT_TRUE(RunUntil([&] { return LogLines(kNoSourceLeft) == 1; }));
  EXPECT_FALSE(key_monitor::Running());
  EXPECT_EQ(g_plans["second"].made, 1);
  EXPECT_EQ(LogLines("ptt_hook: no readable input devices"), 0u);
  EXPECT_EQ(gate_->States(), (std::vector<bool>{true, false}));
  EXPECT_EQ(Edges(), (std::vector<std::string>{"keyEvent down", "keyEvent up"}));

  Register("ptt", kHidA);
  EXPECT_TRUE(key_monitor::Running());
  EXPECT_EQ(g_plans["first"].made, 2);
  EXPECT_EQ(Source(), "source=first");
}

// A readable keyboard plugged in while a fallback serves makes the event devices the source again:
// the fallback is stopped and what it held is let go.
TEST_F(KeyMonitorTest, ReadableKeyboardPluggedInTakesOverFromTheFallback) {
  Plan("first", StartResult::kAvailable);
  Register("ptt", kHidA);
  Live("first").Key(kKeyA, true);
  ASSERT_TRUE(WaitForEdges(1));

  input_->AddDevice("event1");

  ASSERT_TRUE(RunUntil([] { return !g_plans["first"].alive; }));
  EXPECT_EQ(g_plans["first"].stops, 1);
  EXPECT_EQ(Source(), "source=evdev");
  EXPECT_EQ(gate_->States(), (std::vector<bool>{true, false}));
  EXPECT_EQ(LogLines("ptt_hook: keys from input devices: a readable device appeared"), 1u);
  input_->Key("event1", kKeyA, evdev_fake::kPress);
  ASSERT_TRUE(gate_->WaitForCalls(3, 5s));
  ASSERT_TRUE(WaitForEdges(3));
  EXPECT_EQ(Edges(), (std::vector<std::string>{"keyEvent down", "keyEvent up", "keyEvent down"}));
}

// "unregister" stops the fallback and lets go of its held keys before the answer, as for the
// event devices; the next "register" starts from the first fallback again.
TEST_F(KeyMonitorTest, UnregisterStopsTheFallbackAndReleasesItsKeys) {
  Plan("first", StartResult::kAvailable);
  Register("mute", kHidS);
  Register("ptt", kHidA);
  Live("first").Key(kKeyA, true);
  Live("first").Key(kKeyS, true);

  EXPECT_EQ(CallPtt(messenger(), "unregister", nullptr), "null");

  EXPECT_FALSE(g_plans["first"].alive);
  EXPECT_EQ(gate_->States(), (std::vector<bool>{true, false}));
  EXPECT_EQ(Edges(), (std::vector<std::string>{"keyEvent down", "muteEvent down", "keyEvent up",
                                               "muteEvent up"}));
  Register("ptt", kHidA);
  EXPECT_EQ(g_plans["first"].made, 2);
  EXPECT_EQ(g_plans["first"].bindings.back(), (Bindings{{kKeyA, "ptt"}}));
}

// "getKeySource" names the source and, where the desktop chose the triggers, gives them.
TEST_F(KeyMonitorTest, KeySourceAnswerNamesTheSourceAndItsTriggers) {
  Plan("first", StartResult::kAvailable, {{"mute", "F10"}, {"ptt", "Right Ctrl"}});
  Register("ptt", kHidA);
  EXPECT_EQ(Source(), "source=first triggers=mute:F10,ptt:Right Ctrl");

  EXPECT_EQ(CallPtt(messenger(), "unregister", nullptr), "null");
  input_->GrantAccess("event0");
  Register("ptt", kHidA);
  EXPECT_EQ(Source(), "source=evdev");
  EXPECT_EQ(g_plans["first"].made, 1) << "a fallback was started beside readable devices";
}

// A fallback that waits for its desktop again (the portal restarts) is not lost: its held keys
// are let go at once on its thread, nothing else is tried, "getKeySource" says it waits (with the
// triggers it knows, null for an action without a key), and its keys count again once it delivers.
TEST_F(KeyMonitorTest, WaitingFallbackLetsGoButStaysTheSource) {
  Plan("first", StartResult::kAvailable, {{"mute", ""}, {"ptt", "F9"}});
  Plan("second", StartResult::kAvailable);
  Register("ptt", kHidA);
  Live("first").Key(kKeyA, true);

  Live("first").Waiting();

  EXPECT_EQ(gate_->States(), (std::vector<bool>{true, false}));
  EXPECT_EQ(Source(), "source=none waiting=first triggers=mute:null,ptt:F9");
  Live("first").Key(kKeyA, true);  // a late report of the waiting source does not count
  ASSERT_TRUE(WaitForEdges(2));
  EXPECT_EQ(Edges(), (std::vector<std::string>{"keyEvent down", "keyEvent up"}));

  Live("first").Available(true);
  Live("first").Key(kKeyA, false);  // the key it had reported down before is not held here
  Live("first").Key(kKeyA, true);
  EXPECT_EQ(Source(), "source=first triggers=mute:null,ptt:F9");
  EXPECT_EQ(gate_->States(), (std::vector<bool>{true, false, true}));
  ASSERT_TRUE(WaitForEdges(3));
  EXPECT_EQ(g_plans["first"].stops, 0);
  EXPECT_EQ(g_plans["second"].made, 0);
  EXPECT_EQ(LogLines("ptt_hook: keys from the first fake"), 1u);
}

// Shut-down while a fallback holds push-to-talk: the gate closes, the source stops.
TEST_F(KeyMonitorTest, ShutdownWhileAFallbackHoldsClosesTheGate) {
  Plan("first", StartResult::kAvailable);
  Register("ptt", kHidA);
  Live("first").Key(kKeyA, true);

  ptt_hook::Shutdown();

  EXPECT_FALSE(g_plans["first"].alive);
  EXPECT_EQ(gate_->States(), (std::vector<bool>{true, false}));
}

}  // namespace
