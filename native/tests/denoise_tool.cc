/*
 * Helpers that run the denoise tool and other programs and prepare and measure audio for its
 * tests. ChildProcess spawns a program with stdin on /dev/null and captures stdout and stderr
 * through pipes. ReadUntil polls the pipes of one or more children until a condition holds or time
 * runs out, and Wait collects the exit status once the output has closed, killing a child that
 * hangs. RunTool and RunHelper build on these, the sound functions read, write and measure files
 * through libsndfile, and sox makes the speech-in-noise mix.
 */
#include "denoise_tool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace quiro_denoise_test {
namespace {

// The pointers stay valid only while the strings in texts live and are not resized. The final null
// ends the list, as exec-style argument and environment lists require.
std::vector<char*> NullTerminated(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The test's environment with `overrides` (NAME=VALUE) put in.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& overrides) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('=') + 1);
    const bool overridden = std::any_of(overrides.begin(), overrides.end(),
                                        [&](const std::string& o) { return o.starts_with(name); });
    if (!overridden) result.emplace_back(text);
  }
  result.insert(result.end(), overrides.begin(), overrides.end());
  return result;
}

// Leaves -1 behind so that a later call, such as the one in the destructor, does not close the
// number again.
void CloseIfOpen(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& environment) {
  int out_pipe[2], err_pipe[2];
  // Both pipes are close-on-exec, so the child keeps only the ends duplicated onto stdout and
  // stderr.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  std::vector<std::string> arguments = argv;
  std::vector<std::string> variables = EnvironmentWith(environment);
  // The NullTerminated vectors are temporaries that last until the end of this call.
  const int spawned =
      posix_spawnp(&pid_, arguments[0].c_str(), &actions, nullptr, NullTerminated(arguments).data(),
                   NullTerminated(variables).data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write ends, so the read ends see end of file once the child exits.
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
    // With pid -1, the destructor, Signal and Wait leave the child alone.
    pid_ = -1;
  }
}

ChildProcess::~ChildProcess() {
  // A child still running is killed and reaped, so none is left behind.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  CloseIfOpen(&out_fd_);
  CloseIfOpen(&err_fd_);
}

// Each round rebuilds the poll set from the descriptors still open, waits at most the time left,
// and appends what arrived to the matching out_ or err_. A read of zero or an error closes that
// descriptor. When nothing is open, the deadline has passed, or poll times out or fails, the
// result of done() is returned.
bool ReadUntil(std::initializer_list<ChildProcess*> children, const std::function<bool()>& done,
               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    std::vector<pollfd> fds;
    std::vector<std::pair<int*, std::string*>> sinks;
    for (ChildProcess* child : children) {
      for (auto [fd, text] :
           {std::pair{&child->out_fd_, &child->out_}, std::pair{&child->err_fd_, &child->err_}}) {
        if (*fd < 0) continue;
        fds.push_back({.fd = *fd, .events = POLLIN, .revents = 0});
        sinks.emplace_back(fd, text);
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (fds.empty() || left.count() <= 0 ||
        poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) {
      return done();
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      // One read takes at most 64 KiB, and the loop picks up the rest.
      char buffer[65536];
      const ssize_t got = read(fds[i].fd, buffer, sizeof(buffer));
      if (got > 0) {
        sinks[i].second->append(buffer, got);
      } else {
        CloseIfOpen(sinks[i].first);
      }
    }
  }
  return true;
}

bool ChildProcess::WaitFor(
    const std::function<bool(const std::string& out, const std::string& err)>& done,
    std::chrono::milliseconds timeout) {
  return ReadUntil(
      {this}, [&] { return done(out_, err_); }, timeout);
}

void ChildProcess::Signal(int signal_number) {
  if (pid_ > 0) kill(pid_, signal_number);
}

// Reads until both pipes close or time runs out. pid_ <= 0 means the child never started or was
// already waited for. A child ended by a signal also gives nullopt; only a normal exit gives its
// status.
std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  ReadUntil(
      {this}, [this] { return output_closed(); }, timeout);
  if (pid_ <= 0) return std::nullopt;
  // Output still open at the deadline: the child hangs.
  if (!output_closed()) kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  // The child has been reaped, so the destructor must not kill or wait for it again.
  pid_ = -1;
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

ToolRun RunTool(const std::vector<std::string>& arguments,
                const std::vector<std::string>& environment) {
  std::vector<std::string> argv = {QUIRO_DENOISE_PATH};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ChildProcess tool(argv, environment);
  const std::optional<int> status = tool.Wait();
  // A run with no exit status reports -1.
  return {status.value_or(-1), tool.out(), tool.err()};
}

void RunHelper(const std::vector<std::string>& argv) {
  ChildProcess helper(argv);
  const std::optional<int> status = helper.Wait();
  // On failure the helper's stderr goes into the test message.
  EXPECT_EQ(status, 0) << argv[0] << ": " << helper.err();
}

std::vector<float> Sound::Channel(int channel) const {
  std::vector<float> one;
  one.reserve(frames());
  // Samples are interleaved: channel 1 of a 2-channel sound is at indices 1, 3, 5 and so on.
  for (std::size_t i = channel; i < samples.size(); i += channels) one.push_back(samples[i]);
  return one;
}

// Samples are read as floats whatever the file's format, and a short read shrinks the vector to
// the frames actually read.
Sound ReadSound(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    ADD_FAILURE() << "cannot read " << path << ": " << sf_strerror(nullptr);
    return {};
  }
  Sound sound{
      .rate = info.samplerate, .channels = info.channels, .format = info.format, .samples = {}};
  sound.samples.resize(static_cast<std::size_t>(info.frames) * info.channels);
  const sf_count_t read = sf_readf_float(file, sound.samples.data(), info.frames);
  sound.samples.resize(static_cast<std::size_t>(read) * info.channels);
  sf_close(file);
  return sound;
}

