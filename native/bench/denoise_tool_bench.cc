// quiro-denoise-bench: what the quiro-denoise tool costs around the isolator,
// and how late --live plays what it hears.
//
//   quiro-denoise-bench [--minutes=N] [--rounds=N] [--live-seconds=N] [--live-mode=MODE]
//                                            (0 skips a part; MODE as the tool's --mode)
//
// Throughput: an N-minute recording (60 by default) of a speech-like voice
// in brown noise, made here at 44.1 kHz stereo and at 48 kHz mono, each run
// through the built tool in denoise and in bypass (level gate only: the
// tool's own work, decoding, mixing, resampling, encoding); beside them, in
// the same rounds (3 by default), the isolator alone on as many frames.
//
// Live: a PulseAudio daemon of its own with two null sinks. Voiced bursts are
// played into "mic"; the tool runs from "mic.monitor" to "out"; both monitors
// are recorded, each read stamped with the clock. Each burst's delay from
// mic.monitor to out.monitor is the latency from source to sink.

#include <fcntl.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <numbers>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "isolator.h"
#include "support/pulse_daemon.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double kLoopSeconds = 20.0;

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "quiro-denoise-bench: %s\n", message.c_str());
  std::exit(1);
}

// A voice-like sound at `t` seconds: a 120-140 Hz glottal tone rich in
// harmonics, in syllables of about 250 ms, three seconds of talk and two of
// pause, over brown noise. `phase` and `brown` carry from sample to sample.
float VoiceInNoise(double t, int rate, double& phase, float& brown, std::mt19937& rng) {
  std::normal_distribution<float> white(0.0f, 1.0f);
  const double pitch = 130.0 + 10.0 * std::sin(2.0 * std::numbers::pi * 3.0 * t);
  phase += 2.0 * std::numbers::pi * pitch / rate;
  float voice = 0.0f;
  for (int h = 1; h <= 20; ++h) voice += static_cast<float>(std::sin(h * phase) / h);
  const bool talking = std::fmod(t, 5.0) < 3.0;
  const double syllable = talking ? std::max(0.0, std::sin(2.0 * std::numbers::pi * 2.0 * t)) : 0.0;
  brown = 0.995f * brown + white(rng);
  return static_cast<float>(0.1 * syllable * voice + 0.002 * brown);
}

// `kLoopSeconds` of VoiceInNoise at `rate`.
std::vector<float> VoiceLoop(int rate) {
  std::vector<float> samples(static_cast<std::size_t>(kLoopSeconds * rate));
  std::mt19937 rng(3);
  double phase = 0.0;
  float brown = 0.0f;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = VoiceInNoise(static_cast<double>(i) / rate, rate, phase, brown, rng);
  }
  return samples;
}

// `minutes` of the loop at `rate` with `channels` (all alike), 16-bit WAV.
void WriteRecording(const fs::path& path, int rate, int channels, int minutes) {
  const std::vector<float> loop = VoiceLoop(rate);
  std::vector<float> interleaved(loop.size() * channels);
  for (std::size_t i = 0; i < loop.size(); ++i) {
    std::fill_n(interleaved.begin() + i * channels, channels, loop[i]);
  }
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) Die(path.string() + ": " + sf_strerror(nullptr));
  for (int n = 0; n < minutes * 60 / kLoopSeconds; ++n) {
    sf_writef_float(file, interleaved.data(), static_cast<sf_count_t>(loop.size()));
  }
  sf_close(file);
}

double ThreadCpuSeconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec + now.tv_nsec * 1e-9;
}

// The isolator alone, in this process, on `frames` frames of the 48 kHz loop.
double IsolatorCpuSeconds(std::int64_t frames) {
  const std::vector<float> loop = VoiceLoop(quiro::kSampleRate);
  const std::size_t loop_frames = loop.size() / quiro::kFrameSamples;
  quiro::Isolator isolator(quiro::IsolatorMode::Denoise);
  std::array<float, quiro::kFrameSamples> frame;
  const double start = ThreadCpuSeconds();
  for (std::int64_t n = 0; n < frames; ++n) {
    std::copy_n(loop.begin() + (n % loop_frames) * quiro::kFrameSamples, frame.size(),
                frame.begin());
    isolator.process_frame(frame);
  }
  return ThreadCpuSeconds() - start;
}

struct ChildTimes {
  double cpu_seconds;
  double wall_seconds;
};

