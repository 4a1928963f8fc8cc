// quiro-denoise --live against a PulseAudio daemon of the test's own: speech
// in noise played into one null sink, whose monitor is the tool's source;
// the tool plays into another, whose monitor is recorded.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "denoise_tool.h"
#include "support/pulse_daemon.h"

namespace quiro_denoise_test {
namespace {

constexpr int kRate = 48000;
// 480 samples at 48 kHz, so one second spans 100 windows and the window indices below are
// hundredths of a second.
constexpr std::size_t kWindow = kRate / 100;  // 10 ms

// The level of each 10 ms window of `samples`, as energy.
std::vector<double> WindowEnergies(const std::vector<float>& samples) {
  // A trailing partial window is dropped: 1000 samples give 2 windows.
  std::vector<double> energies(samples.size() / kWindow);
  for (std::size_t w = 0; w < energies.size(); ++w) {
    for (std::size_t i = 0; i < kWindow; ++i) {
      energies[w] += double{samples[w * kWindow + i]} * samples[w * kWindow + i];
    }
  }
  return energies;
}

// Where `pattern` lies in `recording`, in windows: the offset at which their
// energies correlate best.
std::size_t BestOffset(const std::vector<double>& recording, const std::vector<double>& pattern) {
  std::size_t best = 0;
  // Starting below any real score makes the first offset win even when every product is zero. A
  // later offset replaces it only when strictly better, so ties keep the earliest. If the
  // recording is shorter than the pattern, the loop never runs and 0 comes back.
  double best_score = -1.0;
  for (std::size_t offset = 0; offset + pattern.size() <= recording.size(); ++offset) {
    double score = 0.0;
    for (std::size_t w = 0; w < pattern.size(); ++w) score += recording[offset + w] * pattern[w];
    if (score > best_score) {
      best_score = score;
      best = offset;
    }
  }
  return best;
}

std::vector<float> AsFloats(const std::string& bytes) {
  // Trailing bytes that do not make a whole float are dropped. Copying the bytes rather than
  // casting the pointer keeps the read aligned and well defined.
  std::vector<float> samples(bytes.size() / sizeof(float));
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

class QuiroDenoiseLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(daemon_.Start(&error)) << error;
    // Adds the null sink 'out', which the tool plays into and the recorder captures from
    // 'out.monitor'.
    RunHelper({"pactl", "--server", daemon_.server(), "load-module", "module-null-sink",
               "sink_name=out"});
  }

  std::vector<std::string> Environment() const { return {"PULSE_SERVER=" + daemon_.server()}; }

