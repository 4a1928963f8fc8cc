// quiro-bench: Google Benchmark runner that, after the usual table, prints
// every benchmark's time per frame relative to the bare RNNoise call.
//
// With --side-by-side=REFERENCE.so it instead times this build's libquiro.so
// (or the one named by --ours=) against REFERENCE.so in --rounds=N
// interleaved rounds (default 41).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quiro_bench.h"

namespace {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keeps each benchmark's CPU time per iteration in ns: the median when it
  // ran with repetitions, else its single run.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.str();
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (median) has_median_[name] = true;
      if (median || (run.run_type == Run::RT_Iteration && !has_median_[name])) {
        cpu_ns_[name] = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) *
                        benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    const auto baseline = cpu_ns_.find(quiro_bench::kBaselineName);
    if (baseline == cpu_ns_.end() || baseline->second <= 0.0) return;
    std::printf("\nCPU time per frame relative to %s (%.0f ns):\n", quiro_bench::kBaselineName,
                baseline->second);
    for (const auto& [name, ns] : cpu_ns_) {
      std::printf("  %-52s %10.0f ns  %6.3fx\n", name.c_str(), ns, ns / baseline->second);
    }
  }

 private:
  std::map<std::string, double> cpu_ns_;
  std::map<std::string, bool> has_median_;
};

struct SideBySideArguments {
  std::optional<std::string> reference;
  std::string ours = QUIRO_BENCH_OWN_LIBRARY;
  int rounds = 41;
};

// Takes this program's own flags out of argv, leaving Google Benchmark's.
SideBySideArguments TakeSideBySideArguments(int& argc, char** argv) {
  SideBySideArguments arguments;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    const auto value_of = [&](std::string_view flag) -> std::optional<std::string> {
      if (!argument.starts_with(flag)) return std::nullopt;
      return std::string(argument.substr(flag.size()));
    };
    if (auto value = value_of("--side-by-side=")) {
      arguments.reference = *value;
    } else if (auto value = value_of("--ours=")) {
      arguments.ours = *value;
    } else if (auto value = value_of("--rounds=")) {
      arguments.rounds = std::max(1, std::atoi(value->c_str()));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  return arguments;
}

}  // namespace

int main(int argc, char** argv) {
  const SideBySideArguments side_by_side = TakeSideBySideArguments(argc, argv);
  if (side_by_side.reference) {
    return quiro_bench::RunSideBySide(side_by_side.ours, *side_by_side.reference,
                                      side_by_side.rounds);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
