// Every way out of corvel ends the process cleanly with its exit status: exit() from another
// thread, g_application_quit() with the window still open and closing the window, also while
// the audio server is frozen (SIGSTOP, as a stuck server behaves). The bundle runs with its key
// monitor reading a held push-to-talk key (the input-device fake) and its cue worker started on
// a PulseAudio daemon of the test's own; a preloaded trigger ends it from inside.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "evdev_fake.h"
#include "host_harness.h"
#include "ptt_sound_internal.h"
#include "running_corvel.h"
#include "support/pulse_daemon.h"

namespace {

using namespace std::chrono_literals;
using corvel_test::HostEnvironment;
using corvel_test::MonitorRecorder;
using corvel_test::PulseDaemon;
using corvel_test::RunningCorvel;

constexpr char kPttChannel[] = "corvel/ptt_hook";
constexpr char kRegisterKeyA[] = R"({"action":"ptt","keycode":458756})";
constexpr uint16_t kKeyA = 30;  // HID 0x070004
constexpr double kOnHz = 800.0;
constexpr char kLeftBehind[] = "ptt_sound: audio server not responding; cue worker left behind";

enum class QuitBy { kExitFromAnotherThread, kApplicationQuit, kClosingTheWindow };

enum class Server {
  kServing,
  // Frozen before corvel starts: the cue worker waits for its first stream.
  kFrozenWhileConnecting,
  // Frozen once a cue was heard, then the next cue asked for: the worker waits in a call on its
  // stream.
  kFrozenWhileACueIsOnItsWay,
};

struct QuitCase {
  const char* name;  // The test's name.
  QuitBy quit_by;
  Server server;
};

void PrintTo(const QuitCase& c, std::ostream* out) { *out << c.name; }

// Thaws the daemon when the case ends, early or not, so that nothing waits on it afterwards.
struct ThawOnExit {
  PulseDaemon& daemon;
  ~ThawOnExit() { daemon.Resume(); }
};

// Hands the preloaded trigger its word; the trigger's thread waits on the FIFO from the
// program's start.
testing::AssertionResult SendToTrigger(const std::string& fifo, const std::string& word) {
  int fd = -1;
  // Opening for writing without a reader fails, so this also waits for the trigger's thread.
  corvel_test::RunUntil([&] {
    fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return fd >= 0;
  });
  if (fd < 0) return testing::AssertionFailure() << "the quit trigger never opened " << fifo;
  const bool written = write(fd, word.data(), word.size()) == static_cast<ssize_t>(word.size());
  close(fd);
  if (!written) return testing::AssertionFailure() << "could not write to " << fifo;
  return testing::AssertionSuccess();
}

// The lines of `stderr_text` that report a problem (a GLib warning, critical or error, or the
// C++ runtime's terminate and abort), except those holding `allowed`.
std::string ProblemsOtherThan(const std::string& stderr_text, const std::string& allowed) {
  std::istringstream lines(stderr_text);
  std::string problems;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(allowed) != std::string::npos) continue;
    for (const char* marker : {"WARNING", "CRITICAL", "ERROR", "terminate", "abort", "Abort"}) {
      if (line.find(marker) != std::string::npos) {
        problems += line + "\n";
        break;
      }
    }
  }
  return problems;
}

