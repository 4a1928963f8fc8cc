// tools/run, which `./x run` execs: corvel with the demo Dart side playing against it, or alone
// with --bare; under a private Xvfb and bus when there is no display.
#include <dirent.h>
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <map>
#include <regex>

#include "corvel_e2e.h"
#include "corvel_ptt_gate.h"
#include "evdev_fake.h"
#include "frame_log.h"
#include "host_harness.h"
#include "x_probe.h"

namespace {

using corvel_test::ChildProcess;
using corvel_test::FrameLines;
using corvel_test::FrameShows;
using corvel_test::RunUntil;
using corvel_test::TempDir;
using evdev_fake::kPress;
using evdev_fake::kRelease;

constexpr char kRunScript[] = CORVEL_SOURCE_DIR "/tools/run";
constexpr uint16_t kKeyRightCtrl = 97;
constexpr uint16_t kKeyS = 31;
// What the demo prints once it has bound its keys and heard from the activity channel.
const std::regex kProcessCount("[0-9]+ processes, among them [^\n]+");

std::unique_ptr<ChildProcess> StartRun(const TempDir& dir, const std::vector<std::string>& args,
                                       std::vector<std::string> environment) {
  std::vector<std::string> argv = {kRunScript};
  argv.insert(argv.end(), args.begin(), args.end());
  g_autoptr(GError) error = nullptr;
  auto run = ChildProcess::Spawn({.argv = argv,
                                  .environment = std::move(environment),
                                  .stdout_path = dir.Child("run.stdout"),
                                  .stderr_path = dir.Child("run.stderr")},
                                 &error);
  if (!run) ADD_FAILURE() << "Cannot start " << kRunScript << ": " << error->message;
  return run;
}

// A machine without a display: only a search path and a home.
std::vector<std::string> HeadlessEnvironment(const TempDir& dir) {
  return {"PATH=" + std::string(g_getenv("PATH")), "HOME=" + dir.path()};
}

// Waits until the standard output of `run` has every one of `texts` and a match of `pattern`.
::testing::AssertionResult WaitForOutput(ChildProcess& run, const std::vector<std::string>& texts,
                                         const std::regex* pattern = nullptr) {
  const auto has_all = [&] {
    const std::string out = run.Stdout();
    for (const std::string& text : texts) {
      if (out.find(text) == std::string::npos) return false;
    }
    return pattern == nullptr || std::regex_search(out, *pattern);
  };
  if (RunUntil(has_all)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "standard output so far:\n"
                                       << run.Stdout() << "standard error so far:\n"
                                       << run.Stderr();
}

// The child of `parent` whose command name is `name`.
std::optional<int> ChildNamed(int parent, const std::string& name) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::optional<int> found;
  while (dirent* entry = readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    int pid = 0, ppid = 0;
    std::string comm;
    char state = 0;
    // "pid (comm) state ppid ...": the names here have no spaces.
    if (!(stat >> pid >> comm >> state >> ppid)) continue;
    if (ppid == parent && comm == "(" + name + ")") found = pid;
  }
  closedir(proc);
  return found;
}

TEST(RunScriptE2eTest, WithoutDisplayPrintsTheDemoLinesAndPassesArgumentsOn) {
  TempDir dir;
  auto run = StartRun(dir, {"--", "a", "--b"}, HeadlessEnvironment(dir));
  ASSERT_TRUE(run);
  EXPECT_TRUE(WaitForOutput(
      *run,
      {"corvel started; Dart entry-point arguments: a --b", "push-to-talk: Right Ctrl", "mute: F9",
       "deafen: F10", "push-to-talk track: demo-voice, cues on"},
      &kProcessCount));
  run->Signal(SIGTERM);
  EXPECT_TRUE(run->WaitForExit().has_value());
  EXPECT_TRUE(corvel_test::HasNoLoggedProblems(run->Stderr()));
}

// With --bare the engine connects to the Dart side named in the environment, not to a demo, and
// every argument reaches the Dart entry point as it is.
TEST(RunScriptE2eTest, BareStartsCorvelAloneWithItsArguments) {
  TempDir dir;
  corvel_test::DartDriver driver;
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(driver.Listen(dir.Child("dart.sock"), &error)) << error->message;
  std::vector<std::string> environment = HeadlessEnvironment(dir);
  environment.push_back("FLUTTER_STANDIN_DART_SOCKET=" + dir.Child("dart.sock"));
  auto run = StartRun(dir, {"--bare", "--from-run", "--", "x"}, environment);
  ASSERT_TRUE(run);
  JsonObject* started = driver.WaitForEvent("started");
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(corvel_test::StringListMember(started, "args"),
            (std::vector<std::string>{"--from-run", "--", "x"}));
  EXPECT_NE(driver.WaitForEvent("first_frame"), nullptr);
  EXPECT_FALSE(ChildNamed(run->pid(), "corvel_demo"));

  run->Signal(SIGTERM);
  EXPECT_TRUE(run->WaitForExit().has_value());
  EXPECT_EQ(run->Stdout(), "");
  EXPECT_TRUE(corvel_test::HasNoLoggedProblems(run->Stderr()));
}

TEST(RunScriptE2eTest, UnknownKeyEndsTheRunWithTheDemosComplaint) {
  TempDir dir;
  auto run = StartRun(dir, {"--deafen", "No Such Key"}, HeadlessEnvironment(dir));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->WaitForExit(), 2);
  EXPECT_NE(run->Stderr().find("--deafen: no key \"No Such Key\""), std::string::npos)
      << run->Stderr();
  EXPECT_EQ(run->Stdout().find("corvel started"), std::string::npos);
}

