// Two builds of libquiro in one process, each loaded with dlopen and driven
// through its native interface, timed in interleaved rounds on the same
// speech-in-noise frames, so that the machine's load falls on both alike.
// Also compares what the two builds make of those frames, and what an
// isolator costs each of them to create and to keep.

#include <dlfcn.h>
#include <time.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "quiro.h"
#include "quiro_bench.h"

namespace quiro_bench {
namespace {

// One build of the library, reached through the three calls a native caller
// makes. RTLD_LOCAL keeps the two builds' symbols apart.
class QuiroLibrary {
 public:
  explicit QuiroLibrary(const std::string& path) : path_(path) {
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) Die(dlerror());
    create_ = Lookup<decltype(create_)>("quiro_isolator_create");
    destroy_ = Lookup<decltype(destroy_)>("quiro_isolator_destroy");
    process_ = Lookup<decltype(process_)>("quiro_isolator_process_frame_f32");
  }
  ~QuiroLibrary() { dlclose(handle_); }
  QuiroLibrary(const QuiroLibrary&) = delete;
  QuiroLibrary& operator=(const QuiroLibrary&) = delete;

  const std::string& path() const { return path_; }
  QuiroIsolator* Create() const { return create_(QUIRO_MODE_VOICE_GATE); }
  void Destroy(QuiroIsolator* isolator) const { destroy_(isolator); }
  void Process(QuiroIsolator* isolator, Frame& frame) const {
    if (process_(isolator, frame.data(), frame.size()) != QUIRO_OK) Die("a frame was refused");
  }

 private:
  template <typename Function>
  Function Lookup(const char* name) {
    void* symbol = dlsym(handle_, name);
    if (symbol == nullptr) Die(name);
    return reinterpret_cast<Function>(symbol);
  }
  [[noreturn]] void Die(const char* what) const {
    std::fprintf(stderr, "quiro-bench: %s: %s\n", path_.c_str(), what);
    std::exit(1);
  }

  std::string path_;
  void* handle_ = nullptr;
  QuiroIsolator* (*create_)(int32_t) = nullptr;
  void (*destroy_)(QuiroIsolator*) = nullptr;
  int32_t (*process_)(QuiroIsolator*, float*, size_t) = nullptr;
};

// CPU time of this thread: time the scheduler gives to other processes on a
// loaded machine is not counted.
double ThreadCpuNs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}

// CPU time per frame of one VoiceGate stream over every frame, from a fresh
// isolator, so each round does the same work. Timed as a whole: reading a
// thread's CPU clock is a system call, too slow to wrap every frame in.
double NsPerFrame(const QuiroLibrary& library, const std::vector<Frame>& frames) {
  std::vector<Frame> work = frames;
  QuiroIsolator* isolator = library.Create();
  const double start = ThreadCpuNs();
  for (Frame& frame : work) library.Process(isolator, frame);
  const double total = ThreadCpuNs() - start;
  library.Destroy(isolator);
  return total / static_cast<double>(frames.size());
}

// The processed frames of one VoiceGate stream.
std::vector<Frame> Processed(const QuiroLibrary& library, const std::vector<Frame>& frames) {
  QuiroIsolator* isolator = library.Create();
  std::vector<Frame> out = frames;
  for (Frame& frame : out) library.Process(isolator, frame);
  library.Destroy(isolator);
  return out;
}

// The native interface returns no score, so the builds are compared on
// their output samples, which the voice gate scales by the same voice
// probabilities the scores come from: a moved probability shows as a gain.
void CompareOutputs(const QuiroLibrary& ours, const QuiroLibrary& reference,
                    const std::vector<Frame>& frames) {
  const std::vector<Frame> a = Processed(ours, frames);
  const std::vector<Frame> b = Processed(reference, frames);
  std::size_t frames_differing = 0;
  float largest_difference = 0.0f;
  for (std::size_t n = 0; n < frames.size(); ++n) {
    bool differs = false;
    for (std::size_t i = 0; i < a[n].size(); ++i) {
      const std::uint32_t x = std::bit_cast<std::uint32_t>(a[n][i]);
      const std::uint32_t y = std::bit_cast<std::uint32_t>(b[n][i]);
      if (x == y) continue;
      differs = true;
      largest_difference = std::max(largest_difference, std::fabs(a[n][i] - b[n][i]));
    }
    frames_differing += differs ? 1 : 0;
  }
  if (frames_differing == 0) {
    std::printf("output: bit-identical on all %zu frames\n", frames.size());
  } else {
    std::printf("output: %zu of %zu frames differ, largest sample difference %g\n",
                frames_differing, frames.size(), largest_difference);
  }
}