// Starts `argv` with its standard output to `out_fd` (-1: /dev/null) and
// standard error to /dev/null.
pid_t Spawn(const std::vector<std::string>& argv, int out_fd,
            const std::vector<std::string>& environment = {}) {
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) variables.emplace_back(*entry);
  variables.insert(variables.end(), environment.begin(), environment.end());
  std::vector<char*> args, envp;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  for (const std::string& variable : variables) envp.push_back(const_cast<char*>(variable.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) Die("cannot start " + argv[0] + ": " + std::strerror(error));
  return pid;
}

int WaitForExit(pid_t pid, rusage* usage = nullptr) {
  int status = 0;
  rusage ignored;
  wait4(pid, &status, 0, usage != nullptr ? usage : &ignored);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ChildTimes TimeTool(const fs::path& in, const fs::path& out, const char* mode) {
  const auto start = Clock::now();
  rusage usage{};
  if (WaitForExit(Spawn({QUIRO_DENOISE_PATH, in, out, "--mode", mode}, -1), &usage) != 0) {
    Die("quiro-denoise failed on " + in.string());
  }
  const double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 + usage.ru_stime.tv_sec +
                     usage.ru_stime.tv_usec * 1e-6;
  return {cpu, std::chrono::duration<double>(Clock::now() - start).count()};
}

// The least of each figure over the rounds: other work on the machine only
// ever adds to a figure.
ChildTimes Least(const ChildTimes& a, const ChildTimes& b) {
  return {std::min(a.cpu_seconds, b.cpu_seconds), std::min(a.wall_seconds, b.wall_seconds)};
}

void BenchThroughput(const fs::path& directory, int minutes, int rounds) {
  const fs::path stereo = directory / "voice-44k-stereo.wav";
  const fs::path mono = directory / "voice-48k-mono.wav";
  std::printf("Making %d minutes of voice in noise at 44.1 kHz stereo and 48 kHz mono...\n",
              minutes);
  std::fflush(stdout);
  WriteRecording(stereo, 44100, 2, minutes);
  WriteRecording(mono, 48000, 1, minutes);

  const std::int64_t frames = static_cast<std::int64_t>(minutes) * 60 * 100;
  const double audio_seconds = minutes * 60.0;
  const fs::path out = directory / "out.wav";
  // In bypass the isolator runs its level gate only: what the tool then
  // costs is its own work, decoding, mixing, resampling and encoding.
  struct Run {
    const char* name;
    const fs::path& input;
    const char* mode;
    ChildTimes least{INFINITY, INFINITY};
  } runs[] = {{"48 kHz mono WAV -> WAV, denoise", mono, "denoise"},
              {"44.1 kHz stereo WAV -> WAV, denoise", stereo, "denoise"},
              {"48 kHz mono WAV -> WAV, bypass", mono, "bypass"},
              {"44.1 kHz stereo WAV -> WAV, bypass", stereo, "bypass"}};
  double isolator = INFINITY;
  for (int round = 0; round < rounds; ++round) {
    isolator = std::min(isolator, IsolatorCpuSeconds(frames));
    for (Run& run : runs) run.least = Least(run.least, TimeTool(run.input, out, run.mode));
  }
  fs::remove(out);
  fs::remove(stereo);
  fs::remove(mono);

  std::printf("\nThroughput, %d minutes (%lld frames), least of %d rounds, one core:\n", minutes,
              static_cast<long long>(frames), rounds);
  std::printf("  %-40s %7.1f s CPU %6.1f us/frame %6.0fx real time\n",
              "isolator alone (denoise, in process)", isolator, isolator / frames * 1e6,
              audio_seconds / isolator);
  for (const Run& run : runs) {
    std::printf("  %-40s %7.1f s CPU %6.1f us/frame %6.0fx real time (wall %.1f s, %.0fx)\n",
                run.name, run.least.cpu_seconds, run.least.cpu_seconds / frames * 1e6,
                audio_seconds / run.least.cpu_seconds, run.least.wall_seconds,
                audio_seconds / run.least.wall_seconds);
  }
  std::printf(
      "  the tool's own work (bypass) against the isolator's: 48 kHz mono %.1f%%, "
      "44.1 kHz stereo %.1f%%\n",
      100.0 * runs[2].least.cpu_seconds / isolator, 100.0 * runs[3].least.cpu_seconds / isolator);
}

// A source recorded on a thread of its own at 48 kHz mono in 2 ms reads, each
// stamped with the clock when it arrived.
class StampedRecording {
 public:
  static constexpr std::size_t kReadSamples = 96;

  StampedRecording(const std::string& server, const std::string& source) {
    const pa_sample_spec spec = {.format = PA_SAMPLE_FLOAT32NE, .rate = 48000, .channels = 1};
    const pa_buffer_attr attributes = {.maxlength = static_cast<std::uint32_t>(-1),
                                       .tlength = static_cast<std::uint32_t>(-1),
                                       .prebuf = static_cast<std::uint32_t>(-1),
                                       .minreq = static_cast<std::uint32_t>(-1),
                                       .fragsize = kReadSamples * sizeof(float)};
    int error = 0;
    stream_ = pa_simple_new(server.c_str(), "quiro-denoise-bench", PA_STREAM_RECORD, source.c_str(),
                            "recording", &spec, nullptr, &attributes, &error);
    if (stream_ == nullptr) Die("cannot record " + source + ": " + pa_strerror(error));
    reader_ = std::thread([this] { ReadLoop(); });
  }
  ~StampedRecording() {
    Stop();
    pa_simple_free(stream_);
  }
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    if (reader_.joinable()) reader_.join();
  }

  const std::vector<float>& samples() const { return samples_; }
  // When the recording's sample 0 was there, estimated from the earliest
  // arrival of any read relative to its samples: delivery only ever adds
  // delay.
  double StartSeconds() const {
    double start = INFINITY;
    for (std::size_t i = 0; i < arrivals_.size(); ++i) {
      start = std::min(start, arrivals_[i] - static_cast<double>((i + 1) * kReadSamples) / 48000);
    }
    return start;
  }

 private:
  void ReadLoop() {
    std::vector<float> block(kReadSamples);
    while (true) {
      {
        std::lock_guard lock(mutex_);
        if (stop_) return;
      }
      if (pa_simple_read(stream_, block.data(), block.size() * sizeof(float), nullptr) < 0) return;
      const double now = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
      samples_.insert(samples_.end(), block.begin(), block.end());
      arrivals_.push_back(now);
    }
  }

  pa_simple* stream_ = nullptr;
  std::thread reader_;
  std::mutex mutex_;
  bool stop_ = false;
  std::vector<float> samples_;
  std::vector<double> arrivals_;
};

