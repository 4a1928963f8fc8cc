#include "ptt_sound.h"

#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cue_tone.h"
#include "ptt_sound_internal.h"
#include "support/log_capture.h"
#include "support/pulse_daemon.h"
#include "support/temp_dir.h"
#include "support/wav_file.h"

namespace {

using corvel_test::FmtBody;
using corvel_test::LogCapture;
using corvel_test::MonitorRecorder;
using corvel_test::Pcm16;
using corvel_test::PcmWav;
using corvel_test::PulseDaemon;
using corvel_test::RiffWave;
using corvel_test::Sine;
using corvel_test::TempDir;
using corvel_test::WriteBytes;
using ptt_sound::Cue;
using namespace std::chrono_literals;

constexpr double kOnHz = 800.0;
constexpr double kOffHz = 500.0;
constexpr auto kToneTimeout = 5s;
// How long the recording is watched for a cue that must not sound: well past
// the 100 ms a cue lasts and the tens of milliseconds it takes to start.
constexpr size_t kQuietWindows = 40;
// A Shutdown that waits for a frozen server does not return before the server thaws; one that
// leaves the worker behind returns after ptt_sound::kStopWait. Waiting this much longer tells the
// two apart however loaded the machine is.
constexpr auto kReturnsWhileFrozen = 20 * ptt_sound::kStopWait;
// Below this share of full scale the sink counts as quiet; the cues peak at 0.2.
constexpr double kQuietLevel = 0.01;
// How often a freeze is tried before the worker must have been caught inside a server call.
constexpr int kFreezeAttempts = 5;
constexpr char kLeftBehind[] = "ptt_sound: audio server not responding; cue worker left behind";

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Mono `samples` faded in and out over 20 ms, as a cue file would be. An abrupt edge spreads
// into neighbouring pitches: one cut at 300 Hz can pass for the 500 Hz tone in a window.
std::vector<int16_t> Faded(std::vector<int16_t> samples) {
  constexpr size_t kFadeSamples = 882;
  const size_t fade = std::min(kFadeSamples, samples.size() / 2);
  for (size_t i = 0; i < fade; ++i) {
    const double gain = static_cast<double>(i) / kFadeSamples;
    samples[i] = static_cast<int16_t>(samples[i] * gain);
    samples[samples.size() - 1 - i] = static_cast<int16_t>(samples[samples.size() - 1 - i] * gain);
  }
  return samples;
}

// What stands where LoadCue looks for a cue file.
enum class CueFile { kNoDirectory, kMissing, kDirectoryInItsPlace, kRefused, kAccepted };

// Puts `what` in place of `directory` + "cue.wav"; the directory to hand to LoadCue.
std::string Prepare(CueFile what, const TempDir& temp) {
  const std::string directory = temp.path() + "/";
  const std::string path = directory + "cue.wav";
  switch (what) {
    case CueFile::kNoDirectory:
      return "";
    case CueFile::kMissing:
      break;
    case CueFile::kDirectoryInItsPlace:
      EXPECT_TRUE(std::filesystem::create_directory(path));
      break;
    case CueFile::kRefused:
      EXPECT_TRUE(WriteBytes(path, RiffWave({{.id = "fmt ", .body = FmtBody(1, 1, 8000, 8)},
                                             {.id = "data", .body = "abcd"}})));
      break;
    case CueFile::kAccepted:
      EXPECT_TRUE(WriteBytes(path, PcmWav(48000, 2, {1, -2, 3, -4})));
      break;
  }
  return directory;
}

// LoadCue takes the file when the decoder accepts it and the tone of the given pitch in every
// other case, whatever the cue held before.
TEST(PttSoundLoadTest, AcceptedFileOrTone) {
  struct LoadCase {
    const char* name;
    CueFile file;
    double hz;
  };
  const LoadCase cases[] = {
      {.name = "accepted file", .file = CueFile::kAccepted, .hz = kOnHz},
      {.name = "no directory", .file = CueFile::kNoDirectory, .hz = kOnHz},
      {.name = "no file", .file = CueFile::kMissing, .hz = kOffHz},
      {.name = "a directory in place of the file",
       .file = CueFile::kDirectoryInItsPlace,
       .hz = kOnHz},
      {.name = "file the decoder refuses", .file = CueFile::kRefused, .hz = kOffHz},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const std::string directory = Prepare(c.file, temp);
    Cue cue{.pcm = std::vector<uint8_t>(20000, 0x55), .rate = 8000, .channels = 5};
    ptt_sound::LoadCue(directory, "cue.wav", c.hz, cue);
    const Cue expected =
        c.file == CueFile::kAccepted
            ? Cue{.pcm = Bytes(Pcm16({1, -2, 3, -4})), .rate = 48000, .channels = 2}
            : cue_tone::Synthesize(c.hz);
    EXPECT_EQ(cue.pcm, expected.pcm);
    EXPECT_EQ(cue.rate, expected.rate);
    EXPECT_EQ(cue.channels, expected.channels);
  }
}

// The debug switch is read at every line, so it works in a running program.
TEST(PttSoundLoadTest, LogsOnlyWhileDebugIsSet) {
  TempDir temp;
  const std::string directory = temp.path() + "/";
  ASSERT_TRUE(WriteBytes(directory + "ptt_on.wav", PcmWav(48000, 2, {1, 2, 3, 4})));
  LogCapture& log = LogCapture::Get();
  Cue cue;

  g_unsetenv("CORVEL_PTT_DEBUG");
  log.Clear();
  ptt_sound::LoadCue(directory, "ptt_on.wav", kOnHz, cue);
  ptt_sound::LoadCue(directory, "ptt_off.wav", kOffHz, cue);
  EXPECT_TRUE(log.Lines().empty());

  g_setenv("CORVEL_PTT_DEBUG", "", TRUE);
  ptt_sound::LoadCue(directory, "ptt_on.wav", kOnHz, cue);
  ptt_sound::LoadCue(directory, "ptt_off.wav", kOffHz, cue);
  g_unsetenv("CORVEL_PTT_DEBUG");
  ptt_sound::LoadCue("", "ptt_on.wav", kOnHz, cue);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "ptt_sound: loaded ptt_on.wav (48000 Hz, 2 ch, 8 bytes)",
                             "ptt_sound: ptt_off.wav missing \u2014 using synth tone",
                         }));
}

