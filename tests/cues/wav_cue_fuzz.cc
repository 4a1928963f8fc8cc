// libFuzzer entry: any bytes through the cue decoder. A decoded cue has a channel count the
// stream takes, whole frames only, and samples that are a run of the input's own bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "wav_cue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> file(data, size);
  const std::optional<ptt_sound::Cue> cue = wav_cue::Decode(file);
  if (!cue) return 0;
  const bool fits = cue->channels >= 1 && cue->channels <= wav_cue::kMaxChannels &&
                    cue->pcm.size() % (cue->channels * 2u) == 0;
  const bool from_file =
      std::search(file.begin(), file.end(), cue->pcm.begin(), cue->pcm.end()) != file.end();
  if (!fits || !from_file) abort();
  return 0;
}
