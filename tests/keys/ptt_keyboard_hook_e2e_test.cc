// End-to-end tests of the key module's channel: the real bundle, driven
// through the stand-in Dart side, answers "register", "unregister" and
// "setPttTrack", binds keys read from the input-device fake, calls the gate
// stand-in (which logs to a file) and plays its cues on a PulseAudio daemon of
// the test's own. The in-process tests cover the rest of the module.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "corvel_ptt_gate.h"
#include "evdev_fake.h"
#include "host_harness.h"
#include "ptt_hook_e2e_fixture.h"
#include "support/pulse_daemon.h"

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

// Every malformed "register" gets its error and starts nothing.
TEST_F(PttHookTest, AnswersEachCallAsTheDartSideExpects) {
  input_->AddDevice("event0");
  Launch();
  struct Case {
    const char* name;
    const char* method;
    std::string args;
    std::string expected;
  };
  const std::string needs_map = "error invalid_args: register requires a map";
  const std::string needs_fields =
      "error invalid_args: register requires {action: String, keycode: int}";
  const Case cases[] = {
      {"no arguments", "register", "null", needs_map},
      {"a list", "register", "[\"ptt\", 458756]", needs_map},
      {"no keycode", "register", R"({"action":"ptt"})", needs_fields},
      {"no action", "register", R"({"keycode":458756})", needs_fields},
      {"action not a string", "register", R"({"action":1,"keycode":458756})", needs_fields},
      {"float keycode", "register", R"({"action":"ptt","keycode":458756.0})", needs_fields},
      {"string keycode", "register", RegisterArgs("ptt", "\"458756\""), needs_fields},
      {"action in capitals", "register", RegisterArgs("PTT", kHidA),
       "error invalid_args: action must be ptt|mute|deafen"},
      {"unknown action", "register", RegisterArgs("talk", kHidA),
       "error invalid_args: action must be ptt|mute|deafen"},
      {"unregister with nothing bound", "unregister", "null", "null"},
      {"unregister ignores arguments", "unregister", R"({"action":"ptt"})", "null"},
      {"unknown method", "registerKey", RegisterArgs("ptt", kHidA), "not implemented"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call(c.method, c.args), c.expected);
    // After each call: a later "unregister" would stop a wrongly started thread.
    EXPECT_FALSE(ReaderThreadRunning());
  }
}

// Each call starts from track "", gain 2.0, cue true; the gate hears every one.
TEST_F(PttHookTest, SetPttTrackHandsTheGateTrackAndGain) {
  Launch();
  struct Case {
    const char* name;
    std::string args;
    std::string gate_call;
  };
  const Case cases[] = {
      {"no arguments", "null", "track 2 "},
      {"int gain", R"({"gain":1})", "track 1 "},
      {"track and float gain", R"({"trackId":"mic 1","gain":0.5,"cue":false})", "track 0.5 mic 1"},
      {"nothing carried over", R"({"cue":"no"})", "track 2 "},
      {"mistyped entries", R"({"trackId":7,"gain":"loud"})", "track 2 "},
      {"a list", "[\"mic\"]", "track 2 "},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Call("setPttTrack", c.args), "null");
    expected.push_back(c.gate_call);
    EXPECT_EQ(GateCalls(), expected);
  }
}

// Page 7 in bits 16-23 or 8-15, usage in bits 0-7, of the low 32 bits.
TEST_F(PttHookTest, ConvertsKeyboardUsagesToKeyCodes) {
  input_->AddDevice("event0");
  Launch();
  struct Case {
    const char* name;
    const char* keycode;
    uint16_t key_code;  // 0: binds nothing
  };
  const Case unbound[] = {
      {"consumer page volume up", "786665", 0},  // 0x0C00E9
      {"usage 0x00", "458752", 0},
      {"usage 0x95", "458901", 0},
      {"usage 0xFF", "459007", 0},
  };
  for (const Case& c : unbound) {
    SCOPED_TRACE(c.name);
    Register("ptt", c.keycode);
  }
  EXPECT_FALSE(ReaderThreadRunning());

  const Case bound[] = {
      {"A in bits 16-23", kHidA, kKeyA},
      {"left control", "458976", 29},              // 0x0700E0
      {"A in bits 8-15", "1796", kKeyA},           // 0x0704
      {"high bits ignored", "4278648836", kKeyA},  // 0xFF070004
      {"right GUI", "458983", 126},                // 0x0700E7
      {"keypad enter", "458840", 96},              // 0x070058
  };
  for (const Case& c : bound) {
    SCOPED_TRACE(c.name);
    const size_t before = Edges().size();
    Register("mute", c.keycode);
    input_->Key("event0", c.key_code, kPress);
    input_->Key("event0", c.key_code, kRelease);
    ASSERT_TRUE(WaitForEdges(before + 2));
    const auto edges = Edges();
    EXPECT_EQ(std::vector<std::string>(edges.begin() + before, edges.end()),
              (std::vector<std::string>{"muteEvent down", "muteEvent up"}));
    EXPECT_EQ(Call("unregister"), "null");
  }
}

