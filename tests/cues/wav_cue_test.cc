// The cue decoder over a table of WAV files, well-formed and not: what it accepts, and the exact
// samples, rate and channel count it takes from them.
#include "wav_cue.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/wav_file.h"

namespace {

using corvel_test::FmtBody;
using corvel_test::Pcm16;
using corvel_test::RiffWave;

// One table row: a file's bytes and whether Decode should accept it. The pcm, rate and channels
// fields are compared only for accepted rows, so refused rows leave them at their defaults.
struct WavCase {
  // Shown through SCOPED_TRACE, so a failure names the row it came from.
  const char* name;
  std::string file;
  bool accepted;
  std::vector<uint8_t> pcm = {};
  uint32_t rate = 0;
  uint8_t channels = 0;
};

// Copies the string's bytes so they compare directly against Cue::pcm, which is a byte vector.
std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Cuts bytes_cut bytes off the end. Truncated(good, 3) leaves 5 of the 8 data bytes; the decoder
// keeps the 4 that make whole samples.
std::string Truncated(const std::string& file, size_t bytes_cut) {
  return file.substr(0, file.size() - bytes_cut);
}

// Overwrites the four bytes at offset with tag: offset 0 is the RIFF magic, offset 8 the WAVE form
// type. A four-character tag keeps the file's length unchanged.
std::string Retagged(std::string file, size_t offset, const char* tag) {
  return file.replace(offset, 4, tag);
}

// Built fresh on each call; each row is a self-contained value, so rows can be added or reordered
// without touching the others.
std::vector<WavCase> Cases() {
  // Four 16-bit samples, eight bytes: four mono frames or two stereo ones, so the stereo rows
  // still hold whole frames.
  const std::string pcm8 = Pcm16({1, -2, 3, -4});
  // Arguments are format tag, channels, rate and bits per sample, as the rows below use them: here
  // 16-bit PCM mono at 44100 Hz.
  const std::string mono = FmtBody(1, 1, 44100, 16);
  // The reference file, fmt then data, which the truncated and retagged rows start from.
  const std::string good = RiffWave({{.id = "fmt ", .body = mono}, {.id = "data", .body = pcm8}});
  // Rules the rows pin down: chunks may come in either order and a later chunk replaces an earlier
  // one of the same id; a size past the end of the file takes the bytes present; torn trailing
  // frames are dropped; only format tag 1 with 16 bits and 1 to 32 channels is accepted, whatever
  // the rate, zero included; a walk that cannot reach both chunks is refused.
  return {
      // Layouts that are accepted.
      {.name = "plain mono",
       .file = good,
       .accepted = true,
       .pcm = Bytes(pcm8),
       .rate = 44100,
       .channels = 1},
      {.name = "stereo 48 kHz",
       .file = RiffWave(
           {{.id = "fmt ", .body = FmtBody(1, 2, 48000, 16)}, {.id = "data", .body = pcm8}}),
       .accepted = true,
       .pcm = Bytes(pcm8),
       .rate = 48000,
       .channels = 2},
      {.name = "data before fmt",
       .file = RiffWave({{.id = "data", .body = pcm8}, {.id = "fmt ", .body = mono}}),
       .accepted = true,
       .pcm = Bytes(pcm8),
       .rate = 44100,
       .channels = 1},
      {.name = "later fmt replaces an 8-bit one",
       .file = RiffWave({{.id = "fmt ", .body = FmtBody(1, 1, 8000, 8)},
                         {.id = "data", .body = pcm8},
                         {.id = "fmt ", .body = FmtBody(1, 1, 22050, 16)}}),
       .accepted = true,
       .pcm = Bytes(pcm8),
       .rate = 22050,
       .channels = 1},
      {.name = "later data replaces earlier",
       .file = RiffWave({{.id = "fmt ", .body = mono},
                         {.id = "data", .body = Pcm16({9, 9, 9})},
                         {.id = "data", .body = pcm8}}),
       .accepted = true,
       .pcm = Bytes(pcm8),
       .rate = 44100,
       .channels = 1},
      {.name = "fmt chunk with an extension after its fields",
       .file = RiffWave(
           {{.id = "fmt ", .body = mono + std::string("\2\0ab", 4)}, {.id = "data", .body = pcm8}}),
       .accepted = true,
       .pcm = Bytes(pcm8),
       .rate = 44100,
       .channels = 1},
      {.name = "empty data chunk",
       .file = RiffWave({{.id = "fmt ", .body = mono}, {.id = "data", .body = ""}}),
       .accepted = true,
       .pcm = {},
       .rate = 44100,
       .channels = 1},
      // Accepted as it stands; the stream refuses it and the cue is skipped.
      {.name = "zero rate",
       .file =
           RiffWave({{.id = "fmt ", .body = FmtBody(1, 1, 0, 16)}, {.id = "data", .body = pcm8}}),
       .accepted = true,
       .pcm = Bytes(pcm8),
       .rate = 0,
       .channels = 1},
      {.name = "32 channels",
       .file = RiffWave({{.id = "fmt ", .body = FmtBody(1, 32, 8000, 16)},
                         {.id = "data", .body = std::string(128, '\1')}}),
       .accepted = true,
       .pcm = std::vector<uint8_t>(128, 1),
       .rate = 8000,
       .channels = 32},

      // Odd sizes: the padding byte is skipped, torn frames are dropped.
      {.name = "padding byte after an odd chunk",
       .file = RiffWave({{.id = "fmt ", .body = mono},
                         {.id = "LIST", .body = "abc"},
                         {.id = "data", .body = pcm8}}),
       .accepted = true,
       .pcm = Bytes(pcm8),
       .rate = 44100,
       .channels = 1},
      {.name = "odd data chunk in mono: torn last sample dropped",
       .file = RiffWave({{.id = "fmt ", .body = mono}, {.id = "data", .body = pcm8 + "x"}}),
       .accepted = true,
       .pcm = Bytes(pcm8),
       .rate = 44100,
       .channels = 1},
      {.name = "torn last stereo frame dropped",
       .file = RiffWave({{.id = "fmt ", .body = FmtBody(1, 2, 44100, 16)},
                         {.id = "data", .body = Pcm16({1, 2, 3}) + "x"}}),
       .accepted = true,
       .pcm = Bytes(Pcm16({1, 2})),
       .rate = 44100,
       .channels = 2},

      // Truncated files and sizes that claim more than the file holds.
      {.name = "data chunk longer than the file",
       .file = RiffWave(
           {{.id = "fmt ", .body = mono}, {.id = "data", .body = pcm8, .declared_size = 1000}}),
       .accepted = true,
       .pcm = Bytes(pcm8),
       .rate = 44100,
       .channels = 1},
      {.name = "data chunk claiming 4 GiB",
       .file = RiffWave({{.id = "fmt ", .body = mono},
                         {.id = "data", .body = pcm8, .declared_size = 0xFFFFFFFF}}),
       .accepted = true,
       .pcm = Bytes(pcm8),
       .rate = 44100,
       .channels = 1},
      {.name = "file ends inside data: the bytes present, whole samples only",
       .file = Truncated(good, 3),
       .accepted = true,
       .pcm = Bytes(pcm8.substr(0, 4)),
       .rate = 44100,
       .channels = 1},
      {.name = "file ends inside the chunk header after data",
       .file = RiffWave({{.id = "fmt ", .body = mono}, {.id = "data", .body = pcm8}}) + "LIS",
       .accepted = true,
       .pcm = Bytes(pcm8),
       .rate = 44100,
       .channels = 1},
      {.name = "fmt chunk claiming 4 GiB after data",
       .file = RiffWave({{.id = "data", .body = pcm8},
                         {.id = "fmt ", .body = mono, .declared_size = 0xFFFFFFFF}}),
       .accepted = true,
       .pcm = Bytes(pcm8),
       .rate = 44100,
       .channels = 1},
      {.name = "huge chunk before data ends the walk",
       .file = RiffWave({{.id = "fmt ", .body = mono},
                         {.id = "junk", .body = "", .declared_size = 0xFFFFFFFF},
                         {.id = "data", .body = pcm8}}),
       .accepted = false},
      {.name = "file ends inside fmt",
       .file =
           Truncated(RiffWave({{.id = "data", .body = pcm8}, {.id = "fmt ", .body = mono}}), 10),
       .accepted = false},
      {.name = "fmt chunk shorter than its fields",
       .file = RiffWave({{.id = "fmt ", .body = mono.substr(0, 14)}, {.id = "data", .body = pcm8}}),
       .accepted = false},
      {.name = "19 bytes",
       .file = RiffWave({{.id = "fmt ", .body = ""}, {.id = "data", .body = ""}}).substr(0, 19),
       .accepted = false},
      {.name = "RIFF header alone", .file = good.substr(0, 12), .accepted = false},
      {.name = "empty file", .file = "", .accepted = false},

      // Formats other than 16-bit PCM with 1 to 32 channels.
      {.name = "8-bit",
       .file =
           RiffWave({{.id = "fmt ", .body = FmtBody(1, 1, 8000, 8)}, {.id = "data", .body = pcm8}}),
       .accepted = false},
      {.name = "24-bit",
       .file = RiffWave(
           {{.id = "fmt ", .body = FmtBody(1, 1, 44100, 24)}, {.id = "data", .body = pcm8}}),
       .accepted = false},
      {.name = "float",
       .file = RiffWave(
           {{.id = "fmt ", .body = FmtBody(3, 1, 44100, 32)}, {.id = "data", .body = pcm8}}),
       .accepted = false},
      {.name = "16-bit in an extensible format",
       .file = RiffWave(
           {{.id = "fmt ", .body = FmtBody(0xFFFE, 1, 44100, 16)}, {.id = "data", .body = pcm8}}),
       .accepted = false},
      {.name = "later 8-bit fmt replaces a good one",
       .file = RiffWave({{.id = "fmt ", .body = mono},
                         {.id = "data", .body = pcm8},
                         {.id = "fmt ", .body = FmtBody(1, 1, 8000, 8)}}),
       .accepted = false},
      {.name = "33 channels",
       .file = RiffWave(
           {{.id = "fmt ", .body = FmtBody(1, 33, 8000, 16)}, {.id = "data", .body = pcm8}}),
       .accepted = false},
      {.name = "256 channels (0 in 8 bits)",
       .file = RiffWave(
           {{.id = "fmt ", .body = FmtBody(1, 256, 8000, 16)}, {.id = "data", .body = pcm8}}),
       .accepted = false},
      {.name = "zero channels",
       .file = RiffWave(
           {{.id = "fmt ", .body = FmtBody(1, 0, 44100, 16)}, {.id = "data", .body = pcm8}}),
       .accepted = false},

      // Missing chunks and foreign containers.
      {.name = "no data chunk",
       .file = RiffWave({{.id = "fmt ", .body = mono}}),
       .accepted = false},
      {.name = "no fmt chunk", .file = RiffWave({{.id = "data", .body = pcm8}}), .accepted = false},
      {.name = "not RIFF", .file = Retagged(good, 0, "RIFX"), .accepted = false},
      {.name = "not WAVE", .file = Retagged(good, 8, "AVI "), .accepted = false},
  };
}

// Runs every row of the table; a verdict mismatch stops the whole test at that row, since ASSERT
// returns from the test body, and later rows are then not checked.
TEST(WavCueTest, DecodesAcceptedFilesAndRefusesTheRest) {
  for (const WavCase& wav : Cases()) {
    SCOPED_TRACE(wav.name);
    // Views the string's chars as unsigned bytes; the span uses size(), so embedded zero bytes in
    // the file are part of the input.
    const std::optional<ptt_sound::Cue> cue =
        wav_cue::Decode({reinterpret_cast<const uint8_t*>(wav.file.data()), wav.file.size()});
    ASSERT_EQ(cue.has_value(), wav.accepted);
    // Refused rows carry no expected fields, so nothing more is checked for them.
    if (!cue) continue;
    // Exact bytes: the decoder hands back the input's sample bytes as they stand, dropping only a
    // torn tail.
    EXPECT_EQ(cue->pcm, wav.pcm);
    // The rate is passed through unchecked: the zero-rate row expects 0 here, and the refusal is
    // left to the stream.
    EXPECT_EQ(cue->rate, wav.rate);
    // The expected count is a uint8_t: the 256-channel row, whose count reads as 0 in 8 bits, is
    // refused rather than compared.
    EXPECT_EQ(cue->channels, wav.channels);
  }
}

}  // namespace