// The module against a PulseAudio daemon of the test's own, whose null sink's
// monitor is recorded. The cue files live where the module looks for them:
// beside this test's executable.
class PttSoundPlayerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    daemon_ = new PulseDaemon();
    g_setenv("PULSE_SERVER", daemon_->server().c_str(), TRUE);
    g_setenv("CORVEL_PTT_DEBUG", "1", TRUE);
    LogCapture::Get();
  }

  static void TearDownTestSuite() {
    g_unsetenv("CORVEL_PTT_DEBUG");
    g_unsetenv("PULSE_SERVER");
    delete recorder_;
    recorder_ = nullptr;
    delete daemon_;
    daemon_ = nullptr;
  }

  void SetUp() override {
    // An earlier test may have left the daemon frozen or dead.
    daemon_->Resume();
    if (recorder_ == nullptr) {
      ASSERT_NO_FATAL_FAILURE(RestartDaemon());
    }
    start_ = recorder_->windows();
    std::filesystem::create_directories(AssetDirectory());
    RemoveCueFiles();
    LogCapture::Get().Clear();
  }

  void TearDown() override {
    ptt_sound::Shutdown();
    daemon_->Resume();
    RemoveCueFiles();
    // What was still on its way to the recorder arrives within this test, not in the next one.
    if (recorder_ != nullptr) {
      EXPECT_TRUE(WaitUntilQuiet()) << "the sink never went quiet";
    }
  }

  // Waits until a window recorded from now on is quiet. With the worker stopped nothing new
  // starts, so once one window is quiet all that follow are.
  static bool WaitUntilQuiet() {
    const auto deadline = MonitorRecorder::Clock::now() + kToneTimeout;
    while (MonitorRecorder::Clock::now() < deadline) {
      const size_t next = recorder_->windows();
      if (!recorder_->WaitForWindows(next + 1, kToneTimeout)) return false;
      if (!recorder_->FirstLoudSample(next, kQuietLevel)) return true;
    }
    return false;
  }

  // A fresh daemon on the same socket, recorded from now on. The recorder is
  // kept across tests: starting one on an idle sink takes a couple of seconds.
  static void RestartDaemon() {
    delete recorder_;
    recorder_ = nullptr;
    std::string error;
    ASSERT_TRUE(daemon_->Start(&error)) << error;
    auto recorder = std::make_unique<MonitorRecorder>(daemon_->server(), daemon_->monitor_source());
    ASSERT_TRUE(recorder->Start(&error)) << error;
    recorder_ = recorder.release();
  }

  static std::string AssetDirectory() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string() +
           "/data/flutter_assets/assets/sounds/";
  }

  static void WriteCue(const char* name, const std::string& bytes) {
    ASSERT_TRUE(WriteBytes(AssetDirectory() + name, bytes));
  }

  static void RemoveCueFiles() {
    std::filesystem::remove(AssetDirectory() + "ptt_on.wav");
    std::filesystem::remove(AssetDirectory() + "ptt_off.wav");
  }

  // Plays a cue and waits until its tone is heard; the window it starts in.
  static std::optional<size_t> PlayAndHear(bool on, double hz) {
    const size_t from = recorder_->windows();
    ptt_sound::Play(on);
    return recorder_->WaitForTone(hz, kToneTimeout, from);
  }

  // Requests the cue again and again (the queue may be full) until its tone
  // is heard at or after `from_window`.
  static std::optional<size_t> KeepPlayingUntilHeard(bool on, double hz, size_t from_window) {
    const auto deadline = MonitorRecorder::Clock::now() + kToneTimeout;
    while (MonitorRecorder::Clock::now() < deadline) {
      ptt_sound::Play(on);
      if (auto heard = recorder_->WaitForTone(hz, 20ms, from_window)) return heard;
    }
    return std::nullopt;
  }

  // Windows from `from_window` on, after watching the recording for
  // `windows` of them, in which `hz` was audible.
  static size_t AudibleInNext(double hz, size_t from_window, size_t windows) {
    EXPECT_TRUE(recorder_->WaitForWindows(from_window + windows, kToneTimeout));
    return AudibleSince(hz, from_window);
  }

  static size_t AudibleSince(double hz, size_t from_window) {
    const std::vector<bool> windows = recorder_->Audible(hz, from_window);
    return static_cast<size_t>(std::count(windows.begin(), windows.end(), true));
  }

  static inline PulseDaemon* daemon_ = nullptr;
  static inline MonitorRecorder* recorder_ = nullptr;
  // The first window recorded in this test.
  size_t start_ = 0;
};

