// Sample-rate conversion of one channel, streamed in pieces of any length.
#pragma once

#include <soxr.h>

#include <span>
#include <vector>

namespace quiro_denoise {

// libsoxr at its high quality (a passband flat to 95% of the lower Nyquist
// frequency, over 100 dB of stop-band rejection): far below anything the
// isolator or a listener could tell, at a small part of the isolator's own
// cost. Equal rates pass the samples through unchanged.
class Resampler {
 public:
  Resampler(int from_rate, int to_rate);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  // Appends what `input` gives at the new rate to `output`; the filter keeps
  // back a little, which Flush gives at the end.
  void Process(std::span<const float> input, std::vector<float>* output);
  // Appends what the filter still holds, once the input has ended.
  void Flush(std::vector<float>* output);

 private:
  // Runs soxr on `input` (null for the flush) until it has taken it all.
  void Run(const float* input, std::size_t length, std::vector<float>* output);

  soxr_t soxr_ = nullptr;
  double ratio_;
};

}  // namespace quiro_denoise
