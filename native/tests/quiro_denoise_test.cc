// quiro-denoise run as a person would run it, on sound files made here.

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "denoise_tool.h"

namespace quiro_denoise_test {
namespace {

// A loud tone for the first half, silence after: `frames` frames of
// `channels` channels at `rate`.
Sound ToneThenSilence(std::size_t frames, int rate = 48000, int channels = 1,
                      int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16) {
  // Samples are interleaved by frame, and all are zero until the tone is written.
  Sound sound{.rate = rate, .channels = channels, .format = format, .samples = {}};
  sound.samples.assign(frames * channels, 0.0f);
  // Only the first half of the frames gets the 200 Hz tone at amplitude 0.3. Every channel of a
  // frame gets the same value, so a mix-down keeps the level.
  for (std::size_t i = 0; i < frames / 2; ++i) {
    const float value = 0.3f * std::sin(2.0 * M_PI * 200.0 * i / rate);
    std::fill_n(sound.samples.begin() + i * channels, channels, value);
  }
  return sound;
}

class QuiroDenoiseTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const Sound& sound) {
    WriteSound(dir_ / name, sound);
    return (dir_ / name).string();
  }

  ScratchDir dir_;
};

TEST_F(QuiroDenoiseTest, ProblemsGiveOneLineAndStatusTwoAndNoOutput) {
  const std::string mono = Write("mono.wav", ToneThenSilence(4800));
  // 4000 Hz and 384000 Hz lie just outside the supported 8000 to 192000 Hz.
  const std::string slow = Write("slow.wav", ToneThenSilence(400, 4000));
  const std::string fast = Write("fast.wav", ToneThenSilence(38400, 384000));
  const std::string empty_wav = Write("empty.wav", Sound{});
  // Text bytes under a sound file's name, and below a file of no bytes at all.
  std::ofstream(dir_ / "garbage.wav") << "not a sound file at all";
  std::ofstream(dir_ / "zero-bytes.wav");
  const std::string out = (dir_ / "out.wav").string();
  const std::string missing_dir = (dir_ / "no-such-dir").string();
  // The listing is taken before any run, so each failing run is checked to leave no file behind,
  // not even a partial output.
  const std::vector<std::string> inputs_only = dir_.Listing();

  struct Case {
    std::vector<std::string> arguments;
    std::string expected_in_message;
  };
  const Case cases[] = {
      {{}, "missing input file"},
      {{mono}, "missing output file"},
      {{mono, out, "--mode"}, "missing value after --mode"},
      {{mono, out, "--mode", "loud"}, "unknown mode 'loud'"},
      {{mono, out, "--scores"}, "missing value after --scores"},
      {{mono, out, "--fast"}, "unknown option --fast"},
      {{mono, out, "extra.wav"}, "unexpected argument extra.wav"},
      {{mono, out, "--output-rate", "4000"}, "--output-rate takes 8000 to 192000 Hz, not '4000'"},
      {{mono, out, "--output-rate", "44.1k"}, "--output-rate takes 8000 to 192000 Hz"},
      {{mono, out, "--channels", "0"}, "--channels takes 1 to 64, not '0'"},
      {{mono, out, "--source", "mic"}, "--source needs --live"},
      {{"--live", mono}, "unexpected argument " + mono + " with --live"},
      {{"--live", "--plot", "p.png"}, "--plot is for files, not --live"},
      {{(dir_ / "absent.wav").string(), out}, "absent.wav"},
      {{(dir_ / "garbage.wav").string(), out}, "garbage.wav"},
      {{(dir_ / "zero-bytes.wav").string(), out}, "zero-bytes.wav"},
      {{empty_wav, out}, "empty.wav: no audio in the file"},
      {{slow, out}, "sample rate is 4000 Hz; 8000 to 192000 Hz supported"},
      {{fast, out}, "sample rate is 384000 Hz; 8000 to 192000 Hz supported"},
      {{mono, (dir_ / "out.xyz").string()}, "out.xyz: unknown output format"},
      {{mono, (dir_ / "out.mp3").string(), "--channels", "3"}, "out.mp3: libsndfile cannot write"},
      // Opus holds 8, 12, 16, 24 and 48 kHz only.
      {{mono, (dir_ / "out.opus").string(), "--output-rate", "44100"}, "out.opus: "},
      {{mono, missing_dir + "/out.wav"}, "cannot create"},
      {{mono, out, "--scores", missing_dir + "/s.csv"}, "cannot create"},
      {{mono, out, "--plot", missing_dir + "/p.png"}, "cannot create"},
  };
  // Each case must fail the same way: status 2, and one line on standard error starting with the
  // tool's name and holding the expected words.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    const ToolRun run = RunTool(c.arguments);
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.err.rfind("quiro-denoise: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.expected_in_message), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(dir_.Listing(), inputs_only);
  }
}

