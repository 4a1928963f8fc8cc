// The bridge's cost: round trip from dispatch_async of one frame to the post
// function receiving its result, beside a direct Isolator call on the same
// frames, and frames per second with several handles fed at once, each with
// one frame in flight or with bursts of frames queued at once.

#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "quiro_bench.h"
#include "quiro_bridge.h"

namespace quiro_bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int32_t kCreate = 1;
constexpr std::int32_t kProcessF32 = 2;

// Stands in for the Dart VM: notes when each result arrives and on which
// port, then collects it at once.
class ResultSink {
 public:
  struct Arrival {
    Dart_Port port;
    Clock::time_point at;
    std::uint64_t handle;  // Only meaningful for create results.
    int cpu;               // Where the post function ran.
  };

  static ResultSink& Get() {
    static ResultSink* sink = new ResultSink;  // Workers may post until exit.
    return *sink;
  }

  static bool Post(Dart_Port port, Dart_CObject* object) {
    const Clock::time_point at = Clock::now();
    const auto& external = object->value.as_external_typed_data;
    std::uint64_t handle = 0;
    if (external.length == 13) std::memcpy(&handle, external.data + 1, sizeof handle);
    external.callback(nullptr, external.peer);
    Get().Push({port, at, handle, sched_getcpu()});
    return true;
  }

  // Wakes at every result, as a Dart isolate idle between messages does.
  Arrival Wait() {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [this] { return !arrivals_.empty(); });
    Arrival arrival = arrivals_.front();
    arrivals_.pop_front();
    return arrival;
  }

  // Wakes once, when `count` results are in, and collects them all: what the
  // workers deliver without the cost of waking the receiver for each.
  void WaitForAll(std::size_t count) {
    std::unique_lock lock(mutex_);
    wanted_ = count;
    arrived_.wait(lock, [this] { return arrivals_.size() >= wanted_; });
    arrivals_.erase(arrivals_.begin(), arrivals_.begin() + static_cast<std::ptrdiff_t>(count));
    wanted_ = 1;
  }

 private:
  // Notifies after unlocking: a receiver woken while the lock is still held
  // would only go back to sleep on the mutex, one more wake-up per result.
  void Push(Arrival arrival) {
    bool enough = false;
    {
      std::lock_guard lock(mutex_);
      arrivals_.push_back(arrival);
      enough = arrivals_.size() >= wanted_;
    }
    if (enough) arrived_.notify_one();
  }

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<Arrival> arrivals_;
  std::size_t wanted_ = 1;
};

std::uint64_t CreateHandle() {
  const std::int32_t body[4] = {0, 0, 0, 0};  // Empty byte list, three numbers.
  std::uint8_t* buffer = quiro_bridge_buffer_new(sizeof body);
  std::memcpy(buffer, body, sizeof body);
  quiro_bridge_dispatch_async(kCreate, 0, buffer, sizeof body, sizeof body);
  return ResultSink::Get().Wait().handle;
}

// Builds the request as the Dart side does and dispatches it; returns the
// moment of dispatch, and in `returned` when the dispatch call returned.
Clock::time_point SendFrame(std::uint64_t handle, Dart_Port port, const Frame& frame,
                            Clock::time_point* returned = nullptr) {
  constexpr std::int32_t kLength = 8 + 4 + 4 * quiro::kFrameSamples;
  constexpr std::int32_t kCount = quiro::kFrameSamples;
  std::uint8_t* buffer = quiro_bridge_buffer_new(kLength);
  std::memcpy(buffer, &handle, 8);
  std::memcpy(buffer + 8, &kCount, 4);
  std::memcpy(buffer + 12, frame.data(), sizeof frame);
  quiro_bridge_handle_retain(handle);
  const Clock::time_point sent = Clock::now();
  quiro_bridge_dispatch_async(kProcessF32, port, buffer, kLength, kLength);
  if (returned != nullptr) *returned = Clock::now();
  return sent;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

double Percentile99(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, values.size() * 99 / 100)];
}

double MicrosBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