// The new action applies from the next press; the hold of the old press ends
// as it began, closing the gate.
TEST_F(PttHookTest, RebindingReplacesTheActionFromTheNextPress) {
  input_->AddDevice("event0");
  Launch();
  Register("ptt", kHidA);
  BindFence();
  input_->Key("event0", kKeyA, kPress);
  ASSERT_TRUE(WaitForEdges(1));
  Register("mute", kHidA);
  input_->Key("event0", kKeyA, kRelease);
  input_->Key("event0", kKeyA, kPress);
  input_->Key("event0", kKeyA, kRelease);
  ASSERT_NO_FATAL_FAILURE(Fence("event0"));

  EXPECT_EQ(Edges(), Concat({"keyEvent down", "keyEvent up", "muteEvent down", "muteEvent up"},
                            kFenceEdges));
  EXPECT_EQ(EnableCalls(), (std::vector<std::string>{"enabled 1", "enabled 0"}));
}

// Another "ptt" key adds a binding: either key opens and closes the gate.
TEST_F(PttHookTest, TwoPushToTalkKeys) {
  input_->AddDevice("event0");
  Launch();
  Register("ptt", kHidA);
  Register("ptt", kHidS);
  for (uint16_t key : {kKeyA, kKeyS}) {
    input_->Key("event0", key, kPress);
    input_->Key("event0", key, kRelease);
  }
  ASSERT_TRUE(WaitForEdges(4));
  EXPECT_EQ(Edges(), (std::vector<std::string>{"keyEvent down", "keyEvent up", "keyEvent down",
                                               "keyEvent up"}));
  EXPECT_EQ(EnableCalls(),
            (std::vector<std::string>{"enabled 1", "enabled 0", "enabled 1", "enabled 0"}));
}

// The push-to-talk cue is heard on the server when a track is armed and cues
// are wanted; not with an empty track id, and never for mute or deafen keys.
TEST_F(PttHookTest, CuesOnlyForArmedPushToTalk) {
  constexpr double kOnHz = 800;
  constexpr double kOffHz = 500;
  constexpr size_t kQuietWindows = 40;  // 400 ms of monitor audio
  corvel_test::PulseDaemon daemon;
  std::string error;
  ASSERT_TRUE(daemon.Start(&error)) << error;
  corvel_test::MonitorRecorder recorder(daemon.server(), daemon.monitor_source());
  ASSERT_TRUE(recorder.Start(&error)) << error;
  input_->AddDevice("event0");
  Launch({{"PULSE_SERVER", daemon.server()}});
  Register("ptt", kHidA);
  Register("mute", kHidS);
  BindFence();

  // Silent push-to-talk; the gate still opens and closes every time.
  struct SilentCase {
    const char* name;
    const char* track_args;
  };
  const SilentCase silent[] = {
      {"disarmed: empty track id", R"({"trackId":"","cue":true})"},
      {"armed, cues not wanted", R"({"trackId":"mic","cue":false})"},
  };
  size_t edges = 0;
  size_t from = 0;
  for (const SilentCase& c : silent) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Call("setPttTrack", c.track_args), "null");
    from = recorder.windows();
    input_->Key("event0", kKeyA, kPress);
    input_->Key("event0", kKeyA, kRelease);
    edges += 2;
    ASSERT_TRUE(WaitForEdges(edges));
    EXPECT_EQ(EnableCalls().size(), edges);
    ASSERT_TRUE(recorder.WaitForWindows(from + kQuietWindows, 10s));
    for (double hz : {kOnHz, kOffHz}) {
      for (bool audible : recorder.Audible(hz, from)) EXPECT_FALSE(audible) << hz << " Hz";
    }
  }

  // Armed, and a "cue" that is not a bool means the default, true, whatever
  // the last call chose: mute and deafen keys stay silent, push-to-talk plays
  // both cues.
  ASSERT_EQ(Call("setPttTrack", R"({"trackId":"mic","cue":"no"})"), "null");
  from = recorder.windows();
  input_->Key("event0", kKeyS, kPress);
  input_->Key("event0", kKeyS, kRelease);
  ASSERT_NO_FATAL_FAILURE(Fence("event0"));
  ASSERT_TRUE(recorder.WaitForWindows(from + kQuietWindows, 10s));
  for (double hz : {kOnHz, kOffHz}) {
    for (bool audible : recorder.Audible(hz, from)) EXPECT_FALSE(audible) << hz << " Hz";
  }
  EXPECT_EQ(EnableCalls().size(), edges);

  from = recorder.windows();
  input_->Key("event0", kKeyA, kPress);
  EXPECT_TRUE(recorder.WaitForTone(kOnHz, 10s, from)) << daemon.log();
  from = recorder.windows();
  input_->Key("event0", kKeyA, kRelease);
  EXPECT_TRUE(recorder.WaitForTone(kOffHz, 10s, from)) << daemon.log();

  // "unregister" while push-to-talk is held ends it with the off cue too.
  from = recorder.windows();
  input_->Key("event0", kKeyA, kPress);
  EXPECT_TRUE(recorder.WaitForTone(kOnHz, 10s, from)) << daemon.log();
  from = recorder.windows();
  EXPECT_EQ(Call("unregister"), "null");
  EXPECT_TRUE(recorder.WaitForTone(kOffHz, 10s, from)) << daemon.log();
}

