// The picture of --plot, read back: its size, and the traces before and
// after the isolator where it removed noise.

#include <cairo.h>
#include <gtest/gtest.h>

#include <memory>

#include "denoise_tool.h"
#include "plot_layout.h"

namespace quiro_denoise_test {
namespace {

namespace layout = quiro_denoise::plot_layout;

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;

Surface ReadPng(const fs::path& path) {
  return Surface(cairo_image_surface_create_from_png(path.c_str()), cairo_surface_destroy);
}

// Pixels of `colour` in `band` between the columns of `from` and `to`
// seconds of a file of `seconds`.
int CountPixels(cairo_surface_t* image, const layout::Band& band, std::uint32_t colour, double from,
                double to, double seconds) {
  const int stride = cairo_image_surface_get_stride(image);
  const unsigned char* data = cairo_image_surface_get_data(image);
  const auto column = [&](double t) {
    return layout::kLeft + static_cast<int>(t / seconds * (layout::kRight - layout::kLeft));
  };
  int count = 0;
  for (int y = band.top; y < band.bottom; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
    for (int x = column(from); x < column(to); ++x) count += (row[x] & 0xffffff) == colour;
  }
  return count;
}

class QuiroDenoisePlotTest : public ::testing::Test {
 protected:
  void SetUp() override { mix_ = MakeSpeechInNoise(dir_.path()); }

  double Seconds() const { return mix_.speech_seconds + 2 * SpeechInNoise::kNoiseOnlySeconds; }

  // The picture of `input` in `mode`, of the stated size; null when there
  // is none.
  Surface Plot(const fs::path& input, const char* mode) {
    const fs::path png = dir_ / "plot.png";
    const ToolRun run = RunTool({input, dir_ / "out.wav", "--mode", mode, "--plot", png});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    Surface image = ReadPng(png);
    if (cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS) {
      ADD_FAILURE() << png << ": " << cairo_status_to_string(cairo_surface_status(image.get()));
      return Surface(nullptr, cairo_surface_destroy);
    }
    EXPECT_EQ(cairo_image_surface_get_width(image.get()), layout::kWidth);
    EXPECT_EQ(cairo_image_surface_get_height(image.get()), layout::kHeight);
    return image;
  }

  ScratchDir dir_;
  SpeechInNoise mix_;
};

// In the noise after the speech the denoiser leaves a much narrower trace
// than the input's; bypass (no denoiser) leaves the input's own. Where the
// voice is, both are wide.
TEST_F(QuiroDenoisePlotTest, TracesDifferWhereTheNoiseWasRemoved) {
  struct Case {
    const char* mode;
    bool removes_noise;
  };
  const Case cases[] = {{"denoise", true}, {"bypass", false}};
  const double noise_from = SpeechInNoise::kNoiseOnlySeconds + mix_.speech_seconds + 0.3;
  const double noise_to = Seconds() - 0.1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const Surface image = Plot(mix_.noisy, c.mode);
    ASSERT_NE(image, nullptr);

    const int noise_before = CountPixels(image.get(), layout::kBefore, layout::kBeforeTrace,
                                         noise_from, noise_to, Seconds());
    const int noise_after = CountPixels(image.get(), layout::kAfter, layout::kAfterTrace,
                                        noise_from, noise_to, Seconds());
    const double speech_from = SpeechInNoise::kNoiseOnlySeconds;
    const double speech_to = speech_from + mix_.speech_seconds;
    const int speech_before = CountPixels(image.get(), layout::kBefore, layout::kBeforeTrace,
                                          speech_from, speech_to, Seconds());
    const int speech_after = CountPixels(image.get(), layout::kAfter, layout::kAfterTrace,
                                         speech_from, speech_to, Seconds());
    std::printf("%s: trace pixels in the noise %d before, %d after; in the speech %d, %d\n", c.mode,
                noise_before, noise_after, speech_before, speech_after);
    if (c.removes_noise) {
      // Each column keeps a pixel of its own however quiet the output is.
      EXPECT_GT(noise_before, 2 * noise_after);
    } else {
      EXPECT_NEAR(noise_after, noise_before, 0.1 * noise_before);
    }
    EXPECT_NEAR(speech_after, speech_before, 0.5 * speech_before);
    // The score of every frame is drawn too.
    EXPECT_GE(
        CountPixels(image.get(), layout::kScore, layout::kScoreTrace, 0.0, Seconds(), Seconds()),
        layout::kRight - layout::kLeft);
  }
}

// Every mode and kind of input gets its picture, with the frames the gates
// closed shaded.
TEST_F(QuiroDenoisePlotTest, EveryModeAndInputGetsItsPicture) {
  const fs::path ogg = dir_ / "noisy-stereo.ogg";
  RunHelper({"sox", mix_.noisy.string(), "-r", "44100", "-c", "2", "-C", "5", ogg.string()});
  const fs::path quiet_start = dir_ / "quiet-start.wav";
  RunHelper({"sox", mix_.clean.string(), quiet_start.string()});
  struct Case {
    const char* name;
    fs::path input;
    const char* mode;
    std::uint32_t shading;  // 0: none expected
  };
  const Case cases[] = {
      {"voice gate, 48 kHz WAV", mix_.noisy, "voice-gate", layout::kAttenuated},
      {"denoise, 44.1 kHz stereo Ogg Vorbis", ogg, "denoise", 0},
      {"bypass, silence before the speech", quiet_start, "bypass", layout::kLevelGated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Surface image = Plot(c.input, c.mode);
    ASSERT_NE(image, nullptr);
    if (c.shading != 0) {
      // Most of the noise before the speech is shaded in the output's band.
      const int shaded = CountPixels(image.get(), layout::kAfter, c.shading, 0.5, 1.4, Seconds());
      EXPECT_GT(shaded, 0.5 * (layout::kAfter.bottom - layout::kAfter.top) * 0.9 / Seconds() *
                            (layout::kRight - layout::kLeft));
    }
  }
}

}  // namespace
}  // namespace quiro_denoise_test
