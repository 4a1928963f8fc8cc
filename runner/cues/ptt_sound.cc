#include "ptt_sound.h"

#include <glib.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <pulse/timeval.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "cue_tone.h"
#include "ptt_debug.h"
#include "ptt_sound_internal.h"
#include "wav_cue.h"

namespace ptt_sound {

// The decoder accepts exactly the channel counts a playback stream takes.
static_assert(wav_cue::kMaxChannels == PA_CHANNELS_MAX);

namespace {

constexpr size_t kMaxQueued = 4;
constexpr char kAssetSubdirectory[] = "/data/flutter_assets/assets/sounds/";

// Small enough that a cue starts at once, large enough to ride out a busy
// server for a moment.
constexpr pa_usec_t kTargetLengthUsec = 40 * PA_USEC_PER_MSEC;

constexpr unsigned kBytesPerSample = 2;  // The stream's samples are signed 16-bit.

// One started worker and everything its thread reads. The thread and the
// module each hold a reference, so a worker that Shutdown leaves behind keeps
// its cues and its queue until it ends by itself.
struct Worker {
  // Written before the thread starts, then only read.
  Cue on;
  Cue off;
  // Guarded by g_mutex.
  std::condition_variable wake;   // a request is waiting, or the worker stops
  std::condition_variable ended;  // the thread has left its loop
  std::deque<bool> queue;         // true for the on cue; at most kMaxQueued
  bool running = true;
  bool has_ended = false;
};

// The module's state lives on the heap and is never destroyed. exit() may
// come from any thread at any moment (the Dart side or a plugin quitting)
// while the worker waits for requests or is blocked in the audio server, and
// while the key monitor's thread still calls Play. Objects destroyed at exit
// would then hang (glibc's pthread_cond_destroy waits for its waiters), abort
// (a joinable std::thread) or be freed under a running thread. Stopping the
// threads from an exit handler instead would not do: a worker blocked in a
// frozen server cannot be stopped, and Play may still come after the handler.
std::mutex& g_mutex = *new std::mutex;  // guards g_worker and the guarded fields of every Worker
std::shared_ptr<Worker>& g_worker = *new std::shared_ptr<Worker>;  // null while stopped
std::thread& g_thread = *new std::thread;  // runs g_worker; used by Init and Shutdown only

void DebugLog(const char* format, ...) G_GNUC_PRINTF(1, 2);

void DebugLog(const char* format, ...) {
  if (!ptt_debug::Enabled()) return;
  va_list args;
  va_start(args, format);
  g_logv(nullptr, G_LOG_LEVEL_MESSAGE, format, args);
  va_end(args);
}

std::string AssetDirectory() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (length <= 0) return {};
  const std::string_view exe(path, static_cast<size_t>(length));
  const size_t slash = exe.rfind('/');
  const std::string directory =
      slash == std::string_view::npos ? "." : std::string(exe.substr(0, slash));
  return directory + kAssetSubdirectory;
}

// The cue in the file at `path` when it can be read and is an accepted WAV file.
std::optional<Cue> ReadWav(const std::string& path) {
  g_autofree gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) return std::nullopt;
  return wav_cue::Decode({reinterpret_cast<const uint8_t*>(contents), length});
}

struct StreamFormat {
  uint32_t rate = 0;
  uint8_t channels = 0;

  bool operator==(const StreamFormat&) const = default;
};

StreamFormat FormatOf(const Cue& cue) { return {.rate = cue.rate, .channels = cue.channels}; }

using Stream = std::unique_ptr<pa_simple, decltype(&pa_simple_free)>;

// Runs on the worker thread.
Stream OpenStream(StreamFormat format) {
  const pa_sample_spec spec = {
      .format = PA_SAMPLE_S16LE, .rate = format.rate, .channels = format.channels};
  // A cue file may carry a rate the server cannot take; it fails like any
  // other refused stream instead of reaching the size helpers below, which
  // assume a valid format.
  if (!pa_sample_spec_valid(&spec)) {
    DebugLog("ptt_sound: pa_simple_new failed: %s", pa_strerror(PA_ERR_INVALID));
    return {nullptr, pa_simple_free};
  }
  // The default attributes hold playback back until about two seconds are
  // buffered or the stream is drained; a 100 ms cue that is never drained
  // would stay silent. No pre-buffer starts each cue as soon as it arrives.
  const pa_buffer_attr attributes = {
      .maxlength = static_cast<uint32_t>(-1),
      .tlength = static_cast<uint32_t>(pa_usec_to_bytes(kTargetLengthUsec, &spec)),
      .prebuf = 0,
      .minreq = static_cast<uint32_t>(-1),
      .fragsize = static_cast<uint32_t>(-1)};
  int error = 0;
  pa_simple* stream = pa_simple_new(nullptr, "Corvel", PA_STREAM_PLAYBACK, nullptr, "PTT", &spec,
                                    nullptr, &attributes, &error);
  if (stream == nullptr) DebugLog("ptt_sound: pa_simple_new failed: %s", pa_strerror(error));
  return {stream, pa_simple_free};
}

