// The program's own functions over the Dart bridge: ids 1 to 5, their request
// decoders (run on the dispatching thread) and their operations (run on a
// worker), over Isolators shared with Dart through the handle table.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>

#include "dispatch.h"
#include "fatal.h"
#include "isolator.h"
#include "serial_queue.h"

namespace quiro::bridge {

inline constexpr std::int32_t kContentHash = 1257734925;

// The decoder of `function_id`; an id outside 1 to 5 stops the process.
Decoder DecoderFor(std::int32_t function_id);

// 16-bit input sample on the unit scale. The divisor is 32767, so -32768
// lands slightly below -1.0.
inline float FromPcm16(std::int16_t sample) { return sample / 32767.0f; }

// 16-bit output sample: clamped, scaled by 32767 and truncated, so -1.0 gives
// -32767 like +1.0 gives 32767. NaN is tested first: casting it is undefined.
inline std::int16_t ToPcm16(float sample) {
  if (std::isnan(sample)) return 0;
  return static_cast<std::int16_t>(std::clamp(sample, -1.0f, 1.0f) * 32767.0f);
}

// The object a Dart-side IsolatorHandle stands for.
struct SharedIsolator {
  SharedIsolator()
      : isolator(IsolatorMode::VoiceGate),
        frames(std::allocate_shared<SerialQueue>(CheckedAllocator<SerialQueue>(), Pool())) {}

  // Lets one frame at a time through to `isolator`.
  std::mutex mutex;
  // Set when an operation ends abnormally while holding `mutex`; never
  // cleared. Every abnormal end stops the process first, so a running
  // process never finds it set, but the check and its error text belong to
  // the interface.
  bool poisoned = false;
  Isolator isolator;
  // The frames of this stream go through here, so the Isolator sees them in
  // the order they were dispatched. Its own object: a worker may still be
  // finishing with it after the last reference to this one has gone.
  std::shared_ptr<SerialQueue> frames;
};

}  // namespace quiro::bridge