class QuitTest : public testing::TestWithParam<QuitCase> {
 protected:
  void SetUp() override {
    if (const std::string why = evdev_fake::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  }

  // Starts corvel in the state `c` names, ends it the way `c` names and checks how it ended.
  void QuitAndCheck(const QuitCase& c) {
    RunningCorvel corvel;
    HostEnvironment& env = corvel.env();
    evdev_fake::FakeInputDir input;
    evdev_fake::DevInputMount mount(input.folder());
    input.AddDevice("event0");
    PulseDaemon daemon;
    std::string error;
    ASSERT_TRUE(daemon.Start(&error)) << error;
    // Recording also keeps the null sink's latency low. Left alone it sleeps in two-second
    // blocks, and the first cue's writes would wait that long for room.
    MonitorRecorder recorder(daemon.server(), daemon.monitor_source());
    ASSERT_TRUE(recorder.Start(&error)) << error;
    ThawOnExit thaw{daemon};
    if (c.server == Server::kFrozenWhileConnecting) daemon.Pause();

    const std::string trigger = env.dir().Child("quit-trigger");
    ASSERT_EQ(mkfifo(trigger.c_str(), 0600), 0) << std::strerror(errno);
    ASSERT_NO_FATAL_FAILURE(
        corvel.Start({.launch = {.env = {{"LD_PRELOAD", evdev_fake::ShimLibraryPath() + " " +
                                                            CORVEL_QUIT_TRIGGER_PATH},
                                         {"CORVEL_QUIT_TRIGGER_FIFO", trigger},
                                         {"PULSE_SERVER", daemon.server()}}},
                      .until = RunningCorvel::Until::kWindowShown}));

    // The key monitor runs with push-to-talk held, armed with cues.
    ASSERT_NE(env.dart().CallAndWait(kPttChannel, "register", kRegisterKeyA), nullptr);
    ASSERT_NE(env.dart().CallAndWait(kPttChannel, "setPttTrack", R"({"trackId":"mic"})"), nullptr);
    const size_t from = recorder.windows();
    input.Key("event0", kKeyA, evdev_fake::kPress);
    ASSERT_NE(env.dart().WaitForEvent("call", 0), nullptr);
    if (c.server != Server::kFrozenWhileConnecting) {
      ASSERT_TRUE(recorder.WaitForTone(kOnHz, 10s, from)) << daemon.log();
    }
    if (c.server == Server::kFrozenWhileACueIsOnItsWay) {
      daemon.Pause();
      input.Key("event0", kKeyA, evdev_fake::kRelease);
      ASSERT_NE(env.dart().WaitForEvent("call", 1), nullptr);
    }

    const auto quit_at = std::chrono::steady_clock::now();
    switch (c.quit_by) {
      case QuitBy::kExitFromAnotherThread:
        ASSERT_TRUE(SendToTrigger(trigger, "exit"));
        break;
      case QuitBy::kApplicationQuit:
        ASSERT_TRUE(SendToTrigger(trigger, "quit"));
        break;
      case QuitBy::kClosingTheWindow:
        corvel.probe().RequestClose(corvel.window());
        break;
    }
    // The server stays frozen until the case ends: an exit that waited for it would not come.
    const std::optional<int> status = corvel.process().WaitForExit();
    const auto took = std::chrono::steady_clock::now() - quit_at;
    ASSERT_EQ(status, 0) << "corvel hung or died by a signal:\n" << corvel.process().Stderr();
    std::cout << "[ figure ] " << c.name << ": exited "
              << std::chrono::duration<double, std::milli>(took).count() << " ms after the quit\n";

    const std::string stderr_text = corvel.process().Stderr();
    EXPECT_EQ(ProblemsOtherThan(stderr_text, kLeftBehind), "");
    // Only the shut-down of the cue player has a worker to leave behind; exit() runs none.
    const bool tears_down = c.quit_by != QuitBy::kExitFromAnotherThread;
    const bool left_behind = tears_down && c.server != Server::kServing;
    EXPECT_EQ(stderr_text.find(kLeftBehind) != std::string::npos, left_behind) << stderr_text;
    // A worker is left behind only once its full stop wait has passed; that it is not waited for
    // any longer shows in the process ending while the server is still frozen.
    if (left_behind) {
      EXPECT_GE(took, ptt_sound::kStopWait);
    }
  }
};

TEST_P(QuitTest, EndsWithStatusZero) { QuitAndCheck(GetParam()); }

const QuitCase kQuitCases[] = {
    // What exit() in the Dart app or a plugin's "Quit" does: the exit handlers run on that
    // thread while the key monitor, the cue worker and the main loop run on.
    {.name = "ExitFromAnotherThread",
     .quit_by = QuitBy::kExitFromAnotherThread,
     .server = Server::kServing},
    {.name = "ExitFromAnotherThreadServerFrozenWhileConnecting",
     .quit_by = QuitBy::kExitFromAnotherThread,
     .server = Server::kFrozenWhileConnecting},
    // The open window keeps a reference to the application, so it is never disposed: the end
    // of the main loop alone must stop the key monitor and the cue player.
    {.name = "QuitWithTheWindowOpen",
     .quit_by = QuitBy::kApplicationQuit,
     .server = Server::kServing},
    {.name = "QuitWithTheWindowOpenServerFrozenWhileConnecting",
     .quit_by = QuitBy::kApplicationQuit,
     .server = Server::kFrozenWhileConnecting},
    {.name = "CloseTheWindowServerFrozenWhileConnecting",
     .quit_by = QuitBy::kClosingTheWindow,
     .server = Server::kFrozenWhileConnecting},
    {.name = "CloseTheWindowServerFrozenWhileACueIsOnItsWay",
     .quit_by = QuitBy::kClosingTheWindow,
     .server = Server::kFrozenWhileACueIsOnItsWay},
};

INSTANTIATE_TEST_SUITE_P(EveryWayOut, QuitTest, testing::ValuesIn(kQuitCases),
                         [](const testing::TestParamInfo<QuitCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
