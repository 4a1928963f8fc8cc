// What the tests of quiro-denoise share: running it (and sox, paplay...) as
// a child, reading and writing sound files, and speech in noise to run it
// on.
#pragma once

#include <sndfile.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quiro_denoise_test {

namespace fs = std::filesystem;
using std::chrono_literals::operator""s;

// Generous: a loaded machine runs everything slowly, and a wait ends on its
// event long before.
inline constexpr std::chrono::milliseconds kChildTimeout = std::chrono::seconds(120);

// A program run as a child, its standard output and error captured.
class ChildProcess {
 public:
  // `environment`: NAME=VALUE entries added to the test's own.
  explicit ChildProcess(const std::vector<std::string>& argv,
                        const std::vector<std::string>& environment = {});
  // Kills a child still running and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads the output until `done(out, err)` holds; false when the child
  // closed both before, or after `timeout`.
  bool WaitFor(const std::function<bool(const std::string& out, const std::string& err)>& done,
               std::chrono::milliseconds timeout = kChildTimeout);
  void Signal(int signal_number);
  // Reads the rest of the output and reaps the child: its exit status, or
  // nothing when a signal ended it or `timeout` passed (it is killed then).
  std::optional<int> Wait(std::chrono::milliseconds timeout = kChildTimeout);

  // Whether the child has closed its output, as it does when it ends.
  bool output_closed() const { return out_fd_ < 0 && err_fd_ < 0; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  friend bool ReadUntil(std::initializer_list<ChildProcess*> children,
                        const std::function<bool()>& done, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
};

// Reads what `children` write, all at once so that none blocks on a full
// pipe, until `done()` holds; false after `timeout` or when none of them has
// anything more to write.
bool ReadUntil(std::initializer_list<ChildProcess*> children, const std::function<bool()>& done,
               std::chrono::milliseconds timeout = kChildTimeout);

struct ToolRun {
  int exit_status;  // -1 when it did not exit by itself
  std::string out;
  std::string err;
};

// quiro-denoise with `arguments`, to its end.
ToolRun RunTool(const std::vector<std::string>& arguments,
                const std::vector<std::string>& environment = {});
// Runs a helper program (sox...) to its end; a test failure unless it
// succeeds.
void RunHelper(const std::vector<std::string>& argv);

struct Sound {
  int rate = 48000;
  int channels = 1;
  int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  std::vector<float> samples;  // interleaved

  sf_count_t frames() const { return static_cast<sf_count_t>(samples.size()) / channels; }
  // One channel of it.
  std::vector<float> Channel(int channel) const;
};

// A test failure (and an empty sound) when the file cannot be read.
Sound ReadSound(const fs::path& path);
void WriteSound(const fs::path& path, const Sound& sound);

// The level of samples [begin, end) in dB relative to full scale.
double LevelDb(std::span<const float> samples, std::size_t begin, std::size_t end);

// The test speech (espeak-ng, made at build time) between stretches of brown
// noise, mixed by sox: 48 kHz mono 16-bit.
struct SpeechInNoise {
  static constexpr double kNoiseOnlySeconds = 1.5;  // before and after the speech
  fs::path noisy;
  fs::path clean;  // the same without the noise
  double speech_seconds;
};
SpeechInNoise MakeSpeechInNoise(const fs::path& directory);

// A fresh folder of the test's own, removed with what it holds.
class ScratchDir : public corvel_test::TempDir {
 public:
  fs::path operator/(const std::string& name) const { return fs::path(path()) / name; }
  // Every name in the folder, sorted.
  std::vector<std::string> Listing() const;
};

}  // namespace quiro_denoise_test