// `seconds` of 100 ms voiced bursts every 500 ms, silence between.
std::vector<float> Bursts(int seconds) {
  std::vector<float> samples(seconds * 48000, 0.0f);
  double phase = 0.0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (i % 24000 >= 4800) continue;
    phase += 2.0 * std::numbers::pi * 130.0 / 48000;
    float voice = 0.0f;
    for (int h = 1; h <= 20; ++h) voice += static_cast<float>(std::sin(h * phase) / h);
    samples[i] = 0.2f * voice;
  }
  return samples;
}

// Where each burst starts in `recording`: the first loud sample after 200 ms
// of quiet.
std::vector<std::size_t> BurstStarts(const std::vector<float>& recording) {
  std::vector<std::size_t> starts;
  std::size_t quiet = 0;
  for (std::size_t i = 0; i < recording.size(); ++i) {
    if (std::fabs(recording[i]) < 0.01f) {
      ++quiet;
      continue;
    }
    if (quiet >= 9600) starts.push_back(i);
    quiet = 0;
  }
  return starts;
}

// The delay, in samples within [0, `longest`), at which `played` best matches
// `heard` from `start`, around the position `expected` in `played`.
long BestLag(const std::vector<float>& heard, std::size_t start, const std::vector<float>& played,
             long expected, long longest) {
  constexpr std::size_t kWindow = 4800;
  long best = -1;
  double best_score = -INFINITY;
  for (long lag = -480; lag < longest; ++lag) {
    const long from = expected + lag;
    if (from < 0 || from + static_cast<long>(kWindow) > static_cast<long>(played.size())) continue;
    double score = 0.0;
    for (std::size_t i = 0; i < kWindow && start + i < heard.size(); ++i) {
      score += double{heard[start + i]} * played[from + i];
    }
    if (score > best_score) {
      best_score = score;
      best = lag;
    }
  }
  return best;
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof(buffer))) > 0) text.append(buffer, got);
  return text;
}