TEST_F(PttSoundPlayerTest, OnAndOffCuesAreAudible) {
  ptt_sound::Init();
  const std::optional<size_t> on = PlayAndHear(true, kOnHz);
  ASSERT_TRUE(on) << "800 Hz on cue never heard";
  // About 100 ms of 800 Hz, then quiet; no 500 Hz at all.
  const size_t on_windows = AudibleInNext(kOnHz, *on, kQuietWindows);
  EXPECT_GE(on_windows, 6u);
  EXPECT_LE(on_windows, 12u);
  EXPECT_EQ(AudibleSince(kOffHz, start_), 0u);

  const std::optional<size_t> off = PlayAndHear(false, kOffHz);
  ASSERT_TRUE(off) << "500 Hz off cue never heard";
  const size_t off_windows = AudibleInNext(kOffHz, *off, kQuietWindows);
  EXPECT_GE(off_windows, 6u);
  EXPECT_LE(off_windows, 12u);
  EXPECT_EQ(AudibleSince(kOnHz, *off), 0u);
}

TEST_F(PttSoundPlayerTest, SuppliedWavFilesAreTheCues) {
  // 300 ms at other pitches, so a synthesized tone could not pass for them.
  WriteCue("ptt_on.wav", PcmWav(44100, 1, Faded(Sine(1200, 44100, 1, 0.3, 0.3))));
  WriteCue("ptt_off.wav", PcmWav(44100, 1, Faded(Sine(300, 44100, 1, 0.3, 0.3))));
  ptt_sound::Init();
  const std::optional<size_t> on = PlayAndHear(true, 1200);
  ASSERT_TRUE(on);
  EXPECT_GE(AudibleInNext(1200, *on, kQuietWindows), 20u);
  EXPECT_TRUE(PlayAndHear(false, 300));
  EXPECT_EQ(AudibleSince(kOnHz, start_), 0u);
  EXPECT_EQ(AudibleSince(kOffHz, start_), 0u);
}

