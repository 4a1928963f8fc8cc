#ifndef RUNNER_CUES_PTT_SOUND_INTERNAL_H_
#define RUNNER_CUES_PTT_SOUND_INTERNAL_H_

// Internals of ptt_sound that its tests reach.

#include <chrono>
#include <string>

#include "cue.h"

namespace ptt_sound {

// How long Shutdown waits for the worker, so that it returns within a second
// whatever the server does. A worker on a responsive server stops within a
// chunk or two; one blocked in a server that does not answer, or that holds a
// write back longer than this, is left behind.
inline constexpr std::chrono::milliseconds kStopWait{500};

// Fills `cue` from `directory` + `name`, a WAV file that wav_cue accepts, or
// with the tone of `tone_hz` (cue_tone) when the directory is empty or the
// file is missing, unreadable or not accepted.
void LoadCue(const std::string& directory, const char* name, double tone_hz, Cue& cue);

}  // namespace ptt_sound

#endif  // RUNNER_CUES_PTT_SOUND_INTERNAL_H_