// --desktop-entry gives the build tree's corvel an identity the desktop accepts: the entry starts
// this build's corvel, and GLib (which the portal uses to find it) takes it. The entry is removed
// on request; an entry the script did not write is never touched.
TEST(RunScriptE2eTest, DesktopEntryIsWrittenForThisBuildAndRemoved) {
  TempDir dir;
  const std::string entry = dir.Child(".local/share/applications/app.corvel.corvel.desktop");
  // The run itself ends at once on the demo's complaint: only the entry matters here.
  auto run =
      StartRun(dir, {"--desktop-entry", "--deafen", "No Such Key"}, HeadlessEnvironment(dir));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->WaitForExit(), 2);
  g_autoptr(GDesktopAppInfo) info = g_desktop_app_info_new_from_filename(entry.c_str());
  ASSERT_NE(info, nullptr) << run->Stderr() << corvel_test::ReadFileOrEmpty(entry);
  EXPECT_STREQ(g_app_info_get_executable(G_APP_INFO(info)),
               CORVEL_SOURCE_DIR "/build/bundle/corvel");
  EXPECT_STREQ(g_app_info_get_name(G_APP_INFO(info)), "Corvel");

  auto remove = StartRun(dir, {"--remove-desktop-entry"}, HeadlessEnvironment(dir));
  ASSERT_TRUE(remove);
  EXPECT_EQ(remove->WaitForExit(), 0);
  EXPECT_FALSE(g_file_test(entry.c_str(), G_FILE_TEST_EXISTS)) << remove->Stderr();

  const std::string others = "[Desktop Entry]\nType=Application\nName=Other\nExec=true\n";
  ASSERT_TRUE(g_file_set_contents(entry.c_str(), others.c_str(), -1, nullptr));
  for (const char* option : {"--desktop-entry", "--remove-desktop-entry"}) {
    SCOPED_TRACE(option);
    auto again = StartRun(dir, {option, "--deafen", "No Such Key"}, HeadlessEnvironment(dir));
    ASSERT_TRUE(again);
    again->WaitForExit();
    EXPECT_EQ(corvel_test::ReadFileOrEmpty(entry), others);
    EXPECT_NE(again->Stderr().find("is not ours; left as it is"), std::string::npos)
        << again->Stderr();
  }
}

// On a display of the test's own, with FIFOs for input devices: what the demo shows in its
// output and in the window.
class RunDemoTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = evdev_fake::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    input_ = std::make_unique<evdev_fake::FakeInputDir>();
    mount_ = std::make_unique<evdev_fake::DevInputMount>(input_->folder());
    input_->AddDevice("event0");
    ASSERT_TRUE(env_.Start());
  }

  void Start(const std::vector<std::string>& args,
             std::map<std::string, std::string> extra_env = {}) {
    // The shim reaches corvel through tools/run; the demo, not the test, is its Dart side.
    extra_env["LD_PRELOAD"] = evdev_fake::ShimLibraryPath();
    extra_env[CORVEL_PTT_GATE_LOG_ENV] = GateLog();
    extra_env[corvel_test::kFrameLogVariable] = FrameLog();
    run_ = StartRun(env_.dir(), args, env_.Environment({.env = extra_env, .connect_dart = false}));
    ASSERT_TRUE(run_);
  }

  std::string GateLog() const { return env_.dir().Child("gate.log"); }
  std::string FrameLog() const { return env_.dir().Child("frames.jsonl"); }

  // Waits for a frame of the view that shows every one of `texts`.
  FrameLines WaitForFrameShowing(const std::vector<std::string>& texts) {
    return corvel_test::WaitForFrame(
        FrameLog(),
        [&](const FrameLines& frame) {
          for (const std::string& text : texts) {
            if (!FrameShows(frame, text)) return false;
          }
          return true;
        },
        "\"" + texts.front() + "\"...");
  }

  std::unique_ptr<evdev_fake::FakeInputDir> input_;
  std::unique_ptr<evdev_fake::DevInputMount> mount_;
  corvel_test::HostEnvironment env_;
  std::unique_ptr<ChildProcess> run_;
};

