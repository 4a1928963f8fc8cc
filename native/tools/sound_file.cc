/*
 * Reads audio files as one averaged channel and writes processed mono back in a chosen container,
 * through libsndfile. Output goes first to a temporary file beside the target, created by
 * PendingOutput; OutputFile writes its samples there, and only its Commit, which closes the
 * encoder and then renames, puts the file in place, while an uncommitted PendingOutput deletes its
 * file. ChooseOutputLayout picks the output format from the two paths' extensions and the input's
 * format.
 */
#include "sound_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "failure.h"
#include "options.h"

namespace quiro_denoise {
namespace {

// Frames read from the input at a time.
constexpr std::size_t kReadFrames = 4096;

struct Container {
  std::string_view extension;
  int major;
  int default_subtype;
};

// Extension, major format, and the subtype used when the input's own cannot go in that container.
constexpr Container kContainers[] = {
    {"wav", SF_FORMAT_WAV, SF_FORMAT_PCM_16},   {"flac", SF_FORMAT_FLAC, SF_FORMAT_PCM_16},
    {"ogg", SF_FORMAT_OGG, SF_FORMAT_VORBIS},   {"oga", SF_FORMAT_OGG, SF_FORMAT_VORBIS},
    {"opus", SF_FORMAT_OGG, SF_FORMAT_OPUS},    {"mp3", SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III},
    {"aiff", SF_FORMAT_AIFF, SF_FORMAT_PCM_16}, {"aif", SF_FORMAT_AIFF, SF_FORMAT_PCM_16},
    {"au", SF_FORMAT_AU, SF_FORMAT_PCM_16},     {"caf", SF_FORMAT_CAF, SF_FORMAT_PCM_16},
    {"w64", SF_FORMAT_W64, SF_FORMAT_PCM_16},   {"rf64", SF_FORMAT_RF64, SF_FORMAT_PCM_16},
};

std::string LowerCaseExtension(const std::string& path) {
  std::string extension = std::filesystem::path(path).extension().string();
  // The extension keeps its dot, or is empty without one; lower-casing lets "Out.WAV" match "wav".
  if (!extension.empty()) extension.erase(0, 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return extension;
}

const Container* FindContainer(std::string_view extension) {
  for (const Container& container : kContainers) {
    if (container.extension == extension) return &container;
  }
  return nullptr;
}

bool Writable(int format, int rate, int channels) {
  SF_INFO info{};
  info.format = format;
  info.samplerate = rate;
  info.channels = channels;
  return sf_format_check(&info) == SF_TRUE;
}

// libsndfile's own name of a major format or a subtype.
std::string FormatName(int format) {
  SF_FORMAT_INFO info{};
  info.format = format;
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof(info)) != 0 || info.name == nullptr) {
    return "format 0x" + std::to_string(format);
  }
  return info.name;
}

}  // namespace

PendingOutput::PendingOutput(std::string path) : path_(std::move(path)), temp_(path_ + ".XXXXXX") {
  // mkstemp swaps the X's for unique characters and creates the file; lying beside the target,
  // Commit's rename stays on one filesystem and replaces the target in one step.
  const int fd = mkstemp(temp_.data());
  if (fd < 0) throw Failure{path_ + ": cannot create: " + std::strerror(errno)};
  // mkstemp makes the file private; give it the mode a plain create would.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  close(fd);
}

PendingOutput::~PendingOutput() {
  // A run that never commits leaves no partial file, and any file already at path is untouched.
  if (!committed_) std::remove(temp_.c_str());
}

void PendingOutput::Commit() {
  if (std::rename(temp_.c_str(), path_.c_str()) != 0) {
    throw Failure{path_ + ": cannot write: " + std::strerror(errno)};
  }
  // Set only after the rename succeeds, so a failed Commit still lets the destructor delete the
  // temporary file.
  committed_ = true;
}

SoundFile::SoundFile(const std::string& path, int mode, SF_INFO* info)
    : file_(sf_open(path.c_str(), mode, info)) {}

SoundFile::~SoundFile() { Close(); }

int SoundFile::Close() {
  if (file_ == nullptr) return 0;
  const int status = sf_close(file_);
  // Clearing the handle makes a second Close, such as the destructor's after Commit, return 0
  // without closing again.
  file_ = nullptr;
  return status;
}

InputFile::InputFile(const std::string& path) : path_(path), file_(path, SFM_READ, &info_) {
  // With no handle, sf_strerror(nullptr) reports the error of the last failed open.
  if (file_.get() == nullptr) throw Failure{path + ": " + sf_strerror(nullptr)};
  if (info_.frames <= 0) throw Failure{path + ": no audio in the file"};
  if (info_.samplerate < kLowestRate || info_.samplerate > kHighestRate) {
    throw Failure{path + ": sample rate is " + std::to_string(info_.samplerate) + " Hz; " +
                  std::to_string(kLowestRate) + " to " + std::to_string(kHighestRate) +
                  " Hz supported"};
  }
  interleaved_.resize(kReadFrames * info_.channels);
}

