/*
 * Turns the command line into Options and checks that the options given fit the kind of run
 * chosen. Every problem throws Failure with a one-line message. Options may come in any order, and
 * a repeated option overwrites the earlier value. Mode names are matched against the kModes table,
 * which also supplies the text for printing a mode.
 */
#include "options.h"

#include <charconv>
#include <string_view>

#include "failure.h"

namespace quiro_denoise {

const char kUsage[] =
    R"(usage: quiro-denoise IN OUT [--mode MODE] [--scores FILE.csv] [--plot FILE.png]
                     [--output-rate HZ] [--channels N]
       quiro-denoise --live [--source NAME] [--sink NAME] [--mode MODE] [--verbose]

Runs a recording, or the microphone, through libquiro's voice isolator.

IN is any file libsndfile reads (WAV, FLAC, Ogg Vorbis, Opus, MP3, ...) at 8000
to 192000 Hz with any number of channels. Its channels are mixed down to one,
resampled to 48000 Hz for the isolator and back to the input's rate. OUT gets
that one processed channel: the input's separate channels are not kept.
OUT's format follows its extension (.wav, .flac, .ogg, .opus, .mp3, .aiff, .au,
.caf, .w64, .rf64); with the input's extension it keeps the input's format and
sample type.

  --mode MODE       denoise (default): level gate and denoiser;
                    voice-gate: also attenuates frames without a voice by 30 dB;
                    bypass: the level gate only
  --scores FILE     the voice score and the gates' decision of every 10 ms frame, as CSV
  --plot FILE.png   a picture of the waveform before and after, the voice score
                    and the frames the gates closed
  --output-rate HZ  write OUT at this rate (8000 to 192000) instead of the input's
  --channels N      write the processed channel N times (default 1)

  --live            from the capture source to the playback sink, in 10 ms frames,
                    until Ctrl-C; a meter shows the voice score, the voice gate and
                    the level
  --source NAME     the capture source (default: the sound server's)
  --sink NAME       the playback sink (default: the sound server's)
  --verbose         print the streams' buffer sizes

Prints a summary on standard output. Any problem is one line on standard error
and exit status 2; no output file is left behind then.
)";

// A linear search. A mode missing from kModes gets the first entry rather than a failure.
const ModeText& TextOf(quiro::IsolatorMode mode) {
  for (const ModeText& text : kModes) {
    if (text.mode == mode) return text;
  }
  return kModes[0];
}

namespace {

// An exact, case-sensitive match on the name; anything else gives nullopt, and SetValue then
// throws.
std::optional<quiro::IsolatorMode> ParseMode(std::string_view name) {
  for (const ModeText& text : kModes) {
    if (name == text.name) return text.mode;
  }
  return std::nullopt;
}

// from_chars must consume the whole text and the value must lie within [lowest, highest]. So "48k"
// fails at the 'k', an empty value fails, a leading '+' is not accepted, and an out-of-range
// number fails through its error. "--channels 0" gives "--channels takes 1 to 64, not '0'".
int ParseWhole(std::string_view option, std::string_view text, int lowest, int highest,
               std::string_view unit) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < lowest ||
      value > highest) {
    throw Failure{std::string(option) + " takes " + std::to_string(lowest) + " to " +
                  std::to_string(highest) + std::string(unit) + ", not '" + std::string(text) +
                  "'"};
  }
  return value;
}

// Must list exactly the options that SetValue handles: any other option reaching SetValue falls
// into its last branch and sets the sink.
bool TakesValue(std::string_view option) {
  return option == "--mode" || option == "--scores" || option == "--plot" ||
         option == "--output-rate" || option == "--channels" || option == "--source" ||
         option == "--sink";
}

// Only TakesValue decides what gets here; the last branch is taken to be "--sink".
void SetValue(std::string_view option, const std::string& value, Options* options) {
  if (option == "--mode") {
    const auto mode = ParseMode(value);
    if (!mode) throw Failure{"unknown mode '" + value + "' (denoise, voice-gate or bypass)"};
    options->mode = *mode;
  } else if (option == "--scores") {
    options->scores = value;
  } else if (option == "--plot") {
    options->plot = value;
  } else if (option == "--output-rate") {
    options->output_rate = ParseWhole(option, value, kLowestRate, kHighestRate, " Hz");
  } else if (option == "--channels") {
    options->channels = ParseWhole(option, value, 1, 64, "");
  } else if (option == "--source") {
    options->source = value;
  } else {
    options->sink = value;
  }
}

// Options that belong to one kind of run only.
void CheckCombination(const Options& options, int positional) {
  // In a live run the first positional was stored as the input, so that name goes into the
  // message. "--channels 1" passes because only a value other than the default is refused.
  if (options.live) {
    if (positional > 0) throw Failure{"unexpected argument " + options.input + " with --live"};
    const auto refuse = [](bool given, const char* option) {
      if (given) throw Failure{std::string(option) + " is for files, not --live"};
    };
    refuse(!options.scores.empty(), "--scores");
    refuse(!options.plot.empty(), "--plot");
    refuse(options.output_rate.has_value(), "--output-rate");
    refuse(options.channels != 1, "--channels");
    return;
  }
  if (!options.source.empty()) throw Failure{"--source needs --live"};
  if (!options.sink.empty()) throw Failure{"--sink needs --live"};
  if (options.verbose) throw Failure{"--verbose needs --live"};
  if (positional == 0) throw Failure{"missing input file (IN.wav)"};
  if (positional == 1) throw Failure{"missing output file (OUT.wav)"};
}

}  // namespace

// The word after a value-taking option is taken whatever it is, so "--scores --plot" sets scores
// to "--plot". Arguments with a single dash, other than "-h", count as positionals.
Options ParseArguments(int argc, char** argv) {
  Options options;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Returns at once, skipping later arguments and CheckCombination; only problems before it have
    // already thrown.
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      return options;
    } else if (arg == "--live") {
      options.live = true;
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else if (TakesValue(arg)) {
      if (i + 1 >= argc) throw Failure{"missing value after " + std::string(arg)};
      SetValue(arg, argv[++i], &options);
    } else if (arg.starts_with("--")) {
      throw Failure{"unknown option " + std::string(arg)};
    } else if (positional == 0) {
      options.input = arg;
      ++positional;
    } else if (positional == 1) {
      options.output = arg;
      ++positional;
    } else {
      throw Failure{"unexpected argument " + std::string(arg)};
    }
  }
  CheckCombination(options, positional);
  return options;
}

}  // namespace quiro_denoise