size_t ChunkBytes(const Cue& cue) {
  const size_t frame_bytes = size_t{cue.channels} * kBytesPerSample;
  const size_t chunk = size_t{cue.rate / 50} * frame_bytes;
  return chunk == 0 ? frame_bytes : chunk;
}

// A newer request or the worker's stop cuts the cue being written.
bool CueInterrupted(const Worker& worker) {
  std::lock_guard lock(g_mutex);
  return !worker.running || !worker.queue.empty();
}

// Runs on the worker thread. Returns false when a write failed, which leaves
// the stream unusable.
bool WriteCue(const Worker& worker, pa_simple* stream, const Cue& cue) {
  const size_t chunk = ChunkBytes(cue);
  for (size_t offset = 0; offset < cue.pcm.size(); offset += chunk) {
    if (CueInterrupted(worker)) return true;
    const size_t bytes = std::min(chunk, cue.pcm.size() - offset);
    int error = 0;
    if (pa_simple_write(stream, cue.pcm.data() + offset, bytes, &error) < 0) {
      DebugLog("ptt_sound: write failed: %s — reconnecting", pa_strerror(error));
      return false;
    }
  }
  return true;
}

// Blocks until a request is waiting; empty once the worker stops. Requests
// still waiting then are dropped: none of them would be heard, and each could
// cost a round trip to the server that the stop would wait for.
std::optional<bool> NextRequest(Worker& worker) {
  std::unique_lock lock(g_mutex);
  worker.wake.wait(lock, [&] { return !worker.queue.empty() || !worker.running; });
  if (!worker.running) return std::nullopt;
  const bool on = worker.queue.front();
  worker.queue.pop_front();
  return on;
}

// Runs on the worker thread.
void PlayRequests(Worker& worker) {
  StreamFormat format = FormatOf(worker.on);
  Stream stream = OpenStream(format);
  while (const std::optional<bool> on = NextRequest(worker)) {
    const Cue& cue = *on ? worker.on : worker.off;
    if (!stream || FormatOf(cue) != format) {
      stream.reset();
      format = FormatOf(cue);
      stream = OpenStream(format);
      if (!stream) continue;
    }
    // Flush first so a new cue cuts off the tail of the previous one. Without
    // a pre-buffer the server's play position also runs on while the stream
    // idles, and a cue written behind it would be dropped unheard.
    pa_simple_flush(stream.get(), nullptr);
    // Never drained: the server plays the buffered end while the worker waits.
    if (!WriteCue(worker, stream.get(), cue)) stream.reset();
  }
}

// The body of the worker thread; the stream is released before it reports
// its end.
void WorkerFunc(std::shared_ptr<Worker> worker) {
  PlayRequests(*worker);
  std::lock_guard lock(g_mutex);
  worker->has_ended = true;
  worker->ended.notify_all();
}

}  // namespace

void LoadCue(const std::string& directory, const char* name, double tone_hz, Cue& cue) {
  if (std::optional<Cue> decoded = directory.empty() ? std::nullopt : ReadWav(directory + name)) {
    cue = std::move(*decoded);
    DebugLog("ptt_sound: loaded %s (%u Hz, %u ch, %zu bytes)", name, cue.rate,
             static_cast<unsigned>(cue.channels), cue.pcm.size());
    return;
  }
  cue = cue_tone::Synthesize(tone_hz);
  DebugLog("ptt_sound: %s missing — using synth tone", name);
}

void Init() {
  std::lock_guard lock(g_mutex);
  if (g_worker) return;
  auto worker = std::make_shared<Worker>();
  const std::string directory = AssetDirectory();
  LoadCue(directory, "ptt_on.wav", 800.0, worker->on);
  LoadCue(directory, "ptt_off.wav", 500.0, worker->off);
  g_worker = worker;
  g_thread = std::thread(WorkerFunc, std::move(worker));
  DebugLog("ptt_sound: worker started");
}

void Play(bool on) {
  std::lock_guard lock(g_mutex);
  Worker* worker = g_worker.get();
  if (worker == nullptr || worker->queue.size() >= kMaxQueued) return;
  worker->queue.push_back(on);
  worker->wake.notify_one();
}

void Shutdown() {
  std::unique_lock lock(g_mutex);
  const std::shared_ptr<Worker> worker = std::move(g_worker);
  if (!worker) return;
  worker->running = false;
  worker->wake.notify_one();
  const bool ended = worker->ended.wait_for(lock, kStopWait, [&] { return worker->has_ended; });
  lock.unlock();
  if (ended) {
    g_thread.join();
    return;
  }
  // The simple API has no way to interrupt a call that waits for the server,
  // so the worker keeps its own state and ends by itself if the server ever
  // answers; a later Init starts a fresh one.
  g_thread.detach();
  g_warning("ptt_sound: audio server not responding; cue worker left behind");
}

}  // namespace ptt_sound
