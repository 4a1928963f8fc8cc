// One cue sound, as the cue player writes it to its stream. Shared by the player and the two
// things that make cues: the WAV decoder (wav_cue) and the tone that stands in for a missing
// file (cue_tone).
#ifndef RUNNER_CUES_CUE_H_
#define RUNNER_CUES_CUE_H_

#include <cstdint>
#include <vector>

namespace ptt_sound {

struct Cue {
  // Signed 16-bit little-endian samples, channels interleaved, exactly as
  // written to the stream; always a whole number of frames.
  std::vector<uint8_t> pcm;
  uint32_t rate = 44100;
  uint8_t channels = 1;
};

}  // namespace ptt_sound

#endif  // RUNNER_CUES_CUE_H_
