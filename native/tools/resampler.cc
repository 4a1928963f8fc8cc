#include "resampler.h"

#include <algorithm>
#include <string>

#include "failure.h"

namespace quiro_denoise {

Resampler::Resampler(int from_rate, int to_rate)
    : ratio_(static_cast<double>(to_rate) / from_rate) {
  if (from_rate == to_rate) return;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  // One thread: the isolator is the work, and a file run is one stream.
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = nullptr;
  soxr_ = soxr_create(from_rate, to_rate, 1, &error, &io, &quality, &runtime);
  if (error != nullptr) {
    throw Failure{"cannot resample from " + std::to_string(from_rate) + " to " +
                  std::to_string(to_rate) + " Hz: " + error};
  }
}

Resampler::~Resampler() { soxr_delete(soxr_); }

void Resampler::Process(std::span<const float> input, std::vector<float>* output) {
  if (soxr_ == nullptr) {
    output->insert(output->end(), input.begin(), input.end());
    return;
  }
  if (!input.empty()) Run(input.data(), input.size(), output);
}

void Resampler::Flush(std::vector<float>* output) {
  if (soxr_ != nullptr) Run(nullptr, 0, output);
}

void Resampler::Run(const float* input, std::size_t length, std::vector<float>* output) {
  // Room for this input's share and some of what the filter holds back; soxr
  // is called again while it fills the room it was given.
  const std::size_t room = static_cast<std::size_t>(length * ratio_) + 256;
  while (true) {
    const std::size_t start = output->size();
    output->resize(start + room);
    std::size_t taken = 0;
    std::size_t given = 0;
    const soxr_error_t error =
        soxr_process(soxr_, input, length, &taken, output->data() + start, room, &given);
    if (error != nullptr) throw Failure{std::string("resampling failed: ") + error};
    output->resize(start + given);
    if (input != nullptr) {
      input += taken;
      length -= taken;
    }
    // Done once it neither fills the room nor has input left; one that
    // neither takes nor gives would never finish.
    if ((given < room && length == 0) || (taken == 0 && given == 0)) return;
  }
}

}  // namespace quiro_denoise