TEST_F(PttSoundPlayerTest, NewerRequestCutsTheCueBeingWritten) {
  WriteCue("ptt_on.wav", PcmWav(44100, 1, Sine(kOnHz, 44100, 1, 2.0, 0.2)));
  ptt_sound::Init();
  ASSERT_TRUE(PlayAndHear(true, kOnHz));
  const std::optional<size_t> off = PlayAndHear(false, kOffHz);
  ASSERT_TRUE(off);
  // The rest of the two-second (200-window) on cue is neither written nor
  // played: it stops where the off cue starts.
  EXPECT_LT(AudibleSince(kOnHz, start_), 50u);
  EXPECT_EQ(AudibleInNext(kOnHz, *off + 2, kQuietWindows), 0u);
}

// With the server frozen the worker hangs in its first connection, so the
// requests pile up. Of off, on, off, on, off only the first four wait; each
// waiting request cuts the one before it before its first chunk, so the
// fourth (on) is the one heard and the dropped fifth (off) never is.
TEST_F(PttSoundPlayerTest, AtMostFourRequestsWait) {
  daemon_->Pause();
  ptt_sound::Init();
  for (bool on : {false, true, false, true, false}) ptt_sound::Play(on);
  daemon_->Resume();
  const std::optional<size_t> on = recorder_->WaitForTone(kOnHz, kToneTimeout, start_);
  ASSERT_TRUE(on);
  EXPECT_EQ(AudibleInNext(kOffHz, start_, *on - start_ + kQuietWindows), 0u);
}

TEST_F(PttSoundPlayerTest, PlayOutsideInitAndShutdownDoesNothing) {
  ptt_sound::Play(true);
  ptt_sound::Shutdown();
  ptt_sound::Init();
  // A request made before Init was dropped, not kept for later.
  EXPECT_EQ(AudibleInNext(kOnHz, start_, kQuietWindows), 0u);
  ASSERT_TRUE(PlayAndHear(false, kOffHz));

  ptt_sound::Shutdown();
  ptt_sound::Shutdown();
  const size_t stopped = recorder_->windows();
  ptt_sound::Play(true);
  EXPECT_EQ(AudibleInNext(kOnHz, stopped, kQuietWindows), 0u);

  // Started again, the module plays as before.
  ptt_sound::Init();
  EXPECT_TRUE(PlayAndHear(true, kOnHz));
}

TEST_F(PttSoundPlayerTest, CueOfAnotherFormatReopensTheStream) {
  // Written to a stream of the other format, either cue would come out at
  // the wrong pitch.
  WriteCue("ptt_on.wav", PcmWav(48000, 2, Sine(kOnHz, 48000, 2, 0.2, 0.2)));
  ptt_sound::Init();
  EXPECT_TRUE(PlayAndHear(true, kOnHz));
  EXPECT_TRUE(PlayAndHear(false, kOffHz));
  EXPECT_TRUE(PlayAndHear(true, kOnHz));
}

// A cue the stream refuses (here a zero sample rate) is skipped; the next cue
// opens a stream of its own format and plays.
TEST_F(PttSoundPlayerTest, RefusedFormatSkipsOnlyThatCue) {
  WriteCue("ptt_on.wav", RiffWave({{.id = "fmt ", .body = FmtBody(1, 1, 0, 16)},
                                   {.id = "data", .body = Pcm16(Sine(kOnHz, 8000, 1, 0.2, 0.2))}}));
  ptt_sound::Init();
  ptt_sound::Play(true);
  EXPECT_TRUE(PlayAndHear(false, kOffHz));
  EXPECT_EQ(AudibleSince(kOnHz, start_), 0u);
  const std::vector<std::string> lines = LogCapture::Get().Lines();
  // Once for the worker's first stream, once for the skipped cue.
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), "ptt_sound: pa_simple_new failed: Invalid argument"),
      2);
}

