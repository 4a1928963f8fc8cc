/*
 * Connects to the sound server through a threaded main loop, opens a playback stream and then a
 * capture stream in the isolator's format, and sends each complete frame of captured samples
 * through IsolatedStream and out to playback. The constructor starts the loop's thread and does
 * all connecting under the loop lock. Run then holds that lock for the whole session and waits on
 * the loop's condition. The state, read and stop-signal callbacks wake it, and it checks what
 * changed itself. A stop signal arrives through a signalfd that the loop watches. The signal sets
 * stop_, Run prints the summary, and the destructor's Close tears everything down.
 */
#include "live_run.h"

#include <pulse/pulseaudio.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "failure.h"
#include "status_line.h"
#include "summary.h"

namespace quiro_denoise {
namespace {

constexpr std::size_t kFrameSamples = quiro::kFrameSamples;
// One mono float frame in bytes. It is the capture fragment, the playback request size and the
// size of every write.
constexpr std::uint32_t kFrameBytes = kFrameSamples * sizeof(float);
// Native-endian 32-bit float, one channel, at the isolator's rate: the server converts to and from
// the devices, so captured bytes can be copied straight into frames.
constexpr pa_sample_spec kSampleSpec = {
    .format = PA_SAMPLE_FLOAT32NE, .rate = quiro::kSampleRate, .channels = 1};
// The capture stream hands over each frame as soon as it is complete.
constexpr std::uint32_t kCaptureFragmentBytes = kFrameBytes;
// What the playback stream keeps queued: the frame being played and the
// next one. Less runs dry whenever the process is a little late.
constexpr std::uint32_t kPlaybackTargetBytes = 2 * kFrameBytes;
// More frames than this waiting to be processed means the process or the
// server was held up: the capture then brings late frames all at once.
constexpr std::size_t kMostFramesWaiting = 3;
// PA_STREAM_ADJUST_LATENCY makes the server set the device latency from the requested buffer
// attributes, so the one-frame fragment and two-frame target shorten the real delay and not only
// the stream's queue.
constexpr pa_stream_flags_t kStreamFlags = static_cast<pa_stream_flags_t>(
    PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);

// Bytes to duration through the sample spec's byte rate. For example, mono float at 48000 Hz is
// 192000 bytes per second, so one 1920-byte frame is 10 ms.
double Milliseconds(std::uint32_t bytes) {
  return 1000.0 * bytes / pa_bytes_per_second(&kSampleSpec);
}

// SIGINT and SIGTERM, blocked in every thread (the server connection's
// thread starts after this and inherits the mask) and read from a
// descriptor that the connection's loop watches.
class StopSignals {
 public:
  // Runs as a member before loop_ is created, so the mask is set before the loop's thread exists.
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    // Without the block, SIGINT would take its default action and kill the process before the
    // signalfd could report it; the old mask is kept so the destructor can restore it.
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
    // Non-blocking, so OnStopSignal can drain the descriptor by reading until read fails.
    fd_ = signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd_ < 0) throw Failure{std::string("cannot watch for Ctrl-C: ") + std::strerror(errno)};
  }
  ~StopSignals() {
    close(fd_);
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  int fd() const { return fd_; }

 private:
  sigset_t set_;
  sigset_t previous_;
  int fd_ = -1;
};

// The lock of the connection's loop, held for the scope; waits release it.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// Owns the loop, the context, both streams and the stop event. Every use of these objects happens
// with the loop lock held, either in the loop's own callbacks or in scopes holding a LoopLock.
class LiveSession {
 public:
  explicit LiveSession(const Options& options);
  ~LiveSession();
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

  // Runs until a stop signal; the summary, at the end.
  void Run();

 private:
  // These run on the loop's thread with its lock held and reach the session through `self`. They
  // only wake the waiting thread or bump a counter; Run does the work.
  static void OnContextState(pa_context* context, void* self);
  static void OnStreamState(pa_stream* stream, void* self);
  static void OnReadable(pa_stream* stream, std::size_t bytes, void* self);
  static void OnUnderflow(pa_stream* stream, void* self);
  static void OnOverflow(pa_stream* stream, void* self);
  static void OnStopSignal(pa_mainloop_api* api, pa_io_event* event, int fd,
                           pa_io_event_flags_t flags, void* self);

