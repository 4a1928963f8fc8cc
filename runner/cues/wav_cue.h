// Decodes the cue player's sound files: RIFF/WAVE files of 16-bit PCM samples. The bytes come
// from a file anyone may have replaced, so nothing in them is trusted.
#ifndef RUNNER_CUES_WAV_CUE_H_
#define RUNNER_CUES_WAV_CUE_H_

#include <cstdint>
#include <optional>
#include <span>

#include "cue.h"

namespace wav_cue {

// Channel counts above this do not fit a playback stream; such files are not accepted.
inline constexpr unsigned kMaxChannels = 32;

// The cue that `file` holds when it is an accepted WAV file, nothing otherwise. Accepted: "RIFF"
// and "WAVE" at the start, at least 20 bytes, a "fmt " chunk saying PCM, 16 bits per sample and
// 1 to kMaxChannels channels, and a "data" chunk, in any order; a later chunk of either kind
// replaces an earlier one. The rate is taken as it stands. A data chunk that claims more than
// the file holds keeps the bytes present, cut to whole frames.
std::optional<ptt_sound::Cue> Decode(std::span<const uint8_t> file);

}  // namespace wav_cue

#endif  // RUNNER_CUES_WAV_CUE_H_
