// The tone that stands in for a cue whose file is missing or not accepted: 100 ms of a sine at
// 44100 Hz, mono, peaking at a fifth of full scale, faded in and out over 200 samples so that it
// starts and ends without a click.
#ifndef RUNNER_CUES_CUE_TONE_H_
#define RUNNER_CUES_CUE_TONE_H_

#include "cue.h"

namespace cue_tone {

// The tone at `hz`: 4410 samples (8820 bytes). Sample i is
// sin(i / 44100 * 2π hz) * min(1, i / 200, (4410 - i) / 200) * 0.2 * 32767, truncated.
ptt_sound::Cue Synthesize(double hz);

}  // namespace cue_tone

#endif  // RUNNER_CUES_CUE_TONE_H_