TEST_F(RunDemoTest, KeysShowInTheOutputAndInTheWindow) {
  // Keys by name and by code. Only the key edges change the view while the test runs: no poll
  // redraws it.
  Start({"--mute", "s", "--deafen", "0x07002C", "--poll-seconds", "3600"});
  ASSERT_TRUE(WaitForOutput(*run_,
                            {"push-to-talk: Right Ctrl", "mute: S", "deafen: Space", "cues on",
                             "keys come from the input devices (/dev/input)"},
                            &kProcessCount));
  EXPECT_NE(corvel_test::ReadFileOrEmpty(GateLog()).find("track 2 demo-voice\n"),
            std::string::npos);

  corvel_test::XProbe probe(env_.display());
  ASSERT_TRUE(probe.connected());
  std::optional<corvel_test::XWindow> window = WaitForViewableMainWindow(probe, "corvel");
  ASSERT_TRUE(window);
  WaitForFrameShowing({"Keys: push-to-talk Right Ctrl, mute S, deafen Space",
                       "Keys come from the input devices (/dev/input)",
                       "push-to-talk: released, muted: no, deafened: no",
                       " processes, among them "});
  const corvel_test::Screenshot before = corvel_test::WaitForLightTextOnDark(probe, *window);

  input_->KeyWithSync("event0", kKeyRightCtrl, kPress);
  EXPECT_TRUE(WaitForOutput(*run_, {"keyEvent down: push-to-talk: held, muted: no, deafened: no"}));
  WaitForFrameShowing({"push-to-talk: held, muted: no, deafened: no", " keyEvent down"});
  EXPECT_TRUE(RunUntil([&] { return probe.Grab(*window).pixels != before.pixels; }));

  input_->KeyWithSync("event0", kKeyS, kPress);
  input_->KeyWithSync("event0", kKeyS, kRelease);
  input_->KeyWithSync("event0", kKeyRightCtrl, kRelease);
  EXPECT_TRUE(WaitForOutput(*run_, {"muteEvent down: push-to-talk: held, muted: yes",
                                    "muteEvent up: push-to-talk: held, muted: yes",
                                    "keyEvent up: push-to-talk: released, muted: yes"}));
  WaitForFrameShowing({"push-to-talk: released, muted: yes, deafened: no", " muteEvent up"});
  // Kept beside the test program, for a look at what the demo draws.
  g_autofree gchar* program = g_file_read_link("/proc/self/exe", nullptr);
  g_autofree gchar* program_dir = g_path_get_dirname(program != nullptr ? program : ".");
  g_autofree gchar* png = g_build_filename(program_dir, "run_demo_window.png", nullptr);
  EXPECT_TRUE(corvel_test::WaitForLightTextOnDark(probe, *window).SavePng(png));

  // Without its Dart side the view says so, and corvel carries on.
  std::optional<int> demo = ChildNamed(run_->pid(), "corvel_demo");
  ASSERT_TRUE(demo);
  kill(*demo, SIGTERM);
  WaitForFrameShowing({"No Dart side is connected"});
  EXPECT_FALSE(run_->exited());
  run_->Signal(SIGTERM);
  EXPECT_TRUE(run_->WaitForExit().has_value());
}

// The host's error answers reach the output and the view; its own warnings stay on its
// standard error.
TEST_F(RunDemoTest, ErrorResponsesShowAndHostWarningsStayOnStandardError) {
  const std::string eventfd_fails = env_.dir().Child("eventfd-fails");
  ASSERT_TRUE(g_file_set_contents(eventfd_fails.c_str(), "", 0, nullptr));
  Start({}, {{evdev_fake::kEventfdFailEnv, eventfd_fails}});
  const std::string error =
      "error from corvel/ptt_hook register: record_failed: could not start global key monitor";
  ASSERT_TRUE(WaitForOutput(*run_, {error, "push-to-talk track: demo-voice"}, &kProcessCount));
  WaitForFrameShowing({error});
  EXPECT_TRUE(RunUntil([&] {
    return run_->Stderr().find("ptt_hook: eventfd failed") != std::string::npos;
  })) << run_->Stderr();
  EXPECT_EQ(run_->Stdout().find("ptt_hook:"), std::string::npos);
}

}  // namespace