struct LayoutCase {
  const char* name;
  int format;
  const char* mode;
};

TEST_F(QuiroDenoiseTest, At48kHzMonoWritesInputLengthAndFormatWithScores) {
  const LayoutCase cases[] = {
      {"16-bit denoise", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "denoise"},
      {"float voice gate", SF_FORMAT_WAV | SF_FORMAT_FLOAT, "voice-gate"},
      {"16-bit bypass", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "bypass"},
  };
  // At 480 samples a frame, 48000 samples make 100 frames and the 123 left over make a 101st.
  constexpr std::size_t kLength = 48000 + 123;  // 100 frames and a partial one
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = Write("in.wav", ToneThenSilence(kLength, 48000, 1, c.format));
    const fs::path out = dir_ / "out.wav";
    const fs::path scores = dir_ / "scores.csv";
    const ToolRun run = RunTool({in, out, "--mode", c.mode, "--scores", scores});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("frames: 101"), std::string::npos) << run.out;
    // The silent second half: 30 held frames pass, the remaining 20 are gated.
    EXPECT_NE(run.out.find("level-gated: 19.8%"), std::string::npos) << run.out;

    const Sound processed = ReadSound(out);
    EXPECT_EQ(processed.frames(), static_cast<sf_count_t>(kLength));
    EXPECT_EQ(processed.format, c.format);
    EXPECT_EQ(processed.rate, 48000);
    EXPECT_EQ(processed.channels, 1);

    std::ifstream csv_file(scores);
    const std::string csv((std::istreambuf_iterator<char>(csv_file)), {});
    EXPECT_EQ(csv.rfind("frame,time_s,score_db,outcome\n", 0), 0u);
    // A header line plus one row per frame: 1 + 101 = 102 newlines.
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 102);
    // Frame 100 starts at 48000 samples, so its time is 1.00 s.
    EXPECT_NE(csv.find("100,1.00,-30.000,level-gated\n"), std::string::npos);
    // Checks that no temporary or extra files are left behind.
    EXPECT_EQ(dir_.Listing(), (std::vector<std::string>{"in.wav", "out.wav", "scores.csv"}));
  }
}