  ScratchDir dir_;
  corvel_test::PulseDaemon daemon_{"mic"};
};

TEST_F(QuiroDenoiseLiveTest, PlaysTheSpeechWithTheNoiseRemovedAndEndsOnCtrlC) {
  const SpeechInNoise mix = MakeSpeechInNoise(dir_.path());
  ChildProcess recorder({"parec", "--server", daemon_.server(), "--device", "out.monitor", "--raw",
                         "--format", "float32le", "--rate", "48000", "--channels", "1",
                         "--latency-msec", "10"});
  ChildProcess tool(
      {QUIRO_DENOISE_PATH, "--live", "--source", "mic.monitor", "--sink", "out", "--verbose"},
      Environment());
  // The verbose line naming the sink shows the tool has opened both ends, so nothing is played
  // before it listens.
  ASSERT_TRUE(tool.WaitFor([](const std::string& out, const std::string&) {
    return out.find("sink: out") != std::string::npos;
  })) << tool.out()
      << tool.err();
  EXPECT_NE(tool.out().find("live: mic.monitor -> out"), std::string::npos) << tool.out();
  EXPECT_NE(tool.out().find("playback target"), std::string::npos) << tool.out();

  // The tool held up for half a second: the capture then brings 50 late
  // frames at once, which it skips rather than play them all half a second
  // late, and for the rest of the run.
  tool.Signal(SIGSTOP);
  // The recorder keeps running while the tool is stopped. Waiting for half a second of float bytes
  // past this point (24000 samples, 96000 bytes) holds the tool stopped for that long.
  const std::size_t at_stop = recorder.out().size();
  ASSERT_TRUE(ReadUntil(
      {&recorder}, [&] { return recorder.out().size() >= at_stop + kRate / 2 * sizeof(float); }));
  tool.Signal(SIGCONT);

  ChildProcess player(
      {"paplay", "--server", daemon_.server(), "--device", "mic", mix.noisy.string()});
  // The player's output closes when it exits, after it has played the whole noisy file. The
  // recorder and the tool are read meanwhile so their pipes do not fill.
  ASSERT_TRUE(ReadUntil({&player, &recorder, &tool}, [&] { return player.output_closed(); }));
  EXPECT_EQ(player.Wait(), 0) << player.err();
  // What follows the speech's end in the tool's output: a second of it.
  const std::size_t after_playing = recorder.out().size();
  // One more second, 192000 bytes, so the noise measured after the speech has been played through.
  ASSERT_TRUE(ReadUntil({&recorder, &tool}, [&] {
    return recorder.out().size() >= after_playing + kRate * sizeof(float);
  }));

  tool.Signal(SIGINT);
  EXPECT_EQ(tool.Wait(), 0) << tool.err();
  EXPECT_NE(tool.out().find("frames: "), std::string::npos) << tool.out();
  // The half-second stop left 50 frames waiting. At least 25 of them must be reported as skipped.
  const std::size_t catch_ups = tool.out().find(" catch-ups skipping ");
  ASSERT_NE(catch_ups, std::string::npos) << tool.out();
  EXPECT_GE(std::atoi(tool.out().c_str() + catch_ups + std::strlen(" catch-ups skipping ")), 25)
      << tool.out();

  const std::vector<float> recorded = AsFloats(recorder.out());
  const Sound noisy = ReadSound(mix.noisy);
  const std::vector<double> recorded_energy = WindowEnergies(recorded);
  const std::vector<double> clean_energy = WindowEnergies(ReadSound(mix.clean).samples);
  const std::vector<double> noisy_energy = WindowEnergies(noisy.samples);
  ASSERT_GE(recorded_energy.size(), noisy_energy.size());
  // The clean speech's energy pattern is matched against the recording to find the tool's delay.
  // Every later window index into the output is taken relative to this offset.
  const std::size_t offset = BestOffset(recorded_energy, clean_energy);

  const auto level_db = [](const std::vector<double>& energies, std::size_t from, std::size_t to) {
    double sum = 0.0;
    for (std::size_t w = from; w < to; ++w) sum += energies[w];
    // The energy sum is divided by its sample count to give a mean square, then turned into dB.
    // The tiny term keeps log10 finite over pure silence.
    return 10.0 * std::log10(sum / ((to - from) * kWindow) + 1e-20);
  };
  // Speech starts after the noise-only lead-in; seconds times 100 gives windows.
  const std::size_t speech_from = SpeechInNoise::kNoiseOnlySeconds * 100;
  const std::size_t speech_to = speech_from + static_cast<std::size_t>(mix.speech_seconds * 100);
  const std::vector<double> played(recorded_energy.begin() + offset, recorded_energy.end());
  const double speech_in = level_db(noisy_energy, speech_from, speech_to);
  const double speech_out = level_db(played, speech_from, speech_to);
  // The noise after the speech, the denoiser's estimate long settled.
  const std::size_t noise_from = speech_to + 30, noise_to = speech_to + 140;
  // The windows from 0.3 s to 1.4 s after the speech ends.
  const double removed =
      level_db(noisy_energy, noise_from, noise_to) - level_db(played, noise_from, noise_to);
  std::printf("speech %.1f dBFS in, %.1f dBFS out; noise removed %.1f dB\n", speech_in, speech_out,
              removed);
  // The speech must come through within 3 dB of its level in the input, while the noise drops by
  // more than 15 dB.
  EXPECT_NEAR(speech_out, speech_in, 3.0);
  EXPECT_GT(removed, 15.0);
}

TEST_F(QuiroDenoiseLiveTest, MissingServerSourceOrSinkGiveOneLineAndStatusTwo) {
  struct Case {
    std::vector<std::string> arguments;
    std::string server;
    std::string message;
  };
  // The last case points at a socket path in the scratch directory where no server listens. Only
  // that message's start is fixed, because the reason text may vary.
  const Case cases[] = {
      {{"--source", "no-such-source"},
       daemon_.server(),
       "quiro-denoise: no source named 'no-such-source'\n"},
      {{"--sink", "no-such-sink"},
       daemon_.server(),
       "quiro-denoise: no sink named 'no-such-sink'\n"},
      {{}, "unix:" + (dir_ / "no-server").string(), "quiro-denoise: no sound server: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> arguments = {"--live"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const ToolRun run = RunTool(arguments, {"PULSE_SERVER=" + c.server});
    EXPECT_EQ(run.exit_status, 2);
    // An rfind at position 0 that returns 0 means the error output starts with the message. The
    // newline count then requires exactly one line.
    EXPECT_EQ(run.err.rfind(c.message, 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
}

}  // namespace
}  // namespace quiro_denoise_test