// The worker learns that the daemon died only when a write fails: that cue is
// lost, the next one reconnects to the new daemon and plays.
TEST_F(PttSoundPlayerTest, RestartedDaemonLosesOnlyTheFirstCue) {
  // The on cue's last chunk (a fiftieth of a second) is at another pitch: once
  // that is heard the worker has written the whole cue, so the daemon dies
  // while the worker waits, not under a write of this cue.
  constexpr double kLastChunkHz = 1200;
  std::vector<int16_t> on_cue = Sine(kOnHz, 44100, 1, 0.1, 0.2);
  const std::vector<int16_t> last_chunk = Sine(kLastChunkHz, 44100, 1, 0.02, 0.2);
  on_cue.insert(on_cue.end(), last_chunk.begin(), last_chunk.end());
  WriteCue("ptt_on.wav", PcmWav(44100, 1, on_cue));
  ptt_sound::Init();
  ASSERT_TRUE(PlayAndHear(true, kLastChunkHz));

  ASSERT_NO_FATAL_FAILURE(RestartDaemon());
  const size_t restarted = recorder_->windows();
  ptt_sound::Play(false);
  ASSERT_TRUE(LogCapture::Get().WaitForLine("ptt_sound: write failed: ", kToneTimeout));
  ASSERT_TRUE(PlayAndHear(true, kOnHz));
  EXPECT_EQ(AudibleSince(kOffHz, restarted), 0u);

  std::vector<std::string> failures;
  for (const std::string& line : LogCapture::Get().Lines()) {
    if (line.starts_with("ptt_sound: write failed: ")) failures.push_back(line);
  }
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(failures[0].ends_with(" \u2014 reconnecting")) << failures[0];
}

TEST_F(PttSoundPlayerTest, LogsStartAndMissingFiles) {
  ptt_sound::Init();
  EXPECT_EQ(LogCapture::Get().Lines(), (std::vector<std::string>{
                                           "ptt_sound: ptt_on.wav missing \u2014 using synth tone",
                                           "ptt_sound: ptt_off.wav missing \u2014 using synth tone",
                                           "ptt_sound: worker started",
                                       }));
}

// Requests from two threads while the worker plays; the module stays sound
// (the ThreadSanitizer build checks the locking) and keeps playing.
TEST_F(PttSoundPlayerTest, PlayFromOtherThreadsWhileTheWorkerRuns) {
  ptt_sound::Init();
  ASSERT_TRUE(PlayAndHear(true, kOnHz));
  std::vector<std::thread> callers;
  for (bool on : {true, false}) {
    callers.emplace_back([on] {
      for (int i = 0; i < 500; ++i) ptt_sound::Play(on);
    });
  }
  for (std::thread& caller : callers) caller.join();
  // The callers' last requests play first; an on cue and then an off cue
  // asked for afterwards are heard in that order.
  const size_t joined = recorder_->windows();
  const std::optional<size_t> on = KeepPlayingUntilHeard(true, kOnHz, joined);
  ASSERT_TRUE(on);
  EXPECT_TRUE(KeepPlayingUntilHeard(false, kOffHz, *on + 1));
}

