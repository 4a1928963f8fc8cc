#include "file_run.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "failure.h"
#include "plot.h"
#include "resampler.h"
#include "sound_file.h"
#include "status_line.h"

namespace quiro_denoise {
namespace {

constexpr int kIsolatorRate = quiro::kSampleRate;
constexpr std::size_t kFrameSamples = quiro::kFrameSamples;
// Shorter inputs are done before a progress bar would tell anything.
constexpr double kProgressFromSeconds = 5.0;
constexpr std::size_t kChunkSamples = 4096;

// The --scores file: one line per frame.
class ScoresFile {
 public:
  explicit ScoresFile(const std::string& path)
      : pending_(path), file_(std::fopen(pending_.temp_path().c_str(), "w"), std::fclose) {
    if (!file_) throw Failure{path + ": cannot write"};
    std::fputs("frame,time_s,score_db,outcome\n", file_.get());
  }

  void Add(std::int64_t frame, const FrameRecord& record) {
    std::fprintf(file_.get(), "%lld,%.2f,%.3f,%s\n", static_cast<long long>(frame), frame * 0.01,
                 record.score, OutcomeName(record.outcome));
  }

  void Commit() {
    if (std::fclose(file_.release()) != 0) throw Failure{pending_.path() + ": write failed"};
    pending_.Commit();
  }

 private:
  PendingOutput pending_;
  std::unique_ptr<FILE, int (*)(FILE*)> file_;
};

// Where the frames' results go besides the output file.
struct FrameSinks {
  OutputFile* output;
  ScoresFile* scores;  // may be null
  PlotRecorder* plot;  // may be null
};

// The input's samples to the isolator's rate, in frames through the
// isolator, and back to the output's rate.
class FramePipeline {
 public:
  FramePipeline(quiro::IsolatorMode mode, int input_rate, int output_rate, FrameSinks sinks)
      : to_isolator_(input_rate, kIsolatorRate),
        from_isolator_(kIsolatorRate, output_rate),
        input_rate_(input_rate),
        output_rate_(output_rate),
        sinks_(sinks),
        stream_(mode) {}

  void Feed(std::span<const float> input) {
    input_samples_ += static_cast<std::int64_t>(input.size());
    to_isolator_.Process(input, &at_isolator_rate_);
    ProcessWholeFrames();
  }

  // Gives the last samples, the last frame padded with silence, and makes
  // the output as long as the input (at the output's rate).
  void Finish() {
    to_isolator_.Flush(&at_isolator_rate_);
    ProcessWholeFrames();
    if (!at_isolator_rate_.empty()) {
      const std::size_t valid = at_isolator_rate_.size();
      at_isolator_rate_.resize(kFrameSamples, 0.0f);
      ProcessFrame(Frame(at_isolator_rate_.data(), kFrameSamples), valid);
      WriteProcessed(std::span(at_isolator_rate_.data(), valid));
      at_isolator_rate_.clear();
    }
    at_output_rate_.clear();
    from_isolator_.Flush(&at_output_rate_);
    const std::int64_t expected = (input_samples_ * output_rate_ + input_rate_ / 2) / input_rate_;
    // The filters' rounding leaves the total a sample off at most either way.
    at_output_rate_.resize(
        static_cast<std::size_t>(std::max<std::int64_t>(0, expected - sinks_.output->written())),
        0.0f);
    sinks_.output->WriteMono(at_output_rate_);
  }

  Summary& summary() { return stream_.summary(); }

 private:
  void ProcessWholeFrames() {
    std::size_t start = 0;
    for (; start + kFrameSamples <= at_isolator_rate_.size(); start += kFrameSamples) {
      ProcessFrame(Frame(at_isolator_rate_.data() + start, kFrameSamples), kFrameSamples);
    }
    WriteProcessed(std::span(at_isolator_rate_.data(), start));
    at_isolator_rate_.erase(at_isolator_rate_.begin(), at_isolator_rate_.begin() + start);
  }

  // Resamples and writes the frames processed of a chunk together: per call,
  // the resampler and the encoder cost about as much as for a whole frame.
  void WriteProcessed(std::span<const float> processed) {
    at_output_rate_.clear();
    from_isolator_.Process(processed, &at_output_rate_);
    sinks_.output->WriteMono(at_output_rate_);
  }

