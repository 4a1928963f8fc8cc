// The files quiro-denoise reads and writes: any input libsndfile reads, mixed
// down to one channel; outputs in the format their name asks for, written
// under a temporary name and renamed only once complete.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace quiro_denoise {

// A file written under a temporary name beside its final path; removed
// unless committed, so a failed run never leaves a half-written file behind.
class PendingOutput {
 public:
  explicit PendingOutput(std::string path);
  ~PendingOutput();
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;

  const std::string& temp_path() const { return temp_; }
  const std::string& path() const { return path_; }
  void Commit();

 private:
  std::string path_;
  std::string temp_;
  bool committed_ = false;
};

// An open libsndfile handle, closed with its owner.
class SoundFile {
 public:
  SoundFile(const std::string& path, int mode, SF_INFO* info);
  ~SoundFile();
  SoundFile(const SoundFile&) = delete;
  SoundFile& operator=(const SoundFile&) = delete;
  SNDFILE* get() const { return file_; }
  // Closes the file now; libsndfile's status (encoders flush on closing).
  int Close();

 private:
  SNDFILE* file_;
};

// The input, read as one channel: the mean of its channels.
class InputFile {
 public:
  // Throws Failure when the file cannot be read, holds no audio or has a
  // rate outside kLowestRate..kHighestRate.
  explicit InputFile(const std::string& path);

  const SF_INFO& info() const { return info_; }
  // Fills `mono` from the start with the next samples; returns how many (0
  // at the end). Samples that are not finite numbers are counted; they are
  // read as silence when `silence_non_finite`, since mixing or resampling
  // would spread them over their neighbours.
  std::size_t ReadMono(std::span<float> mono, bool silence_non_finite);
  std::int64_t non_finite_samples() const { return non_finite_samples_; }

 private:
  std::string path_;
  SF_INFO info_{};
  SoundFile file_;
  std::vector<float> interleaved_;
  std::int64_t non_finite_samples_ = 0;
};

struct OutputLayout {
  int format;  // libsndfile's SF_FORMAT_* major | subtype
  int rate;
  int channels;
};

// The output's format from its file name's extension: the input's own format
// when the two extensions are the same, otherwise the extension's container
// with the input's sample type where the container holds it. Throws Failure
// for an extension it does not know or a layout libsndfile cannot write.
OutputLayout ChooseOutputLayout(const std::string& output_path, const std::string& input_path,
                                const SF_INFO& input, int rate, int channels);

// A short description of a layout: "WAV 16-bit, 44100 Hz, 2 channels".
std::string Describe(int format, int rate, int channels);

// The output: one processed channel, copied to each of its channels.
class OutputFile {
 public:
  OutputFile(const std::string& path, const OutputLayout& layout);

  void WriteMono(std::span<const float> mono);
  std::int64_t written() const { return written_; }
  // Closes the file and moves it to its path.
  void Commit();

 private:
  PendingOutput pending_;
  OutputLayout layout_;
  SF_INFO info_{};
  std::unique_ptr<SoundFile> file_;
  std::vector<float> interleaved_;
  std::int64_t written_ = 0;
};

}  // namespace quiro_denoise