// Two threads passing a token back and forth through a mutex and one
// condition variable per direction: the two wake-ups every bridged frame needs
// at least (caller to worker, worker to caller), on this machine, now. With an
// Isolator, the answering thread processes a frame on it before answering, as
// a worker does: the caller then sleeps for the frame's time and both sides
// are woken after idling as long as in a bridged round trip, which on a
// virtual machine costs more than waking a thread that has just gone to sleep.
class PingPong {
 public:
  struct Trip {
    double round_trip_us;
    double work_us;   // The answering thread's frame, zero without one.
    int answered_on;  // The processor the answering thread ran on.
  };

  explicit PingPong(quiro::Isolator* isolator = nullptr)
      : isolator_(isolator), partner_([this] { Serve(); }) {}
  ~PingPong() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    to_partner_.notify_one();
    partner_.join();
  }

  // One round trip; `frame` is processed on the answering side when this
  // ping-pong has an Isolator.
  Trip RoundTrip(const Frame& frame) {
    std::unique_lock lock(mutex_);
    frame_ = frame;
    const Clock::time_point start = Clock::now();
    ball_with_partner_ = true;
    to_partner_.notify_one();
    back_.wait(lock, [this] { return !ball_with_partner_; });
    return {MicrosBetween(start, Clock::now()), work_us_, answered_on_};
  }

 private:
  void Serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      to_partner_.wait(lock, [this] { return ball_with_partner_ || stop_; });
      if (stop_) return;
      if (isolator_ != nullptr) {
        const Clock::time_point start = Clock::now();
        benchmark::DoNotOptimize(isolator_->process_frame(frame_).score());
        work_us_ = MicrosBetween(start, Clock::now());
      }
      answered_on_ = sched_getcpu();
      ball_with_partner_ = false;
      back_.notify_one();
    }
  }

  quiro::Isolator* isolator_;
  std::mutex mutex_;
  std::condition_variable to_partner_;
  std::condition_variable back_;
  bool ball_with_partner_ = false;
  bool stop_ = false;
  Frame frame_{};
  double work_us_ = 0.0;
  int answered_on_ = -1;
  std::thread partner_;
};

// Voluntary context switches of the whole process so far: each is a thread
// that went to sleep, so each wake-up counts one.
long ContextSwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw;
}