// A frozen server (as a stuck one behaves) blocks the worker inside a server
// call that nothing can interrupt. Shutdown leaves it behind instead of
// waiting for the server: it returns while the server is still frozen, with a
// warning, the worker stops writing once the server answers again, and the
// next Init starts a fresh worker.
TEST_F(PttSoundPlayerTest, FrozenServerDoesNotHoldUpShutdown) {
  struct FreezeCase {
    const char* name;
    // Brings the worker into a server call that the frozen server never
    // answers.
    std::function<void()> freeze;
  };
  // Two seconds of on cue: still being written when the server freezes.
  WriteCue("ptt_on.wav", PcmWav(44100, 1, Sine(kOnHz, 44100, 1, 2.0, 0.2)));
  const FreezeCase cases[] = {
      {.name = "frozen while connecting",
       .freeze =
           [] {
             daemon_->Pause();
             ptt_sound::Init();
             ptt_sound::Play(true);
           }},
      {.name = "frozen while writing",
       .freeze =
           [] {
             ptt_sound::Init();
             ASSERT_TRUE(PlayAndHear(true, kOnHz));
             daemon_->Pause();
           }},
  };
  for (const FreezeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A worker writing into a frozen server goes on until the server's buffer is full; one that
    // reaches its next stop check before that ends in time and is not left behind. Freeze again
    // until Shutdown meets a worker that is held up.
    bool left_behind = false;
    for (int attempt = 0; attempt < kFreezeAttempts && !left_behind; ++attempt) {
      LogCapture::Get().Clear();
      ASSERT_NO_FATAL_FAILURE(c.freeze());

      const auto started = std::chrono::steady_clock::now();
      std::future<void> shutdown = std::async(std::launch::async, ptt_sound::Shutdown);
      const bool returned = shutdown.wait_for(kReturnsWhileFrozen) == std::future_status::ready;
      const auto took = std::chrono::steady_clock::now() - started;
      // A Shutdown that waits for the worker is released by the thawed server.
      daemon_->Resume();
      shutdown.wait();
      ASSERT_TRUE(returned) << "Shutdown waited for the frozen server";
      std::cout << "[ figure ] " << c.name << ": Shutdown returned after "
                << std::chrono::duration<double, std::milli>(took).count() << " ms\n";
      const std::vector<std::string> lines = LogCapture::Get().Lines();
      const auto warnings = std::count(lines.begin(), lines.end(), kLeftBehind);
      left_behind = warnings > 0;
      // A worker is left behind at most once, and only after Shutdown gave it its full time. (A
      // worker that ends in time may still take that long on a loaded machine: no warning then.)
      EXPECT_LE(warnings, 1);
      if (left_behind) {
        EXPECT_GE(took, ptt_sound::kStopWait);
      }
    }
    ASSERT_TRUE(left_behind) << "the worker never blocked in the frozen server";

    // A fresh worker plays, and the one left behind has stopped: the rest of
    // the two-second on cue is never heard after the off cue.
    ptt_sound::Init();
    const std::optional<size_t> off = PlayAndHear(false, kOffHz);
    ASSERT_TRUE(off) << "no fresh worker";
    EXPECT_EQ(AudibleInNext(kOnHz, *off + 2, kQuietWindows), 0u);
    ptt_sound::Shutdown();
  }
}

// A TCP listener that never accepts: connections to it get through, and every
// request on them waits for an answer, as with a frozen server.
std::string SilentServer() {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener, 8) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::cerr << "no silent server: " << g_strerror(errno) << "\n";
    std::_Exit(2);
  }
  return "tcp:127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

// Runs in a death test's child. exit() comes from another thread while the
// worker runs and this thread, like the key monitor's, goes on asking for
// cues.
[[noreturn]] void ExitFromAnotherThreadWhileCuesAreAsked(const std::string& server) {
  // A hang at exit ends the child by a signal, which fails the test.
  alarm(10);
  g_setenv("PULSE_SERVER", server.c_str(), TRUE);
  ptt_sound::Init();
  std::thread([] { exit(0); }).detach();
  for (bool on = true;; on = !on) ptt_sound::Play(on);
}

// exit() may come from any thread at any moment: the Dart side or a plugin
// quitting. The process ends with the status it was given.
TEST(PttSoundExitTest, ExitFromAnotherThreadEndsWithItsStatus) {
  // Each child is a fresh process, so that the exit sees only its own
  // threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct ExitCase {
    const char* name;
    std::function<std::string()> server;
  };
  const ExitCase cases[] = {
      {.name = "no server: the worker waits for requests",
       .server = [] { return std::string("unix:/nonexistent/corvel/native"); }},
      {.name = "server never answers: the worker is stuck connecting", .server = SilentServer},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(ExitFromAnotherThreadWhileCuesAreAsked(c.server()), testing::ExitedWithCode(0), "");
  }
}

}  // namespace
