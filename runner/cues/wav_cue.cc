#include "wav_cue.h"

#include <algorithm>
#include <cstring>

namespace wav_cue {
namespace {

constexpr uint64_t kRiffHeaderBytes = 12;
constexpr uint64_t kMinFileBytes = 20;
constexpr uint64_t kChunkHeaderBytes = 8;
constexpr uint64_t kFmtFieldsBytes = 16;
constexpr uint16_t kFormatTagPcm = 1;
constexpr uint16_t kBitsPerSample = 16;
constexpr unsigned kBytesPerSample = kBitsPerSample / 8;

uint16_t ReadLe16(std::span<const uint8_t> bytes, uint64_t offset) {
  return static_cast<uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

uint32_t ReadLe32(std::span<const uint8_t> bytes, uint64_t offset) {
  return static_cast<uint32_t>(ReadLe16(bytes, offset)) |
         static_cast<uint32_t>(ReadLe16(bytes, offset + 2)) << 16;
}

bool HasTag(std::span<const uint8_t> bytes, uint64_t offset, const char (&tag)[5]) {
  return std::memcmp(bytes.data() + offset, tag, 4) == 0;
}

struct WavFormat {
  uint16_t tag = 0;
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint16_t bits = 0;
};

struct WavContents {
  std::optional<WavFormat> format;
  std::optional<std::span<const uint8_t>> data;
};

// Walks the chunks of a RIFF/WAVE file. Sizes come from the file and may
// claim up to 4 GiB, so offsets are 64-bit and every read is checked against
// the bytes actually present.
WavContents WalkChunks(std::span<const uint8_t> file) {
  WavContents contents;
  const uint64_t length = file.size();
  uint64_t header = kRiffHeaderBytes;
  while (header + kChunkHeaderBytes <= length) {
    const uint64_t size = ReadLe32(file, header + 4);
    const uint64_t body = header + kChunkHeaderBytes;
    const uint64_t present = std::min(size, length - body);
    // A "fmt " chunk too short for its fields is passed over like any other
    // chunk rather than read into whatever follows it.
    if (HasTag(file, header, "fmt ") && size >= kFmtFieldsBytes && present >= kFmtFieldsBytes) {
      contents.format = WavFormat{.tag = ReadLe16(file, body),
                                  .channels = ReadLe16(file, body + 2),
                                  .rate = ReadLe32(file, body + 4),
                                  .bits = ReadLe16(file, body + 14)};
    } else if (HasTag(file, header, "data")) {
      contents.data = file.subspan(body, present);
    }
    header = body + size + (size & 1);
  }
  return contents;
}

bool IsAccepted(const WavContents& contents) {
  if (!contents.format || !contents.data) return false;
  const WavFormat& format = *contents.format;
  return format.tag == kFormatTagPcm && format.bits == kBitsPerSample && format.channels != 0 &&
         format.channels <= kMaxChannels;
}

}  // namespace

std::optional<ptt_sound::Cue> Decode(std::span<const uint8_t> file) {
  if (file.size() < kMinFileBytes || !HasTag(file, 0, "RIFF") || !HasTag(file, 8, "WAVE")) {
    return std::nullopt;
  }
  const WavContents contents = WalkChunks(file);
  if (!IsAccepted(contents)) return std::nullopt;
  const WavFormat& format = *contents.format;
  const std::span<const uint8_t> data = *contents.data;
  // The stream takes whole frames only; a torn last frame is dropped here so
  // that it cannot fail the cue's last write.
  const size_t frame_bytes = size_t{format.channels} * kBytesPerSample;
  return ptt_sound::Cue{.pcm = std::vector<uint8_t>(
                            data.begin(), data.begin() + data.size() / frame_bytes * frame_bytes),
                        .rate = format.rate,
                        .channels = static_cast<uint8_t>(format.channels)};
}

}  // namespace wav_cue