  // Ends the connection; harmless when done before.
  void Close();
  void Connect();
  pa_stream* OpenStream(const char* name);
  void ConnectPlayback();
  void ConnectCapture();
  // Waits (the lock held) until `stream` is ready; throws what failed.
  void WaitUntilReady(pa_stream* stream, const std::string& kind, const std::string& device);
  // Takes what the capture stream holds into `captured_`; false when the
  // streams broke.
  bool TakeCaptured();
  // Drops frames that came late all at once: played, they would keep the
  // delay of the hold-up that made them late for the rest of the run.
  void SkipBacklog();
  void ProcessFrame();
  void ShowMeter(const FrameRecord& record, float level_db);
  void PrintBuffers() const;
  // A copy of the counters taken under the lock. The underflow and overflow callbacks keep running
  // on the loop's thread until Close, so the summary reads only this copy.
  struct DropOuts {
    std::int64_t underflows;
    std::int64_t overflows;
    std::int64_t holes;
    std::int64_t catch_ups;
    std::int64_t skipped_frames;
  };
  void PrintSummary(const DropOuts& drop_outs) const;

  // A reference: the caller's Options must outlive the session, as it does in RunLive.
  const Options& options_;
  // Declared before loop_, so it is constructed before the loop's thread starts and destroyed only
  // after Close has freed the loop.
  StopSignals signals_;
  // Null after Close, which is what lets Close run a second time without effect.
  pa_threaded_mainloop* loop_;
  pa_context* context_ = nullptr;
  pa_stream* capture_ = nullptr;
  pa_stream* playback_ = nullptr;
  pa_io_event* stop_event_ = nullptr;
  // Set on the loop's thread by OnStopSignal and read by Run; both do so with the lock held.
  bool stop_ = false;
  IsolatedStream stream_;
  // Samples taken from the capture stream but not yet processed; a partial frame can stay here
  // between iterations.
  std::vector<float> captured_;
  // The isolator processes this in place, and the same buffer is then written to playback.
  std::array<float, kFrameSamples> frame_{};
  // underflows_ and overflows_ are counted by callbacks on the loop's thread; holes_, catch_ups_
  // and skipped_frames_ are counted by Run's thread.
  std::int64_t underflows_ = 0;
  std::int64_t overflows_ = 0;
  std::int64_t holes_ = 0;
  std::int64_t catch_ups_ = 0;
  std::int64_t skipped_frames_ = 0;
  StatusLine meter_;
};

// The loop's thread must run before connecting: the waits in Connect and WaitUntilReady need its
// callbacks to signal them.
LiveSession::LiveSession(const Options& options)
    : options_(options), loop_(pa_threaded_mainloop_new()), stream_(options.mode) {
  if (loop_ == nullptr) throw Failure{"cannot start the sound server connection"};
  if (pa_threaded_mainloop_start(loop_) < 0) {
    pa_threaded_mainloop_free(loop_);
    throw Failure{"cannot start the sound server connection"};
  }
  // A constructor that throws gets no destructor call, so the catch runs Close itself; Close skips
  // whatever is still null.
  try {
    LoopLock lock(loop_);
    Connect();
    ConnectPlayback();
    ConnectCapture();
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    // Registered last, once both streams are ready, so a stop signal can only arrive in a complete
    // session.
    stop_event_ = api->io_new(api, signals_.fd(), PA_IO_EVENT_INPUT, &OnStopSignal, this);
  } catch (...) {
    Close();
    throw;
  }
}

LiveSession::~LiveSession() { Close(); }

// Clears each state callback before disconnecting, so the state change that the disconnect causes
// no longer calls into the session. Streams go before the context they belong to. Stopping the
// loop waits for its thread, which needs the lock, so it happens after the lock's scope ends.
void LiveSession::Close() {
  if (loop_ == nullptr) return;
  {
    LoopLock lock(loop_);
    if (stop_event_ != nullptr) pa_threaded_mainloop_get_api(loop_)->io_free(stop_event_);
    stop_event_ = nullptr;
    for (pa_stream** stream : {&capture_, &playback_}) {
      if (*stream == nullptr) continue;
      pa_stream_set_state_callback(*stream, nullptr, nullptr);
      pa_stream_disconnect(*stream);
      pa_stream_unref(*stream);
      *stream = nullptr;
    }
    if (context_ != nullptr) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
  }
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
  loop_ = nullptr;
}

void LiveSession::OnContextState(pa_context*, void* self) {
  // Wakes whichever wait is pending without handing anything over; the waiter reads the state
  // itself.
  pa_threaded_mainloop_signal(static_cast<LiveSession*>(self)->loop_, 0);
}

void LiveSession::OnStreamState(pa_stream*, void* self) {
  pa_threaded_mainloop_signal(static_cast<LiveSession*>(self)->loop_, 0);
}

void LiveSession::OnReadable(pa_stream*, std::size_t, void* self) {
  pa_threaded_mainloop_signal(static_cast<LiveSession*>(self)->loop_, 0);
}

void LiveSession::OnUnderflow(pa_stream*, void* self) {
  ++static_cast<LiveSession*>(self)->underflows_;
}

void LiveSession::OnOverflow(pa_stream*, void* self) {
  ++static_cast<LiveSession*>(self)->overflows_;
}

// Reads every queued siginfo so the descriptor stops being readable; a leftover one would make the
// loop call this again at once.
void LiveSession::OnStopSignal(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t,
                               void* self) {
  signalfd_siginfo info;
  while (read(fd, &info, sizeof(info)) == sizeof(info)) {
  }
  auto* session = static_cast<LiveSession*>(self);
  session->stop_ = true;
  pa_threaded_mainloop_signal(session->loop_, 0);
}

// pa_threaded_mainloop_wait releases the lock while it waits, which lets OnContextState run and
// wake this loop. A failed or terminated state breaks out to the throw below, as does a failed
// connect call.
void LiveSession::Connect() {
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "quiro-denoise");
  if (context_ == nullptr) throw Failure{"cannot start the sound server connection"};
  pa_context_set_state_callback(context_, &OnContextState, this);
  // No autospawn: without a running server there is nothing to listen to.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    while (true) {
      const pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) return;
      if (!PA_CONTEXT_IS_GOOD(state)) break;
      pa_threaded_mainloop_wait(loop_);
    }
  }
  throw Failure{std::string("no sound server: ") + pa_strerror(pa_context_errno(context_))};
}