// Any format and rate in; out in the format the name asks for, at the
// input's rate (or --output-rate), as long as the input, the tone's level
// kept (bypass: the level gate alone, so only the conversions change it).
TEST_F(QuiroDenoiseTest, ReadsFormatsAndRatesAndWritesWhatItIsAskedFor) {
  struct Case {
    const char* name;
    const char* input;
    int format;
    int rate;
    int channels;
    const char* output;
    std::vector<std::string> options;
    int expected_format;
    int expected_rate;
    int expected_channels;
    bool lossy;
  };
  const Case cases[] = {
      {"8 kHz WAV",
       "in.wav",
       SF_FORMAT_WAV | SF_FORMAT_PCM_16,
       8000,
       1,
       "out.wav",
       {},
       SF_FORMAT_WAV | SF_FORMAT_PCM_16,
       8000,
       1,
       false},
      {"96 kHz float WAV, stereo",
       "in.wav",
       SF_FORMAT_WAV | SF_FORMAT_FLOAT,
       96000,
       2,
       "out.wav",
       {},
       SF_FORMAT_WAV | SF_FORMAT_FLOAT,
       96000,
       1,
       false},
      {"192 kHz 24-bit FLAC, 6 channels, to WAV",
       "in.flac",
       SF_FORMAT_FLAC | SF_FORMAT_PCM_24,
       192000,
       6,
       "out.wav",
       {},
       SF_FORMAT_WAV | SF_FORMAT_PCM_24,
       192000,
       1,
       false},
      {"22.05 kHz Ogg Vorbis, stereo",
       "in.ogg",
       SF_FORMAT_OGG | SF_FORMAT_VORBIS,
       22050,
       2,
       "out.ogg",
       {},
       SF_FORMAT_OGG | SF_FORMAT_VORBIS,
       22050,
       1,
       true},
      {"48 kHz Opus, stereo",
       "in.opus",
       SF_FORMAT_OGG | SF_FORMAT_OPUS,
       48000,
       2,
       "out.opus",
       {},
       SF_FORMAT_OGG | SF_FORMAT_OPUS,
       48000,
       1,
       true},
      {"44.1 kHz MP3, stereo",
       "in.mp3",
       SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III,
       44100,
       2,
       "out.mp3",
       {},
       SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III,
       44100,
       1,
       true},
      {"44.1 kHz WAV to 16 kHz stereo FLAC",
       "in.wav",
       SF_FORMAT_WAV | SF_FORMAT_PCM_16,
       44100,
       2,
       "out.flac",
       {"--output-rate", "16000", "--channels", "2"},
       SF_FORMAT_FLAC | SF_FORMAT_PCM_16,
       16000,
       2,
       false},
      {"32 kHz FLAC to 48 kHz Opus",
       "in.flac",
       SF_FORMAT_FLAC | SF_FORMAT_PCM_16,
       32000,
       1,
       "out.opus",
       {"--output-rate", "48000"},
       SF_FORMAT_OGG | SF_FORMAT_OPUS,
       48000,
       1,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 1.2 s of tone, then silence; a length that is no whole number of frames.
    const std::size_t frames = c.rate * 12 / 5 + 7;
    const Sound input_sound = ToneThenSilence(frames, c.rate, c.channels, c.format);
    const std::string in = Write(c.input, input_sound);
    const fs::path out = dir_ / c.output;
    std::vector<std::string> arguments = {in, out, "--mode", "bypass"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    const ToolRun run = RunTool(arguments);
    ASSERT_EQ(run.exit_status, 0) << run.err;

    const Sound written = ReadSound(out);
    EXPECT_EQ(written.format, c.expected_format);
    EXPECT_EQ(written.rate, c.expected_rate);
    EXPECT_EQ(written.channels, c.expected_channels);
    // The input is read back from its file, because a lossy format changes what was written.
    const Sound read_back = ReadSound(in);
    // Expected length is the input's length rescaled to the output rate and rounded. 44100 Hz to
    // 16000 Hz turns 105847 frames into 16935520 / 441 = 38402.5, which rounds to 38403.
    const auto expected_frames = static_cast<sf_count_t>(
        std::llround(static_cast<double>(read_back.frames()) * c.expected_rate / c.rate));
    // Lossy codecs round their length to their own blocks: one 10 ms frame.
    EXPECT_NEAR(written.frames(), expected_frames, c.lossy ? c.expected_rate / 100 : 0);

    const std::vector<float> before = read_back.Channel(0);
    // The output's last channel is compared with the input's first: with two output channels this
    // checks channel 1, and with one it checks channel 0.
    const std::vector<float> after = written.Channel(written.channels - 1);
    // Level over 0.1 s to 1.0 s, inside the tone and clear of its start and its end at 1.2 s, each
    // at its own file's rate.
    EXPECT_NEAR(LevelDb(after, c.expected_rate / 10, c.expected_rate),
                LevelDb(before, c.rate / 10, c.rate), 1.0);
    // Each case writes fresh files; a name may repeat in a later case with another format.
    fs::remove(in);
    fs::remove(out);
  }
}

// The 44.1 kHz stereo path (mixed down, resampled to 48 kHz and back) does
// to speech in noise what the 48 kHz mono path does.
TEST_F(QuiroDenoiseTest, ResampledStereoMatchesThe48kHzMonoPath) {
  const SpeechInNoise mix = MakeSpeechInNoise(dir_.path());
  const fs::path stereo = dir_ / "noisy-44k-stereo.wav";
  // sox makes the 44.1 kHz stereo copy of the same noisy mix.
  RunHelper({"sox", mix.noisy.string(), "-r", "44100", "-c", "2", stereo.string()});
  const fs::path out48 = dir_ / "out48.wav";
  const fs::path out44 = dir_ / "out44.wav";
  ASSERT_EQ(RunTool({mix.noisy, out48}).exit_status, 0);
  const ToolRun run = RunTool({stereo, out44});
  ASSERT_EQ(run.exit_status, 0) << run.err;

  const Sound in44 = ReadSound(stereo);
  const Sound result44 = ReadSound(out44);
  EXPECT_EQ(result44.rate, 44100);
  EXPECT_EQ(result44.channels, 1);
  // 441 frames is 10 ms at 44.1 kHz.
  EXPECT_NEAR(result44.frames(), in44.frames(), 441);

  struct Path {
    const char* name;
    Sound in;
    Sound out;
  };
  const Path paths[] = {{"48 kHz mono", ReadSound(mix.noisy), ReadSound(out48)},
                        {"44.1 kHz stereo", in44, result44}};
  double speech_db[2], removed_db[2];
  for (int p = 0; p < 2; ++p) {
    const int rate = paths[p].in.rate;
    // Converts seconds into a sample index at this path's own rate, so the same stretches of time
    // are compared on both paths.
    const auto at = [rate](double seconds) { return static_cast<std::size_t>(seconds * rate); };
    const double speech_start = SpeechInNoise::kNoiseOnlySeconds;
    const double speech_end = speech_start + mix.speech_seconds;
    const std::vector<float> in = paths[p].in.Channel(0);
    const std::vector<float> out = paths[p].out.Channel(0);
    speech_db[p] = LevelDb(out, at(speech_start), at(speech_end));
    // The noise after the speech, the denoiser's estimate long settled.
    const std::size_t noise_from = at(speech_end + 0.3), noise_to = at(speech_end + 1.4);
    removed_db[p] = LevelDb(in, noise_from, noise_to) - LevelDb(out, noise_from, noise_to);
    std::printf("%s: speech at %.2f dBFS, noise removed %.1f dB\n", paths[p].name, speech_db[p],
                removed_db[p]);
  }
  // The 48 kHz path must remove more than 20 dB. The resampled path must then match it: speech
  // within 0.5 dB and removal within 2 dB.
  EXPECT_GT(removed_db[0], 20.0);
  EXPECT_NEAR(speech_db[1], speech_db[0], 0.5);
  EXPECT_NEAR(removed_db[1], removed_db[0], 2.0);
}

// Not-a-number and infinite samples are not refused: the isolator's rules
// take them (as silence on their way to the denoiser), they are counted,
// and nothing but numbers comes out.
TEST_F(QuiroDenoiseTest, NonFiniteSamplesAreProcessedAndCounted) {
  struct Case {
    const char* name;
    int rate;
    int channels;
  };
  const Case cases[] = {{"48 kHz mono: straight to the isolator", 48000, 1},
                        {"44.1 kHz stereo: mixed and resampled", 44100, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One second of frames: the tone fills the first half, and the bad samples below all fall
    // inside it.
    Sound sound = ToneThenSilence(c.rate, c.rate, c.channels, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    sound.samples[1000] = std::numeric_limits<float>::quiet_NaN();
    sound.samples[2000] = std::numeric_limits<float>::infinity();
    // Indices count interleaved samples, so in stereo 3001 is the second channel of frame 1500.
    sound.samples[3001] = -std::numeric_limits<float>::infinity();
    const std::string in = Write("in.wav", sound);
    const fs::path out = dir_ / "out.wav";
    const ToolRun run = RunTool({in, out});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_NE(run.out.find("samples that were not finite numbers: 3\n"), std::string::npos)
        << run.out;
    const Sound written = ReadSound(out);
    // The output keeps the input's length of one second, so no frame was dropped for its bad
    // samples.
    EXPECT_EQ(written.frames(), c.rate);
    EXPECT_TRUE(std::all_of(written.samples.begin(), written.samples.end(),
                            [](float sample) { return std::isfinite(sample); }));
  }
}

// The progress bar is for a person at a terminal: standard error a
// terminal, it shows and is cleared before the summary; otherwise nothing.
TEST_F(QuiroDenoiseTest, ProgressBarOnlyOnATerminal) {
  const std::string in = Write("long.wav", ToneThenSilence(48000 * 8));
  const std::string out = (dir_ / "out.wav").string();
  // RunTool's standard error is not a terminal, so a successful run there prints nothing at all.
  EXPECT_EQ(RunTool({in, out}).err, "");

  int terminal = -1;
  // The child's standard streams become the pseudo-terminal's far end, which makes standard error
  // a terminal.
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(QUIRO_DENOISE_PATH, QUIRO_DENOISE_PATH, in.c_str(), out.c_str(), nullptr);
    // 127 reports that exec failed, without running the parent's test code in the child.
    _exit(127);
  }
  std::string shown;
  char buffer[4096];
  ssize_t got;
  // The terminal's end reads EIO once the child is gone.
  while ((got = read(terminal, buffer, sizeof(buffer))) > 0) shown.append(buffer, got);
  close(terminal);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
  // 48000 * 8 frames at 48 kHz make 8.0 s.
  EXPECT_NE(shown.find(" of 8.0 s"), std::string::npos) << shown;
  // A carriage return before the bar means it is redrawn in place.
  EXPECT_NE(shown.find("\r["), std::string::npos) << shown;
  // Carriage return and erase-to-end-of-line clear the bar before the summary line, which starts
  // with the input path and an arrow.
  EXPECT_NE(shown.find("\r\033[K" + in + " -> "), std::string::npos) << shown;
}

TEST_F(QuiroDenoiseTest, HelpTellsWhatHappensToTheChannels) {
  const ToolRun run = RunTool({"--help"});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("usage: quiro-denoise IN OUT"), std::string::npos);
  // The help text has to say that separate input channels are not kept.
  EXPECT_NE(run.out.find("the input's separate channels are not kept"), std::string::npos);
}

}  // namespace
}  // namespace quiro_denoise_test