std::size_t InputFile::ReadMono(std::span<float> mono, bool silence_non_finite) {
  const std::size_t channels = info_.channels;
  // At most 4096 frames per call however large mono is; returns the count read, 0 at the end of
  // the file.
  const std::size_t wanted = std::min(mono.size(), kReadFrames);
  const sf_count_t read = sf_readf_float(file_.get(), interleaved_.data(), wanted);
  if (read < 0 || sf_error(file_.get()) != SF_ERR_NO_ERROR) {
    throw Failure{path_ + ": read failed: " + sf_strerror(file_.get())};
  }
  for (sf_count_t frame = 0; frame < read; ++frame) {
    const float* samples = interleaved_.data() + frame * channels;
    float sum = 0.0f;
    for (std::size_t channel = 0; channel < channels; ++channel) {
      float sample = samples[channel];
      // Counted whether or not silenced; left in, one non-finite sample makes the frame's mean
      // non-finite too.
      if (!std::isfinite(sample)) {
        ++non_finite_samples_;
        if (silence_non_finite) sample = 0.0f;
      }
      sum += sample;
    }
    // The channels' mean: stereo 0.5 and −0.1 give 0.2.
    mono[frame] = channels == 1 ? sum : sum / static_cast<float>(channels);
  }
  return static_cast<std::size_t>(read);
}

OutputLayout ChooseOutputLayout(const std::string& output_path, const std::string& input_path,
                                const SF_INFO& input, int rate, int channels) {
  const std::string extension = LowerCaseExtension(output_path);
  const Container* container = FindContainer(extension);
  int format = 0;
  // A matching extension keeps the input's format whole; two paths without an extension do not
  // match and reach the error below.
  if (!extension.empty() && extension == LowerCaseExtension(input_path)) {
    format = input.format;
  } else if (container != nullptr) {
    const int input_subtype = input.format & SF_FORMAT_SUBMASK;
    // Keeps the input's subtype where libsndfile accepts it in this container, otherwise takes the
    // container's default.
    format = Writable(container->major | input_subtype, rate, channels)
                 ? container->major | input_subtype
                 : container->major | container->default_subtype;
  } else {
    throw Failure{output_path +
                  ": unknown output format; name the file .wav, .flac, .ogg, .opus, .mp3, .aiff, "
                  ".au, .caf, .w64 or .rf64"};
  }
  // Checked again because a kept input format may not accept the new rate or channel count.
  if (!Writable(format, rate, channels)) {
    throw Failure{output_path + ": libsndfile cannot write " + Describe(format, rate, channels)};
  }
  return {format, rate, channels};
}

std::string Describe(int format, int rate, int channels) {
  return FormatName(format & SF_FORMAT_TYPEMASK) + ", " + FormatName(format & SF_FORMAT_SUBMASK) +
         ", " + std::to_string(rate) + " Hz, " + std::to_string(channels) +
         (channels == 1 ? " channel" : " channels");
}

OutputFile::OutputFile(const std::string& path, const OutputLayout& layout)
    : pending_(path), layout_(layout) {
  info_.samplerate = layout.rate;
  info_.channels = layout.channels;
  info_.format = layout.format;
  file_ = std::make_unique<SoundFile>(pending_.temp_path(), SFM_WRITE, &info_);
  if (file_->get() == nullptr) throw Failure{path + ": " + sf_strerror(nullptr)};
  // Samples the isolator passes untouched may lie beyond full scale;
  // clip them rather than let them wrap around in integer output.
  sf_command(file_->get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
}

void OutputFile::WriteMono(std::span<const float> mono) {
  if (mono.empty()) return;
  const float* samples = mono.data();
  // Mono fills every channel: with 2 channels, [a, b] becomes [a, a, b, b].
  if (layout_.channels > 1) {
    interleaved_.resize(mono.size() * layout_.channels);
    for (std::size_t i = 0; i < mono.size(); ++i) {
      std::fill_n(interleaved_.begin() + i * layout_.channels, layout_.channels, mono[i]);
    }
    samples = interleaved_.data();
  }
  const sf_count_t frames = static_cast<sf_count_t>(mono.size());
  if (sf_writef_float(file_->get(), samples, frames) != frames) {
    throw Failure{pending_.path() + ": write failed: " + sf_strerror(file_->get())};
  }
  written_ += frames;
}

void OutputFile::Commit() {
  // Encoders write their last pages on closing; a failure shows there.
  const int closed = file_->Close();
  if (closed != 0) throw Failure{pending_.path() + ": write failed: " + sf_error_number(closed)};
  pending_.Commit();
}

}  // namespace quiro_denoise