// Every stream uses kSampleSpec with the default channel map.
pa_stream* LiveSession::OpenStream(const char* name) {
  pa_stream* stream = pa_stream_new(context_, name, &kSampleSpec, nullptr);
  if (stream == nullptr) {
    throw Failure{std::string("cannot open a stream: ") + pa_strerror(pa_context_errno(context_))};
  }
  pa_stream_set_state_callback(stream, &OnStreamState, this);
  return stream;
}

void LiveSession::ConnectPlayback() {
  playback_ = OpenStream("quiro-denoise output");
  pa_stream_set_underflow_callback(playback_, &OnUnderflow, this);
  // A target of two frames with requests of one frame: the server asks for each frame as one is
  // played. Fields set to -1 are left to the server, and a prebuf of -1 makes playback start once
  // the target is filled.
  const pa_buffer_attr attributes = {.maxlength = static_cast<std::uint32_t>(-1),
                                     .tlength = kPlaybackTargetBytes,
                                     .prebuf = static_cast<std::uint32_t>(-1),
                                     .minreq = kFrameBytes,
                                     .fragsize = static_cast<std::uint32_t>(-1)};
  // An empty name becomes nullptr, which selects the server's default device.
  const char* sink = options_.sink.empty() ? nullptr : options_.sink.c_str();
  if (pa_stream_connect_playback(playback_, sink, &attributes, kStreamFlags, nullptr, nullptr) <
      0) {
    throw Failure{std::string("cannot play: ") + pa_strerror(pa_context_errno(context_))};
  }
  WaitUntilReady(playback_, "sink", options_.sink);
}