// Each iteration processes one frame directly on an Isolator, the same frame
// through the bridge on a handle of its own, waiting for the result the way
// a caller does, and the two ping-pongs, back to back, so all meet the same
// load on the machine. added_us is the median of the per-frame differences
// between the bridged round trip and the direct call: what a caller sees the
// bridge add. over_pingpong_us is how much that exceeds the two wake-ups of
// the plain ping-pong; think_pingpong_us is the round trip of the ping-pong
// whose answering thread processes the frame first, less that frame's time
// (think_work_us, to compare with direct_us), and over_think_us how much the
// bridge adds beyond those same two wake-ups after the same idle times.
// Where the time goes: dispatch_us is the dispatch call on the caller's
// thread, to_post_us from dispatch to the post (waking a worker, the frame,
// the result), post_to_caller_us from the post to the caller running again;
// switches counts the threads that went to sleep per bridged frame;
// bridge_same_cpu and think_same_cpu the share of frames whose worker or
// answering thread ran on the caller's processor, where no idle processor
// has to be woken: on a loaded machine nearly all do, on a quiet one few.
void BM_BridgeRoundTrip(benchmark::State& state) {
  quiro_bridge_store_post_function(&ResultSink::Post);
  const std::vector<Frame>& frames = SpeechInNoise();
  const std::uint64_t handle = CreateHandle();
  quiro::Isolator isolator(quiro::IsolatorMode::VoiceGate);
  PingPong ping_pong;
  quiro::Isolator answering_isolator(quiro::IsolatorMode::VoiceGate);
  PingPong think_ping_pong(&answering_isolator);
  std::vector<double> direct, bridged, added, ping_pong_us, think_us, think_work, dispatch, to_post,
      post_to_caller;
  long bridge_switches = 0;
  long bridge_same_cpu = 0;
  long think_same_cpu = 0;
  Frame frame;
  std::size_t n = 0;
  for (auto _ : state) {
    const Frame& next = frames[n++ % frames.size()];
    frame = next;
    const Clock::time_point start = Clock::now();
    benchmark::DoNotOptimize(isolator.process_frame(frame).score());
    direct.push_back(MicrosBetween(start, Clock::now()));
    const long switches_before = ContextSwitches();
    Clock::time_point dispatched;
    const Clock::time_point sent = SendFrame(handle, 1, next, &dispatched);
    dispatch.push_back(MicrosBetween(sent, dispatched));
    const int caller_cpu = sched_getcpu();
    const ResultSink::Arrival arrival = ResultSink::Get().Wait();
    const Clock::time_point posted = arrival.at;
    const Clock::time_point received = Clock::now();
    bridged.push_back(MicrosBetween(sent, received));
    to_post.push_back(MicrosBetween(sent, posted));
    post_to_caller.push_back(MicrosBetween(posted, received));
    bridge_switches += ContextSwitches() - switches_before;
    bridge_same_cpu += arrival.cpu == caller_cpu;
    added.push_back(bridged.back() - direct.back());
    ping_pong_us.push_back(ping_pong.RoundTrip(next).round_trip_us);
    const int think_cpu = sched_getcpu();
    const PingPong::Trip think = think_ping_pong.RoundTrip(next);
    think_same_cpu += think.answered_on == think_cpu;
    think_us.push_back(think.round_trip_us - think.work_us);
    think_work.push_back(think.work_us);
  }
  quiro_bridge_handle_release(handle);
  state.counters["direct_us"] = Median(direct);
  state.counters["bridge_us"] = Median(bridged);
  state.counters["added_us"] = Median(added);
  state.counters["pingpong_us"] = Median(ping_pong_us);
  state.counters["over_pingpong_us"] = Median(added) - Median(ping_pong_us);
  state.counters["think_pingpong_us"] = Median(think_us);
  state.counters["think_work_us"] = Median(think_work);
  state.counters["over_think_us"] = Median(added) - Median(think_us);
  state.counters["bridge_p99_us"] = Percentile99(bridged);
  state.counters["dispatch_us"] = Median(dispatch);
  state.counters["to_post_us"] = Median(to_post);
  state.counters["post_to_caller_us"] = Median(post_to_caller);
  const auto per_frame = [&state](long count) {
    return static_cast<double>(count) / static_cast<double>(state.iterations());
  };
  state.counters["switches"] = per_frame(bridge_switches);
  state.counters["bridge_same_cpu"] = per_frame(bridge_same_cpu);
  state.counters["think_same_cpu"] = per_frame(think_same_cpu);
}
BENCHMARK(BM_BridgeRoundTrip)->UseRealTime();

std::vector<std::uint64_t> CreateHandles(std::int64_t count) {
  std::vector<std::uint64_t> handles(static_cast<std::size_t>(count));
  for (std::uint64_t& handle : handles) handle = CreateHandle();
  return handles;
}

void ReleaseHandles(const std::vector<std::uint64_t>& handles) {
  for (const std::uint64_t handle : handles) quiro_bridge_handle_release(handle);
}

// Each handle is a stream with one frame in flight, as a Dart caller that
// awaits each result would keep it; an iteration is one processed frame.
void BM_BridgeThroughputOneInFlight(benchmark::State& state) {
  quiro_bridge_store_post_function(&ResultSink::Post);
  const std::vector<Frame>& frames = SpeechInNoise();
  const std::vector<std::uint64_t> handles = CreateHandles(state.range(0));
  std::size_t n = 0;
  for (std::size_t stream = 0; stream < handles.size(); ++stream) {
    SendFrame(handles[stream], static_cast<Dart_Port>(stream), frames[n++ % frames.size()]);
  }
  for (auto _ : state) {
    const auto stream = static_cast<std::size_t>(ResultSink::Get().Wait().port);
    SendFrame(handles[stream], static_cast<Dart_Port>(stream), frames[n++ % frames.size()]);
  }
  for (std::size_t i = 0; i < handles.size(); ++i) ResultSink::Get().Wait();
  ReleaseHandles(handles);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BridgeThroughputOneInFlight)
    ->ArgName("handles")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->UseRealTime();