  // `valid`: the samples of the stream in `frame`, the rest being padding.
  void ProcessFrame(Frame frame, std::size_t valid) {
    if (sinks_.plot != nullptr) before_.assign(frame.begin(), frame.begin() + valid);
    const FrameRecord record = stream_.Process(frame);
    const std::span<const float> after(frame.data(), valid);
    if (sinks_.scores != nullptr) sinks_.scores->Add(frames_++, record);
    if (sinks_.plot != nullptr) sinks_.plot->AddFrame(before_, after, record);
  }

  Resampler to_isolator_;
  Resampler from_isolator_;
  const std::int64_t input_rate_;
  const std::int64_t output_rate_;
  FrameSinks sinks_;
  IsolatedStream stream_;
  std::int64_t input_samples_ = 0;
  std::int64_t frames_ = 0;
  std::vector<float> at_isolator_rate_;
  std::vector<float> at_output_rate_;
  std::vector<float> before_;
};

void ShowProgress(StatusLine& status, std::int64_t done, const SF_INFO& info) {
  const double total_seconds = static_cast<double>(info.frames) / info.samplerate;
  if (total_seconds < kProgressFromSeconds || !status.Due()) return;
  const double seconds = static_cast<double>(done) / info.samplerate;
  char figures[96];
  std::snprintf(figures, sizeof(figures), " %3.0f%%  %.1f of %.1f s",
                100.0 * std::min(1.0, seconds / total_seconds), std::min(seconds, total_seconds),
                total_seconds);
  status.Show(Bar(seconds / total_seconds, 40) + figures);
}

std::string FileName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

}  // namespace

void RunFile(const Options& options) {
  InputFile input(options.input);
  const SF_INFO& info = input.info();
  const OutputLayout layout =
      ChooseOutputLayout(options.output, options.input, info,
                         options.output_rate.value_or(info.samplerate), options.channels);
  OutputFile output(options.output, layout);
  std::optional<ScoresFile> scores;
  if (!options.scores.empty()) scores.emplace(options.scores);
  std::optional<PendingOutput> plot_file;
  std::optional<PlotRecorder> plot;
  if (!options.plot.empty()) {
    plot_file.emplace(options.plot);
    plot.emplace();
  }

  FramePipeline pipeline(options.mode, info.samplerate, layout.rate,
                         {&output, scores ? &*scores : nullptr, plot ? &*plot : nullptr});
  // Mixing and resampling would spread a NaN or an infinity over its
  // neighbours; on a 48 kHz mono input the isolator gets them as they are.
  const bool silence_non_finite = info.channels > 1 || info.samplerate != kIsolatorRate;
  std::vector<float> chunk(kChunkSamples);
  std::int64_t read_so_far = 0;
  {
    StatusLine status;
    while (const std::size_t read = input.ReadMono(chunk, silence_non_finite)) {
      pipeline.Feed(std::span(chunk.data(), read));
      read_so_far += static_cast<std::int64_t>(read);
      ShowProgress(status, read_so_far, info);
    }
    pipeline.Finish();
  }
  Summary& summary = pipeline.summary();
  summary.AddNonFinite(input.non_finite_samples());

  if (plot) {
    std::vector<std::string> title = {FileName(options.input) + "  —  quiro-denoise --mode " +
                                      TextOf(options.mode).name + " (" +
                                      TextOf(options.mode).stages + ")"};
    for (std::string& line : summary.TitleLines()) title.push_back(std::move(line));
    WritePlot(*plot, title, options.mode, *plot_file);
  }
  output.Commit();
  if (scores) scores->Commit();
  if (plot_file) plot_file->Commit();

  std::printf("%s -> %s\n", options.input.c_str(), options.output.c_str());
  std::printf("input: %s\n", Describe(info.format, info.samplerate, info.channels).c_str());
  std::printf("output: %s\n", Describe(layout.format, layout.rate, layout.channels).c_str());
  summary.Print(stdout);
}

}  // namespace quiro_denoise