// Memory of the process, in KiB: resident (shared pages counted in every
// mapping of them), proportional (shared pages divided among their
// mappings) and private.
struct Memory {
  double rss_kib = 0.0;
  double pss_kib = 0.0;
  double private_kib = 0.0;
};

Memory ProcessMemory() {
  std::ifstream rollup("/proc/self/smaps_rollup");
  Memory memory;
  std::string line;
  while (std::getline(rollup, line)) {
    std::istringstream fields(line);
    std::string key;
    double kib = 0.0;
    fields >> key >> kib;
    if (key == "Rss:") memory.rss_kib = kib;
    if (key == "Pss:") memory.pss_kib = kib;
    if (key == "Private_Clean:" || key == "Private_Dirty:") memory.private_kib += kib;
  }
  return memory;
}

// Memory of isolators that each processed one voiced frame, per isolator.
Memory MemoryPerIsolator(const QuiroLibrary& library, const Frame& voiced) {
  constexpr int kIsolators = 64;
  std::vector<QuiroIsolator*> isolators;
  const Memory before = ProcessMemory();
  for (int i = 0; i < kIsolators; ++i) {
    isolators.push_back(library.Create());
    Frame frame = voiced;
    library.Process(isolators.back(), frame);
  }
  const Memory after = ProcessMemory();
  for (QuiroIsolator* isolator : isolators) library.Destroy(isolator);
  return {(after.rss_kib - before.rss_kib) / kIsolators,
          (after.pss_kib - before.pss_kib) / kIsolators,
          (after.private_kib - before.private_kib) / kIsolators};
}

// CPU time of one create + destroy pair.
double CreateDestroyNs(const QuiroLibrary& library) {
  const double start = ThreadCpuNs();
  library.Destroy(library.Create());
  return ThreadCpuNs() - start;
}

}  // namespace

int RunSideBySide(const std::string& ours_path, const std::string& reference_path, int rounds) {
  const QuiroLibrary ours(ours_path);
  const QuiroLibrary reference(reference_path);
  const std::vector<Frame>& frames = SpeechInNoise();
  std::printf("ours:      %s\nreference: %s\n", ours.path().c_str(), reference.path().c_str());
  CompareOutputs(ours, reference, frames);

  // Warm both up, then alternate which one goes first in each round.
  NsPerFrame(ours, frames);
  NsPerFrame(reference, frames);
  std::vector<double> ours_ns, reference_ns, ratios;
  for (int round = 0; round < rounds; ++round) {
    const bool ours_first = round % 2 == 0;
    const double first = NsPerFrame(ours_first ? ours : reference, frames);
    const double second = NsPerFrame(ours_first ? reference : ours, frames);
    ours_ns.push_back(ours_first ? first : second);
    reference_ns.push_back(ours_first ? second : first);
    ratios.push_back(ours_ns.back() / reference_ns.back());
  }
  std::printf("VoiceGate, CPU time per frame, median of %d interleaved rounds of %zu frames:\n",
              rounds, frames.size());
  std::printf("  ours %.2f us, reference %.2f us, ratio %.4f (median of the rounds' ratios %.4f)\n",
              Median(ours_ns) / 1e3, Median(reference_ns) / 1e3,
              Median(ours_ns) / Median(reference_ns), Median(ratios));

  std::vector<double> ours_create, reference_create;
  for (int pair = 0; pair < 20 * rounds; ++pair) {
    ours_create.push_back(CreateDestroyNs(ours));
    reference_create.push_back(CreateDestroyNs(reference));
  }
  const Frame& voiced = frames[frames.size() / 8];
  const Memory ours_memory = MemoryPerIsolator(ours, voiced);
  const Memory reference_memory = MemoryPerIsolator(reference, voiced);
  std::printf(
      "Per isolator (create + destroy: median CPU time of %d interleaved pairs; memory: "
      "each isolator after one frame):\n",
      20 * rounds);
  for (const auto& [name, create, memory] :
       {std::tuple{"ours", &ours_create, &ours_memory},
        std::tuple{"reference", &reference_create, &reference_memory}}) {
    std::printf(
        "  %-9s create + destroy %.1f us; resident %.1f KiB, proportional %.1f KiB, "
        "private %.1f KiB\n",
        name, Median(*create) / 1e3, memory->rss_kib, memory->pss_kib, memory->private_kib);
  }
  return 0;
}

}  // namespace quiro_bench