void WriteSound(const fs::path& path, const Sound& sound) {
  SF_INFO info{};
  info.samplerate = sound.rate;
  info.channels = sound.channels;
  info.format = sound.format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
  EXPECT_EQ(sf_writef_float(file, sound.samples.data(), sound.frames()), sound.frames());
  sf_close(file);
}

// Mean power in dB over [begin, end), with end clamped to the size. The 1e-20 keeps silence finite
// at -200 dB, and the max with 1 avoids dividing by zero for an empty range.
double LevelDb(std::span<const float> samples, std::size_t begin, std::size_t end) {
  end = std::min(end, samples.size());
  double sum = 0.0;
  for (std::size_t i = begin; i < end; ++i) sum += double{samples[i]} * samples[i];
  return 10.0 * std::log10(sum / std::max<std::size_t>(1, end - begin) + 1e-20);
}

SpeechInNoise MakeSpeechInNoise(const fs::path& directory) {
  SpeechInNoise mix;
  mix.clean = directory / "clean.wav";
  mix.noisy = directory / "noisy.wav";
  const fs::path noise = directory / "noise.wav";
  const std::string pad = std::to_string(SpeechInNoise::kNoiseOnlySeconds);
  // sox trims the speech to 4.5 s and pads both ends with kNoiseOnlySeconds of silence.
  RunHelper({"sox", QUIRO_SPEECH_WAV, mix.clean.string(), "trim", "0", "4.5", "pad", pad, pad});
  const Sound clean = ReadSound(mix.clean);
  // The speech length is measured back from the padded file rather than assumed from the trim.
  const double seconds = static_cast<double>(clean.frames()) / clean.rate;
  mix.speech_seconds = seconds - 2 * SpeechInNoise::kNoiseOnlySeconds;
  // -R makes sox give repeatable output, so the noise is the same on every run. The noise has the
  // padded file's length and is then mixed with it.
  RunHelper({"sox", "-R", "-n", "-r", "48000", "-c", "1", "-b", "16", noise.string(), "synth",
             std::to_string(seconds), "brownnoise", "vol", "0.05"});
  RunHelper({"sox", "-m", mix.clean.string(), noise.string(), mix.noisy.string()});
  fs::remove(noise);
  return mix;
}

std::vector<std::string> ScratchDir::Listing() const {
  std::vector<std::string> names;
  // The names are sorted, because directory order is not fixed.
  for (const auto& entry : fs::directory_iterator(path())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace quiro_denoise_test
