// Where the picture of --plot draws what, and in which colours; its test
// reads the picture back by these.
#pragma once

#include <cstdint>

namespace quiro_denoise::plot_layout {

inline constexpr int kWidth = 1600;
inline constexpr int kHeight = 900;

// The time axis spans these pixel columns, the file's start to its end.
inline constexpr int kLeft = 100;
inline constexpr int kRight = 1570;

struct Band {
  int top;
  int bottom;
};
// Each band has its label in the 26 pixels above it.
inline constexpr Band kBefore = {132, 340};
inline constexpr Band kAfter = {366, 574};
inline constexpr Band kScore = {602, 810};
inline constexpr int kTimeAxis = 810;

// Colours as 0xRRGGBB.
inline constexpr std::uint32_t kBeforeTrace = 0x6b7080;
inline constexpr std::uint32_t kAfterTrace = 0x1f5fbf;
inline constexpr std::uint32_t kScoreTrace = 0x1e8c46;
inline constexpr std::uint32_t kThreshold = 0xcc3333;
inline constexpr std::uint32_t kLevelGated = 0xdedede;
inline constexpr std::uint32_t kAttenuated = 0xfbdcb8;

// The score band's range in dB.
inline constexpr double kScoreLowestDb = -60.0;
inline constexpr double kScoreHighestDb = 60.0;

}  // namespace quiro_denoise::plot_layout