void LiveSession::ConnectCapture() {
  capture_ = OpenStream("quiro-denoise input");
  pa_stream_set_read_callback(capture_, &OnReadable, this);
  pa_stream_set_overflow_callback(capture_, &OnOverflow, this);
  // A fragment of one frame, so the read callback comes about once per frame.
  const pa_buffer_attr attributes = {.maxlength = static_cast<std::uint32_t>(-1),
                                     .tlength = static_cast<std::uint32_t>(-1),
                                     .prebuf = static_cast<std::uint32_t>(-1),
                                     .minreq = static_cast<std::uint32_t>(-1),
                                     .fragsize = kCaptureFragmentBytes};
  const char* source = options_.source.empty() ? nullptr : options_.source.c_str();
  if (pa_stream_connect_record(capture_, source, &attributes, kStreamFlags) < 0) {
    throw Failure{std::string("cannot record: ") + pa_strerror(pa_context_errno(context_))};
  }
  WaitUntilReady(capture_, "source", options_.source);
}

void LiveSession::WaitUntilReady(pa_stream* stream, const std::string& kind,
                                 const std::string& device) {
  while (true) {
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) return;
    if (!PA_STREAM_IS_GOOD(state)) break;
    pa_threaded_mainloop_wait(loop_);
  }
  const int error = pa_context_errno(context_);
  // PA_ERR_NOENTITY means the server has no device by that name.
  if (error == PA_ERR_NOENTITY) throw Failure{"no " + kind + " named '" + device + "'"};
  throw Failure{"cannot open the " + kind + (device.empty() ? "" : " '" + device + "'") + ": " +
                pa_strerror(error)};
}

// Each peek gives one fragment. A hole, null data with a nonzero size, must still be dropped to
// move past it; its missing samples are not replaced. A size of zero means nothing is there, and
// no drop may follow it.
bool LiveSession::TakeCaptured() {
  while (pa_stream_readable_size(capture_) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(capture_, &data, &bytes) < 0) return false;
    if (bytes == 0) break;
    if (data == nullptr) {
      // A hole: the server lost samples on the way.
      ++holes_;
    } else {
      const auto* samples = static_cast<const float*>(data);
      captured_.insert(captured_.end(), samples, samples + bytes / sizeof(float));
    }
    pa_stream_drop(capture_);
  }
  // Both streams are checked here, so a playback failure also ends the run, even though only
  // capture is read.
  return PA_STREAM_IS_GOOD(pa_stream_get_state(capture_)) &&
         PA_STREAM_IS_GOOD(pa_stream_get_state(playback_));
}

void LiveSession::Run() {
  std::printf("live: %s -> %s, mode %s; Ctrl-C ends\n",
              options_.source.empty() ? "the default source" : options_.source.c_str(),
              options_.sink.empty() ? "the default sink" : options_.sink.c_str(),
              TextOf(options_.mode).name);
  if (options_.verbose) PrintBuffers();
  std::fflush(stdout);
  DropOuts drop_outs;
  {
    // The frames are processed with the lock held: the isolator takes a small
    // part of a frame's 10 ms, and the loop's thread has nothing to do
    // meanwhile but take the next frame.
    LoopLock lock(loop_);
    while (!stop_) {
      if (!TakeCaptured()) {
        throw Failure{std::string("lost the sound server: ") +
                      pa_strerror(pa_context_errno(context_))};
      }
      // Short of a frame: sleep until the read callback, a state change or the stop signal wakes
      // the loop. stop_ is checked again before anything else happens.
      if (captured_.size() < kFrameSamples) {
        pa_threaded_mainloop_wait(loop_);
        continue;
      }
      // One frame per pass, so the capture is drained again between frames and the backlog check
      // sees current numbers.
      SkipBacklog();
      ProcessFrame();
    }
    // Copied before the lock's scope ends. If Failure is thrown inside it, the LoopLock releases
    // the lock and the session's destructor still closes everything.
    drop_outs = {underflows_, overflows_, holes_, catch_ups_, skipped_frames_};
  }
  meter_.Clear();
  PrintSummary(drop_outs);
}

// Keeps only the newest complete frame when more than kMostFramesWaiting are queued. For example,
// 5 whole frames plus a partial one give 4 skipped, leaving the last frame and the partial
// remainder. Exactly 3 frames waiting skips nothing. Each catch-up counts once, whatever it skips.
void LiveSession::SkipBacklog() {
  const std::size_t waiting = captured_.size() / kFrameSamples;
  if (waiting <= kMostFramesWaiting) return;
  const std::size_t skipped = waiting - 1;
  captured_.erase(captured_.begin(), captured_.begin() + skipped * kFrameSamples);
  ++catch_ups_;
  skipped_frames_ += static_cast<std::int64_t>(skipped);
}

