// Flush-to-zero and denormals-are-zero for the span of one denoiser call.
// RNNoise's recurrent state decays through subnormal values in quiet and
// steady stretches, where every operation on them costs a micro-code assist;
// flushed to zero they cost nothing and, on speech, change no output.
#pragma once

#include <xmmintrin.h>

namespace quiro {

inline constexpr unsigned kMxcsrFlushToZero = 1u << 15;
inline constexpr unsigned kMxcsrDenormalsAreZero = 1u << 6;

// Sets both modes for its lifetime on the calling thread, then gives the
// thread its own MXCSR back: libquiro runs on its callers' threads (the
// Dart VM's, native audio threads) and must leave their floating-point mode
// as it found it.
class SubnormalsFlushedToZero {
 public:
  SubnormalsFlushedToZero() : caller_mxcsr_(_mm_getcsr()) {
    _mm_setcsr(caller_mxcsr_ | kMxcsrFlushToZero | kMxcsrDenormalsAreZero);
  }
  ~SubnormalsFlushedToZero() { _mm_setcsr(caller_mxcsr_); }
  SubnormalsFlushedToZero(const SubnormalsFlushedToZero&) = delete;
  SubnormalsFlushedToZero& operator=(const SubnormalsFlushedToZero&) = delete;

 private:
  unsigned caller_mxcsr_;
};

}  // namespace quiro