// "unregister" lets go of a held key as if it came up: the gate closes and
// the release reaches the Dart side before the answer. The key's physical
// release, read by the next monitor, is dropped.
TEST_F(PttHookTest, UnregisterReleasesAHeldKeyBeforeItsAnswer) {
  input_->AddDevice("event0");
  Launch();
  Register("ptt", kHidA);
  input_->Key("event0", kKeyA, kPress);
  ASSERT_TRUE(WaitForEdges(1));

  const int64_t id = env_.dart().Call(kChannel, "unregister");
  ASSERT_NE(env_.dart().WaitForResponse(id), nullptr);
  // What the Dart side received since the press, in order of arrival.
  std::vector<std::string> received;
  for (JsonObject* event : env_.dart().events()) {
    const std::string name = corvel_test::StringMember(event, "event");
    if (name == "call") received.push_back(corvel_test::StringMember(event, "method"));
    if (name == "response" && json_object_get_int_member_with_default(event, "id", -1) == id) {
      received.push_back("answer");
    }
  }
  EXPECT_EQ(received, (std::vector<std::string>{"keyEvent", "keyEvent", "answer"}));
  EXPECT_EQ(Edges(), (std::vector<std::string>{"keyEvent down", "keyEvent up"}));
  EXPECT_EQ(EnableCalls(), (std::vector<std::string>{"enabled 1", "enabled 0"}));
  EXPECT_FALSE(ReaderThreadRunning());

  input_->Key("event0", kKeyA, kRelease);
  Register("ptt", kHidA);
  BindFence();
  ASSERT_NO_FATAL_FAILURE(Fence("event0"));
  EXPECT_EQ(Edges(), Concat({"keyEvent down", "keyEvent up"}, kFenceEdges));
  EXPECT_EQ(EnableCalls().size(), 2u);
}

// A refused stop eventfd answers "record_failed"; the binding stays and the
// next "register" starts the monitor.
TEST_F(PttHookTest, RecordFailedKeepsTheBinding) {
  input_->AddDevice("event0");
  Launch();
  std::ofstream(EventfdFailTrigger()).put('\n');
  EXPECT_EQ(Call("register", RegisterArgs("ptt", kHidA)),
            "error record_failed: could not start global key monitor");
  EXPECT_NE(corvel_->Stderr().find("ptt_hook: eventfd failed: Too many open files"),
            std::string::npos)
      << corvel_->Stderr();
  EXPECT_FALSE(ReaderThreadRunning());

  ASSERT_EQ(unlink(EventfdFailTrigger().c_str()), 0);
  BindFence();
  input_->Key("event0", kKeyA, kPress);
  ASSERT_TRUE(WaitForEdges(1));
  EXPECT_EQ(Edges(), std::vector<std::string>{"keyEvent down"});
}

// Debug mode is on for any value, the empty one included.
TEST_F(PttHookTest, DebugLinesWithAnEmptyDebugValue) {
  input_->AddDevice("event0");
  Launch({{"CORVEL_PTT_DEBUG", ""}});
  Register("ptt", kHidA);
  input_->Key("event0", kKeyA, kPress);
  ASSERT_TRUE(WaitForEdges(1));
  const std::string hop = "ptt_hook: ptt down dispatch hop ";
  ASSERT_TRUE(RunUntil([&] { return corvel_->Stderr().find(hop) != std::string::npos; }));
  const std::string log = corvel_->Stderr();
  EXPECT_NE(log.find("ptt_hook: native gate resolved"), std::string::npos) << log;
  EXPECT_NE(log.find("ptt_hook: g_main_ctx == g_main_context_default()"), std::string::npos) << log;
  EXPECT_NE(log.find(hop), std::string::npos) << log;
}

}  // namespace