// Each handle gets a burst of frames queued at once, as a Dart listener with
// an asynchronous handler sends them; an iteration is one burst on every
// handle, answered in full.
void BM_BridgeThroughputBurst(benchmark::State& state) {
  constexpr std::size_t kBurstFrames = 50;
  quiro_bridge_store_post_function(&ResultSink::Post);
  const std::vector<Frame>& frames = SpeechInNoise();
  const std::vector<std::uint64_t> handles = CreateHandles(state.range(0));
  std::size_t n = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBurstFrames; ++i, ++n) {
      for (std::size_t stream = 0; stream < handles.size(); ++stream) {
        SendFrame(handles[stream], static_cast<Dart_Port>(stream), frames[n % frames.size()]);
      }
    }
    for (std::size_t i = 0; i < kBurstFrames * handles.size(); ++i) ResultSink::Get().Wait();
  }
  ReleaseHandles(handles);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBurstFrames) *
                          state.range(0));
}
BENCHMARK(BM_BridgeThroughputBurst)->ArgName("handles")->Arg(1)->Arg(2)->Arg(4)->UseRealTime();

enum class Receiver { kWokenPerResult, kWokenOnce };

// Sends a burst of `frames` frames to each of `handles` at once and waits for
// every result; returns the frames processed per second.
double BurstRate(const std::vector<std::uint64_t>& handles, std::size_t frames, std::size_t& n,
                 Receiver receiver) {
  const std::vector<Frame>& speech = SpeechInNoise();
  const Clock::time_point start = Clock::now();
  for (std::size_t i = 0; i < frames; ++i, ++n) {
    for (std::size_t stream = 0; stream < handles.size(); ++stream) {
      SendFrame(handles[stream], static_cast<Dart_Port>(stream), speech[n % speech.size()]);
    }
  }
  if (receiver == Receiver::kWokenOnce) {
    ResultSink::Get().WaitForAll(frames * handles.size());
  } else {
    for (std::size_t i = 0; i < frames * handles.size(); ++i) ResultSink::Get().Wait();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(frames * handles.size()) / seconds;
}

// How bursts on two handles scale against bursts on one: each iteration runs
// a burst on one handle and then on two, so both meet the same load on the
// machine. scaling is the median of the per-iteration ratios (2.0 would be
// two workers each as fast as one alone), with the receiving thread woken for
// every result as a Dart caller is; scaling_one_wake the same with the
// receiver woken once per burst, which leaves out what waking the receiver
// costs the two processors.
void BM_BridgeBurstScaling(benchmark::State& state) {
  constexpr std::size_t kBurstFrames = 50;
  quiro_bridge_store_post_function(&ResultSink::Post);
  const std::vector<std::uint64_t> one = CreateHandles(1);
  const std::vector<std::uint64_t> two = CreateHandles(2);
  std::vector<double> one_rate, two_rate, scaling, scaling_one_wake;
  std::size_t n = 0;
  for (auto _ : state) {
    one_rate.push_back(BurstRate(one, kBurstFrames, n, Receiver::kWokenPerResult));
    two_rate.push_back(BurstRate(two, kBurstFrames, n, Receiver::kWokenPerResult));
    scaling.push_back(two_rate.back() / one_rate.back());
    const double one_once = BurstRate(one, kBurstFrames, n, Receiver::kWokenOnce);
    const double two_once = BurstRate(two, kBurstFrames, n, Receiver::kWokenOnce);
    scaling_one_wake.push_back(two_once / one_once);
  }
  ReleaseHandles(one);
  ReleaseHandles(two);
  state.counters["one_handle_fps"] = Median(one_rate);
  state.counters["two_handles_fps"] = Median(two_rate);
  state.counters["scaling"] = Median(scaling);
  state.counters["scaling_one_wake"] = Median(scaling_one_wake);
}
BENCHMARK(BM_BridgeBurstScaling)->UseRealTime();

}  // namespace
}  // namespace quiro_bench
