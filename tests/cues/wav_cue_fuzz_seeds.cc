// Writes the seed corpus of the cue decoder's fuzz target (wav_cue_fuzz) into a directory.

#include <cstdio>
#include <string>
#include <vector>

#include "support/wav_file.h"

using corvel_test::FmtBody;
using corvel_test::Pcm16;
using corvel_test::RiffWave;
using corvel_test::Sine;

// Takes exactly one argument, the directory to fill; returns 2 on wrong usage, 1 when a seed
// cannot be written and 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  // Shared data body: 0.004 s at 8000 Hz is 32 mono samples, 64 bytes.
  const std::string pcm = Pcm16(Sine(800, 8000, 1, 0.004, 0.2));
  // Seeds near the decoder's paths: mono and stereo, an odd chunk with data ahead of fmt, a data
  // size claiming more than the file, and float and 8-bit formats.
  const std::vector<std::string> seeds = {
      corvel_test::PcmWav(44100, 1, Sine(800, 44100, 1, 0.002, 0.2)),
      corvel_test::PcmWav(48000, 2, Sine(500, 48000, 2, 0.002, 0.2)),
      RiffWave({{.id = "LIST", .body = "odd"},
                {.id = "data", .body = pcm},
                {.id = "fmt ", .body = FmtBody(1, 1, 8000, 16)}}),
      RiffWave({{.id = "fmt ", .body = FmtBody(1, 1, 8000, 16)},
                {.id = "data", .body = pcm, .declared_size = 0xFFFFFFF0}}),
      RiffWave({{.id = "fmt ", .body = FmtBody(3, 1, 8000, 32)}, {.id = "data", .body = pcm}}),
      RiffWave({{.id = "fmt ", .body = FmtBody(1, 1, 8000, 8)}, {.id = "data", .body = pcm}}),
  };
  // Named seed0.wav onward in table order; the first failed write ends the run, leaving earlier
  // seeds written.
  for (size_t i = 0; i < seeds.size(); ++i) {
    const std::string path = std::string(argv[1]) + "/seed" + std::to_string(i) + ".wav";
    if (!corvel_test::WriteBytes(path, seeds[i])) {
      std::perror(path.c_str());
      return 1;
    }
  }
  return 0;
}