// Reads `fd` until a line starting with `prefix` has come.
std::string ReadUntilLine(int fd, std::string_view prefix) {
  std::string text;
  char c;
  while (read(fd, &c, 1) == 1) {
    text += c;
    if (c == '\n' && text.find("\n" + std::string(prefix)) != std::string::npos) return text;
  }
  Die("quiro-denoise --live ended early:\n" + text);
}

void BenchLive(int seconds, const std::string& mode) {
  corvel_test::PulseDaemon daemon("mic");
  std::string error;
  if (!daemon.Start(&error)) Die(error);
  if (WaitForExit(Spawn({"pactl", "--server", daemon.server(), "load-module", "module-null-sink",
                         "sink_name=out"},
                        -1)) != 0) {
    Die("cannot load a second null sink");
  }
  StampedRecording heard(daemon.server(), "mic.monitor");
  StampedRecording played(daemon.server(), "out.monitor");

  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) Die("pipe");
  const pid_t tool = Spawn({QUIRO_DENOISE_PATH, "--live", "--source", "mic.monitor", "--sink",
                            "out", "--mode", mode, "--verbose"},
                           pipe_fds[1], {"PULSE_SERVER=" + daemon.server()});
  close(pipe_fds[1]);
  const std::string start = ReadUntilLine(pipe_fds[0], "sink:");

  const std::vector<float> bursts = Bursts(seconds);
  const pa_sample_spec spec = {.format = PA_SAMPLE_FLOAT32NE, .rate = 48000, .channels = 1};
  pa_simple* player =
      pa_simple_new(daemon.server().c_str(), "quiro-denoise-bench", PA_STREAM_PLAYBACK, "mic",
                    "bursts", &spec, nullptr, nullptr, nullptr);
  if (player == nullptr) Die("cannot play into mic");
  pa_simple_write(player, bursts.data(), bursts.size() * sizeof(float), nullptr);
  pa_simple_drain(player, nullptr);
  pa_simple_free(player);
  // The last burst's way through the tool.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  kill(tool, SIGINT);
  const std::string summary = ReadAll(pipe_fds[0]);
  close(pipe_fds[0]);
  WaitForExit(tool);
  heard.Stop();
  played.Stop();

  // Sample 0 of `heard` lies this many samples into `played`'s timeline.
  const long shift = std::lround((heard.StartSeconds() - played.StartSeconds()) * 48000);
  std::vector<double> latencies_ms;
  for (std::size_t burst : BurstStarts(heard.samples())) {
    const long lag =
        BestLag(heard.samples(), burst, played.samples(), static_cast<long>(burst) + shift, 9600);
    if (lag >= 0) latencies_ms.push_back(lag / 48.0);
  }
  if (latencies_ms.empty()) Die("no burst came through");
  std::sort(latencies_ms.begin(), latencies_ms.end());
  const auto at = [&](double fraction) {
    return latencies_ms[std::min(latencies_ms.size() - 1,
                                 static_cast<std::size_t>(fraction * latencies_ms.size()))];
  };
  std::printf("\n--live, %d s of 100 ms voiced bursts every 500 ms, mic.monitor -> tool -> out:\n",
              seconds);
  std::printf("%s", start.c_str());
  std::printf(
      "  source-to-sink latency over %zu bursts: median %.1f ms, p99 %.1f ms, "
      "min %.1f ms, max %.1f ms\n",
      latencies_ms.size(), at(0.5), at(0.99), latencies_ms.front(), latencies_ms.back());
  const std::size_t dropouts = summary.find("drop-outs:");
  std::printf("  the tool's %s", dropouts == std::string::npos ? "summary is missing\n"
                                                               : summary.substr(dropouts).c_str());
}

std::string Flag(int argc, char** argv, std::string_view name, const char* fallback) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(name)) return std::string(arg.substr(name.size()));
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int minutes = std::atoi(Flag(argc, argv, "--minutes=", "60").c_str());
  const int live_seconds = std::atoi(Flag(argc, argv, "--live-seconds=", "60").c_str());
  const std::string live_mode = Flag(argc, argv, "--live-mode=", "denoise");
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/quiro-denoise-bench-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) Die("cannot make a temporary folder");
  const fs::path directory = pattern;
  const int rounds = std::max(1, std::atoi(Flag(argc, argv, "--rounds=", "3").c_str()));
  if (minutes > 0) BenchThroughput(directory, minutes, rounds);
  if (live_seconds > 0) BenchLive(live_seconds, live_mode);
  fs::remove_all(directory);
  return 0;
}