// Called with the lock held.
void LiveSession::ProcessFrame() {
  // Copied out and erased from the front: captured_ holds samples in capture order.
  std::copy_n(captured_.begin(), kFrameSamples, frame_.begin());
  captured_.erase(captured_.begin(), captured_.begin() + kFrameSamples);
  double energy = 0.0;
  // Measured before Process, which rewrites frame_, so the meter shows the input's level.
  for (float sample : frame_) energy += double{sample} * sample;
  const FrameRecord record = stream_.Process(frame_);
  // Appended after the previous write. Without a free callback the library copies the data, so
  // frame_ can be reused at once.
  if (pa_stream_write(playback_, frame_.data(), kFrameBytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
    throw Failure{std::string("cannot play: ") + pa_strerror(pa_context_errno(context_))};
  }
  if (meter_.Due()) {
    // Mean square in dB; the 1e-12 keeps silence finite, giving -120 dBFS. A constant amplitude of
    // 0.1 gives a mean square of 0.01, which is -20 dBFS.
    ShowMeter(record, static_cast<float>(10.0 * std::log10(energy / kFrameSamples + 1e-12)));
  }
}

void LiveSession::ShowMeter(const FrameRecord& record, float level_db) {
  // Any outcome other than the two gated ones shows as open.
  const char* gate = record.outcome == quiro::FrameOutcome::LevelGated   ? "closed (too quiet)"
                     : record.outcome == quiro::FrameOutcome::Attenuated ? "closed (no voice)"
                                                                         : "open";
  char text[160];
  std::snprintf(text, sizeof(text), "voice score %+6.1f dB  gate %-18s  level %6.1f dBFS ",
                record.score, gate, level_db);
  // Places -60 dBFS at 0 and 0 dBFS at 1; for example, -15 dBFS gives 0.75. No clamping happens
  // here.
  meter_.Show(text + Bar((level_db + 60.0) / 60.0, 30));
}

// Takes the lock itself; Run calls it before taking its own. The values are the ones the server
// granted, which can differ from those requested.
void LiveSession::PrintBuffers() const {
  LoopLock lock(loop_);
  const pa_buffer_attr* capture = pa_stream_get_buffer_attr(capture_);
  const pa_buffer_attr* playback = pa_stream_get_buffer_attr(playback_);
  std::printf("source: %s, capture fragment %u bytes (%.1f ms), buffer up to %u bytes\n",
              pa_stream_get_device_name(capture_), capture->fragsize,
              Milliseconds(capture->fragsize), capture->maxlength);
  std::printf(
      "sink: %s, playback target %u bytes (%.1f ms), starts at %u bytes (%.1f ms), "
      "requests of %u bytes (%.1f ms)\n",
      pa_stream_get_device_name(playback_), playback->tlength, Milliseconds(playback->tlength),
      playback->prebuf, Milliseconds(playback->prebuf), playback->minreq,
      Milliseconds(playback->minreq));
}

// The total counts each catch-up once, not the frames it skipped.
void LiveSession::PrintSummary(const DropOuts& drop_outs) const {
  stream_.summary().Print(stdout);
  std::printf(
      "drop-outs: %lld (playback ran dry %lld times, capture overran %lld times, %lld gaps in the "
      "capture, %lld catch-ups skipping %lld late frames)\n",
      static_cast<long long>(drop_outs.underflows + drop_outs.overflows + drop_outs.holes +
                             drop_outs.catch_ups),
      static_cast<long long>(drop_outs.underflows), static_cast<long long>(drop_outs.overflows),
      static_cast<long long>(drop_outs.holes), static_cast<long long>(drop_outs.catch_ups),
      static_cast<long long>(drop_outs.skipped_frames));
}

}  // namespace

void RunLive(const Options& options) {
  // The session is destroyed when Run throws too, which closes the connection before the Failure
  // reaches the caller.
  LiveSession session(options);
  session.Run();
}

}  // namespace quiro_denoise
