/*
 * Draws the --plot picture with cairo from data gathered frame by frame. Each frame's input and
 * output samples go into an Envelope, which keeps per-block minima and maxima in bounded memory,
 * and its FrameRecord is kept whole. WritePlot then paints, in order, the background, title,
 * legend, time grid, closed-frame shading, both waveforms on one shared scale and the voice-score
 * trace, so each layer covers the ones before it. Waveforms, shading and scores are spread over
 * the same kColumns pixel columns, so the three bands line up in time.
 */
#include "plot.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "failure.h"
#include "plot_layout.h"

namespace quiro_denoise {

void Envelope::Add(std::span<const float> samples) {
  for (float sample : samples) {
    // A sample that is not a finite number has no place on the scale.
    if (std::isfinite(sample)) {
      open_min_ = open_count_ == 0 ? sample : std::min(open_min_, sample);
      open_max_ = open_count_ == 0 ? sample : std::max(open_max_, sample);
    } else if (open_count_ == 0) {
      open_min_ = open_max_ = 0.0f;
    }
    ++samples_;
    // Every sample, finite or not, counts toward its block and toward samples_, so block
    // boundaries stay at fixed sample positions.
    if (++open_count_ == block_samples_) CloseBlock();
  }
}

void Envelope::CloseBlock() {
  blocks_.emplace_back(open_min_, open_max_);
  open_count_ = 0;
  // Merging only right after a close, while the open block is empty, means no pending samples
  // straddle the change of block size.
  if (blocks_.size() == kMaxBlocks) MergeNeighbours();
}

// With 16384 blocks of 16 samples, blocks 2i and 2i+1 fold into block i, leaving 8192 blocks of
// 32. Block i still starts at sample i × block_samples_, and writing index i reads only indexes at
// or after i, so nothing is read after being overwritten.
void Envelope::MergeNeighbours() {
  for (std::size_t i = 0; i < blocks_.size() / 2; ++i) {
    blocks_[i] = {std::min(blocks_[2 * i].first, blocks_[2 * i + 1].first),
                  std::max(blocks_[2 * i].second, blocks_[2 * i + 1].second)};
  }
  blocks_.resize(blocks_.size() / 2);
  block_samples_ *= 2;
}

// Widens over whole blocks, so the result may take in neighbouring samples: with 16-sample blocks,
// [20, 40) reads blocks 1 and 2, samples 16 to 47.
std::pair<float, float> Envelope::Range(std::size_t begin, std::size_t end) const {
  end = std::min(end, samples_);
  if (begin >= end) return {0.0f, 0.0f};
  const std::size_t first = begin / block_samples_;
  const std::size_t last = (end - 1) / block_samples_;
  std::pair<float, float> range = {INFINITY, -INFINITY};
  const auto include = [&range](std::pair<float, float> block) {
    range = {std::min(range.first, block.first), std::max(range.second, block.second)};
  };
  for (std::size_t i = first; i <= last && i < blocks_.size(); ++i) include(blocks_[i]);
  // Samples past the closed blocks are in the open block, which starts where the closed ones end.
  if (last >= blocks_.size() && open_count_ > 0) include({open_min_, open_max_});
  return range;
}

float Envelope::Peak() const {
  const auto [low, high] = Range(0, samples_);
  return std::max(std::fabs(low), std::fabs(high));
}

void PlotRecorder::AddFrame(std::span<const float> before, std::span<const float> after,
                            const FrameRecord& record) {
  before_.Add(before);
  after_.Add(after);
  frames_.push_back(record);
}

namespace {

namespace layout = plot_layout;

constexpr const char* kFont = "DejaVu Sans";
constexpr int kColumns = layout::kRight - layout::kLeft;

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
using Context = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;

// Splits 0xRRGGBB into cairo's 0 to 1 components: 0x1f5fbf gives red 31/255, green 95/255, blue
// 191/255.
void SetColour(cairo_t* cr, std::uint32_t rgb) {
  cairo_set_source_rgb(cr, ((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0,
                       (rgb & 0xff) / 255.0);
}

void Text(cairo_t* cr, double x, double y, const std::string& text, double size,
          bool bold = false) {
  cairo_select_font_face(cr, kFont, CAIRO_FONT_SLANT_NORMAL,
                         bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
  cairo_move_to(cr, x, y);
  cairo_show_text(cr, text.c_str());
}

// Right-aligned at `x`.
void TextBefore(cairo_t* cr, double x, double y, const std::string& text, double size) {
  cairo_select_font_face(cr, kFont, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
  cairo_text_extents_t extents;
  cairo_text_extents(cr, text.c_str(), &extents);
  // x_advance is how far the text moves the pen, so starting that far left of x ends the text at
  // x.
  Text(cr, x - extents.x_advance, y, text, size);
}

// A filled rectangle on whole pixels, at least one pixel high, so that
// traces keep their exact colour.
void Bar(cairo_t* cr, int x, double top, double bottom) {
  // Adds to the path only; the caller fills all bars at once. Top 10.3 and bottom 10.6 give row 10
  // alone, one pixel high.
  const double y0 = std::floor(std::min(top, bottom));
  const double y1 = std::max(y0 + 1.0, std::ceil(std::max(top, bottom)));
  cairo_rectangle(cr, x, y0, 1, y1 - y0);
}

double ColumnX(double fraction) { return layout::kLeft + fraction * kColumns; }

void DrawBandFrame(cairo_t* cr, const layout::Band& band) {
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  SetColour(cr, 0x999999);
  cairo_set_line_width(cr, 1.0);
  // With antialiasing off, the half-pixel offsets put the one-pixel line just outside the band:
  // columns kLeft − 1 and kRight, rows band.top − 1 and band.bottom.
  cairo_rectangle(cr, layout::kLeft - 0.5, band.top - 0.5, kColumns + 1,
                  band.bottom - band.top + 1);
  cairo_stroke(cr);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);
}

// Shades the frames the gates closed, in `band`.
void ShadeClosedFrames(cairo_t* cr, const std::vector<FrameRecord>& frames,
                       const layout::Band& band) {
  // Needs at least one frame, which WritePlot ensures. With 147 frames each spans 10 pixels, and a
  // run of frames 3 to 5 becomes one rectangle at x 130, 30 wide.
  const double frame_width = static_cast<double>(kColumns) / frames.size();
  for (const auto& [outcome, colour] :
       {std::pair{quiro::FrameOutcome::LevelGated, layout::kLevelGated},
        std::pair{quiro::FrameOutcome::Attenuated, layout::kAttenuated}}) {
    SetColour(cr, colour);
    for (std::size_t start = 0; start < frames.size();) {
      if (frames[start].outcome != outcome) {
        ++start;
        continue;
      }
      std::size_t end = start;
      while (end < frames.size() && frames[end].outcome == outcome) ++end;
      cairo_rectangle(cr, layout::kLeft + start * frame_width, band.top,
                      (end - start) * frame_width, band.bottom - band.top);
      start = end;
    }
    cairo_fill(cr);
  }
}

std::string Amplitude(float value) {
  char text[64];
  // Two significant digits: 0.8734 gives "0.87", 0.00012 stays "0.00012".
  std::snprintf(text, sizeof(text), "%.2g", value);
  return text;
}

void DrawWaveform(cairo_t* cr, const Envelope& envelope, float peak, const layout::Band& band,
                  std::uint32_t colour, const std::string& label) {
  const double middle = (band.top + band.bottom) / 2.0;
  const double half = (band.bottom - band.top) / 2.0 - 2.0;
  // For kBefore, middle is 236 and half 102, so peak maps to row 134 and −peak to 338; the clamp
  // keeps anything larger within top to bottom − 1, inside the frame.
  const auto y = [&](float value) {
    return std::clamp(middle - value / peak * half, double(band.top), double(band.bottom - 1));
  };
  SetColour(cr, 0xcccccc);
  cairo_rectangle(cr, layout::kLeft, std::round(middle), kColumns, 1);
  cairo_fill(cr);

  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  SetColour(cr, colour);
  // With 480000 samples each column covers about 326.5: column 0 reads [0, 326), column 1 [326,
  // 653). With fewer samples than columns the max keeps one sample per column, so 735 samples give
  // each sample two columns.
  const double samples_per_column = static_cast<double>(envelope.samples()) / kColumns;
  for (int column = 0; column < kColumns; ++column) {
    const auto begin = static_cast<std::size_t>(column * samples_per_column);
    const auto end =
        std::max(begin + 1, static_cast<std::size_t>((column + 1) * samples_per_column));
    const auto [low, high] = envelope.Range(begin, end);
    Bar(cr, layout::kLeft + column, y(high), y(low));
  }
  cairo_fill(cr);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);

  SetColour(cr, 0x333333);
  TextBefore(cr, layout::kLeft - 8, band.top + 12, "+" + Amplitude(peak), 12);
  TextBefore(cr, layout::kLeft - 8, middle + 4, "0", 12);
  TextBefore(cr, layout::kLeft - 8, band.bottom - 2, "−" + Amplitude(peak), 12);
  Text(cr, layout::kLeft, band.top - 8, label, 14, true);
  DrawBandFrame(cr, band);
}

double ScoreY(double db) {
  // Maps −60 to +60 dB linearly from the band's bottom to its top: 15 dB gives fraction 0.625 and
  // y 810 − 0.625 × 208 = 680; values beyond the range stay on the band's edge.
  const double fraction =
      (db - layout::kScoreLowestDb) / (layout::kScoreHighestDb - layout::kScoreLowestDb);
  return layout::kScore.bottom -
         std::clamp(fraction, 0.0, 1.0) * (layout::kScore.bottom - layout::kScore.top);
}

void DrawScores(cairo_t* cr, const std::vector<FrameRecord>& frames, quiro::IsolatorMode mode) {
  SetColour(cr, 0x333333);
  for (int db = -60; db <= 60; db += 30) {
    SetColour(cr, 0xe0e0e0);
    cairo_rectangle(cr, layout::kLeft, std::round(ScoreY(db)), kColumns, 1);
    cairo_fill(cr);
    SetColour(cr, 0x333333);
    TextBefore(cr, layout::kLeft - 8, ScoreY(db) + 4, (db > 0 ? "+" : "") + std::to_string(db), 12);
  }

  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  SetColour(cr, layout::kScoreTrace);
  const double frames_per_column = static_cast<double>(frames.size()) / kColumns;
  // Seeded with the first frame's score, so column 0 does not reach toward a value no frame has.
  float previous = frames.front().score;
  for (int column = 0; column < kColumns; ++column) {
    const auto begin = static_cast<std::size_t>(column * frames_per_column);
    const auto end =
        std::max(begin + 1, static_cast<std::size_t>((column + 1) * frames_per_column));
    // From the last score of the column before, so that the trace is one line.
    float low = previous, high = previous;
    for (std::size_t i = begin; i < std::min(end, frames.size()); ++i) {
      low = std::min(low, frames[i].score);
      high = std::max(high, frames[i].score);
    }
    previous = frames[std::min(end, frames.size()) - 1].score;
    Bar(cr, layout::kLeft + column, ScoreY(high), ScoreY(low));
  }
  cairo_fill(cr);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_DEFAULT);

  SetColour(cr, layout::kThreshold);
  const double dashes[] = {8.0, 5.0};
  cairo_set_dash(cr, dashes, 2, 0.0);
  cairo_set_line_width(cr, 1.5);
  cairo_move_to(cr, layout::kLeft, ScoreY(kVoiceGateThresholdDb));
  cairo_line_to(cr, layout::kRight, ScoreY(kVoiceGateThresholdDb));
  cairo_stroke(cr);
  // The dash pattern stays in the context; clearing it keeps the band frame stroked next solid.
  cairo_set_dash(cr, nullptr, 0, 0.0);
  TextBefore(cr, layout::kRight - 6, ScoreY(kVoiceGateThresholdDb) - 6,
             mode == quiro::IsolatorMode::VoiceGate
                 ? "voice gate threshold: 15 dB"
                 : "voice gate threshold: 15 dB (the voice gate works in --mode voice-gate only)",
             12);

  SetColour(cr, 0x333333);
  Text(cr, layout::kLeft, layout::kScore.top - 8,
       "Voice score in dB: how sure the denoiser is that a frame holds a voice (0: as likely as "
       "not; higher: a voice)",
       14, true);
  DrawBandFrame(cr, layout::kScore);
}

// A step between time labels that gives at most about 12 of them.
double TickStep(double seconds) {
  for (double step : {0.1, 0.2, 0.5, 1.0, 2.0, 5.0, 10.0, 15.0, 30.0, 60.0, 120.0, 300.0, 600.0,
                      900.0, 1800.0, 3600.0}) {
    if (seconds / step <= 12.0) return step;
  }
  return 7200.0;
}

void DrawTimeAxis(cairo_t* cr, double seconds) {
  const double step = TickStep(seconds);
  // The tolerance keeps a tick that falls on the end even when tick × step comes out a hair above
  // seconds in floating point.
  for (int tick = 0; tick * step <= seconds + 1e-9; ++tick) {
    const double x = std::round(ColumnX(tick * step / seconds));
    SetColour(cr, 0xeeeeee);
    // Light grid lines across all three bands, painted before the shading and traces that cover
    // them.
    for (const layout::Band& band : {layout::kBefore, layout::kAfter, layout::kScore}) {
      cairo_rectangle(cr, x, band.top, 1, band.bottom - band.top);
    }
    cairo_fill(cr);
    SetColour(cr, 0x333333);
    cairo_rectangle(cr, x, layout::kTimeAxis, 1, 6);
    cairo_fill(cr);
    char label[32];
    std::snprintf(label, sizeof(label), "%g", tick * step);
    cairo_text_extents_t extents;
    cairo_set_font_size(cr, 12);
    cairo_text_extents(cr, label, &extents);
    Text(cr, x - extents.x_advance / 2, layout::kTimeAxis + 20, label, 12);
  }
  Text(cr, (layout::kLeft + layout::kRight) / 2.0 - 30, layout::kTimeAxis + 44, "time (s)", 13);
}

void DrawLegend(cairo_t* cr, double y) {
  double x = layout::kLeft;
  const auto swatch = [&](std::uint32_t colour, bool line, const std::string& text) {
    SetColour(cr, colour);
    if (line) {
      cairo_rectangle(cr, x, y - 5, 22, 3);
    } else {
      cairo_rectangle(cr, x, y - 11, 22, 14);
    }
    cairo_fill(cr);
    SetColour(cr, 0x333333);
    Text(cr, x + 30, y, text, 13);
    cairo_text_extents_t extents;
    cairo_text_extents(cr, text.c_str(), &extents);
    // The next swatch starts 28 px after this text, which itself starts 30 px after the swatch's
    // left edge.
    x += 30 + extents.x_advance + 28;
  };
  swatch(layout::kLevelGated, false, "level gate closed: frame silenced (too quiet)");
  swatch(layout::kAttenuated, false, "voice gate closed: frame lowered by 30 dB (no voice)");
  swatch(layout::kBeforeTrace, true, "input");
  swatch(layout::kAfterTrace, true, "output");
  swatch(layout::kScoreTrace, true, "voice score");
}

void Draw(cairo_t* cr, const PlotRecorder& recorder, const std::vector<std::string>& title,
          quiro::IsolatorMode mode) {
  SetColour(cr, 0xffffff);
  cairo_paint(cr);

  SetColour(cr, 0x111111);
  for (std::size_t line = 0; line < title.size(); ++line) {
    Text(cr, layout::kLeft, 32 + line * 22.0, title[line], line == 0 ? 20 : 14, line == 0);
  }
  DrawLegend(cr, 100);

  const std::vector<FrameRecord>& frames = recorder.frames();
  // Each frame counts as 0.01 s here, so 300 frames give a 3 s axis.
  const double seconds = frames.size() * 0.01;
  DrawTimeAxis(cr, seconds);
  ShadeClosedFrames(cr, frames, layout::kAfter);
  ShadeClosedFrames(cr, frames, layout::kScore);
  // One scale for both, so that what the isolator removed shows as a
  // narrower trace.
  const float peak = std::max({recorder.before().Peak(), recorder.after().Peak(), 1e-4f});
  DrawWaveform(cr, recorder.before(), peak, layout::kBefore, layout::kBeforeTrace,
               "Before: the input, mixed to one channel, at 48 kHz (full scale = 1)");
  DrawWaveform(cr, recorder.after(), peak, layout::kAfter, layout::kAfterTrace,
               "After: what the isolator made of it");
  DrawScores(cr, frames, mode);
}

}  // namespace

void WritePlot(const PlotRecorder& recorder, const std::vector<std::string>& title,
               quiro::IsolatorMode mode, const PendingOutput& output) {
  // Cairo and fontconfig keep the fonts and the font configuration they
  // loaded for the life of the process; one picture needs them once, so they
  // go with it (after the surface and context below), which also leaves leak
  // checkers nothing to report.
  struct FontCachesReleased {
    ~FontCachesReleased() {
      cairo_debug_reset_static_data();
      FcFini();
    }
  } const font_caches_released;
  const std::string& path = output.path();
  const Surface surface(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, layout::kWidth, layout::kHeight),
      cairo_surface_destroy);
  const Context cr(cairo_create(surface.get()), cairo_destroy);
  // Draw reads frames.front() and divides by the frame count, so with no frames the surface is
  // written as created, unpainted.
  if (!recorder.frames().empty()) Draw(cr.get(), recorder, title, mode);
  // cairo keeps a context's first error and ignores the drawing calls after it, so this one check
  // covers everything Draw did.
  if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) {
    throw Failure{path + ": cannot draw: " + cairo_status_to_string(cairo_status(cr.get()))};
  }
  const cairo_status_t written =
      cairo_surface_write_to_png(surface.get(), output.temp_path().c_str());
  if (written != CAIRO_STATUS_SUCCESS) {
    throw Failure{path + ": cannot write: " + cairo_status_to_string(written)};
  }
}

}  // namespace quiro_denoise
