// The picture of --plot: the waveform before and after the isolator, the
// voice score of every frame and the frames the gates closed.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sound_file.h"
#include "summary.h"

namespace quiro_denoise {

// The smallest and largest sample of a stream, by blocks of samples, in
// bounded memory: when the blocks grow too many, neighbours merge and blocks
// hold twice as many samples. A picture never needs more detail than a few
// blocks per pixel column.
class Envelope {
 public:
  void Add(std::span<const float> samples);

  std::size_t samples() const { return samples_; }
  // The range of the samples in [begin, end), to the blocks' resolution;
  // {0, 0} where there is nothing.
  std::pair<float, float> Range(std::size_t begin, std::size_t end) const;
  // The largest magnitude of any sample.
  float Peak() const;

 private:
  static constexpr std::size_t kMaxBlocks = 16384;

  void CloseBlock();
  void MergeNeighbours();

  std::size_t block_samples_ = 16;
  std::vector<std::pair<float, float>> blocks_;
  float open_min_ = 0.0f;
  float open_max_ = 0.0f;
  std::size_t open_count_ = 0;
  std::size_t samples_ = 0;
};

// What the picture shows, gathered while the stream runs at 48 kHz.
class PlotRecorder {
 public:
  // One frame: what went into the isolator, what came out (the samples of
  // the stream only, without a last frame's padding) and its record.
  void AddFrame(std::span<const float> before, std::span<const float> after,
                const FrameRecord& record);

  const Envelope& before() const { return before_; }
  const Envelope& after() const { return after_; }
  const std::vector<FrameRecord>& frames() const { return frames_; }

 private:
  Envelope before_;
  Envelope after_;
  std::vector<FrameRecord> frames_;
};

// Draws the picture of a run in `mode` with `title` (its first line in large
// type) and writes it as PNG to `output`'s temporary file; throws Failure
// when it cannot.
void WritePlot(const PlotRecorder& recorder, const std::vector<std::string>& title,
               quiro::IsolatorMode mode, const PendingOutput& output);

}  // namespace quiro_denoise
