#include "ptt_keyboard_hook.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "ptt_keyboard_hook_internal.h"
#include "ptt_sound.h"

namespace ptt_hook {
namespace {

using SetEnabledFn = void (*)(bool);
using SetTrackFn = void (*)(const char*, double);

// One key edge on its way from the reader thread to the main loop, queued in g_pending_edges.
struct KeyDispatch {
  std::string action;
  bool down;
  gint64 posted_us;  // monotonic clock, just before posting
};

// USB HID usage on the Keyboard/Keypad page (7) -> Linux input-event key
// code; 0 marks a key that is not supported.
constexpr std::array<uint8_t, 256> MakeHidToEvdev() {
  constexpr uint8_t kFromUsage0x00[] = {
      0,   0,   0,   0,   30,  48,  46,  32,  18,  33,  34,  35,  23,  36,  37,  38,   // 0x00
      50,  49,  24,  25,  16,  19,  31,  20,  22,  47,  17,  45,  21,  44,  2,   3,    // 0x10
      4,   5,   6,   7,   8,   9,   10,  11,  28,  1,   14,  15,  57,  12,  13,  26,   // 0x20
      27,  43,  43,  39,  40,  41,  51,  52,  53,  58,  59,  60,  61,  62,  63,  64,   // 0x30
      65,  66,  67,  68,  87,  88,  99,  70,  119, 110, 102, 104, 111, 107, 109, 106,  // 0x40
      105, 108, 103, 69,  98,  55,  74,  78,  96,  79,  80,  81,  75,  76,  77,  71,   // 0x50
      72,  73,  82,  83,  86,  127, 116, 117, 183, 184, 185, 186, 187, 188, 189, 190,  // 0x60
      191, 192, 193, 194, 134, 138, 130, 132, 128, 129, 131, 137, 133, 135, 136, 113,  // 0x70
      115, 114, 0,   0,   0,   121, 0,   89,  93,  124, 92,  94,  95,  0,   0,   0,    // 0x80
      122, 123, 90,  91,  85,                                                          // 0x90
  };
  // The eight modifiers: left control, shift, alt, GUI, then the right ones.
  constexpr uint8_t kFromUsage0xE0[] = {29, 42, 56, 125, 97, 54, 100, 126};
  static_assert(std::size(kFromUsage0x00) == 0x95);
  std::array<uint8_t, 256> table{};
  for (size_t i = 0; i < std::size(kFromUsage0x00); ++i) table[i] = kFromUsage0x00[i];
  for (size_t i = 0; i < std::size(kFromUsage0xE0); ++i) table[0xE0 + i] = kFromUsage0xE0[i];
  return table;
}
constexpr std::array<uint8_t, 256> kHidToEvdev = MakeHidToEvdev();

constexpr int kDispatchPriority = G_PRIORITY_HIGH;  // ahead of default-priority work
constexpr guint kPumpIntervalMs = 8;
constexpr double kPumpStarvedMs = 50.0;
constexpr int kKeyAutoRepeat = 2;
constexpr short kDeviceGoneEvents = POLLERR | POLLHUP | POLLNVAL;
constexpr char kDefaultInputDir[] = "/dev/input";
// udev creates the node and sets its owner and mode afterwards; a node may also be renamed into
// the folder. Each of these may make a device readable.
constexpr uint32_t kNodeAppearedEvents = IN_CREATE | IN_MOVED_TO | IN_ATTRIB;
static_assert(sizeof(input_event) == 24, "the reader reads whole 64-bit event records");

using KeyStates = std::bitset<KEY_CNT>;

// What the reader thread shares with the main thread lives on the heap and is never freed:
// exit() may run on any thread at any moment while the reader still reads these maps, and the
// destructors that exit runs would free them under it. Stopping the reader from an exit handler
// instead would make every exit() wait for a join, which hangs when exit() is called on the
// reader thread itself or by a thread the reader is waiting for. The reader simply ends with the
// process. The mutex is trivially destructible, so exit leaves it alone too.
static_assert(std::is_trivially_destructible_v<std::mutex>);

// Guards the binding table, the held keys and the queue of edges for the main loop; never held
// while calling out of the module.
std::mutex g_mutex;
// Binding table: key code -> "ptt", "mute" or "deafen".
std::map<int, std::string>& g_code_to_action = *new std::map<int, std::string>;
// Held bound keys: key code -> the action the key was pressed under, so that its release closes
// what its press opened even when the key is bound again meanwhile.
std::map<int, std::string>& g_key_down = *new std::map<int, std::string>;
// Edges on their way to the main loop, oldest first.
std::deque<KeyDispatch>& g_pending_edges = *new std::deque<KeyDispatch>;

// Main-thread state.
FlMethodChannel* g_channel = nullptr;  // owned; non-null once initialised
GMainContext* g_main_ctx = nullptr;    // owned; where edges are posted
GSource* g_pump_source = nullptr;      // owned
gint64 g_last_pump_us = 0;

// Set before the reader thread starts and changed only after it has been
// joined, so the reader reads them without a lock.
SetEnabledFn g_ptt_set_enabled = nullptr;
SetTrackFn g_ptt_set_track = nullptr;
int g_stop_efd = -1;
GThread* g_thread = nullptr;
gchar* g_input_dir = nullptr;  // owned; null for kDefaultInputDir

std::atomic<bool> g_ptt_armed{false};
std::atomic<bool> g_ptt_cue{true};
std::atomic<bool> g_running{false};

// Read at every use so that the switch can be flipped on a running program.
bool DebugMode() { return g_getenv("CORVEL_PTT_DEBUG") != nullptr; }

// Of the Dart side's key code only the low 32 bits count: a HID usage on page
// 7, with the page in bits 16-23 or in bits 8-15 and the usage in bits 0-7.
// Returns 0 for a key that cannot be bound.
int EvdevCodeFromHid(int64_t keycode) {
  const uint32_t v = static_cast<uint32_t>(keycode);
  const bool keyboard_page = ((v >> 16) & 0xFF) == 7 || ((v >> 8) & 0xFF) == 7;
  return keyboard_page ? kHidToEvdev[v & 0xFF] : 0;
}

const char* MethodForAction(const std::string& action) {
  if (action == "mute") return "muteEvent";
  if (action == "deafen") return "deafenEvent";
  return "keyEvent";
}

// ---------------------------------------------------------------------------
// Main loop side.

// Main thread. Hands one edge to the Dart side; after Shutdown (no channel) it is only logged.
void DeliverEdge(const KeyDispatch& dispatch) {
  if (DebugMode()) {
    g_message("ptt_hook: %s %s dispatch hop %.1f ms", dispatch.action.c_str(),
              dispatch.down ? "down" : "up",
              static_cast<double>(g_get_monotonic_time() - dispatch.posted_us) / 1000.0);
  }
  if (g_channel == nullptr) return;
  FlValue* args = fl_value_new_map();
  fl_value_set_string_take(args, "down", fl_value_new_bool(dispatch.down));
  fl_method_channel_invoke_method(g_channel, MethodForAction(dispatch.action), args, nullptr,
                                  nullptr, nullptr);
  fl_value_unref(args);
}

// Main thread. Delivers every queued edge, oldest first. Also called straight from "unregister"
// and Shutdown, so that no edge the reader queued is overtaken or left for a later channel.
void DeliverPendingEdges() {
  for (;;) {
    std::optional<KeyDispatch> dispatch;
    {
      std::lock_guard lock(g_mutex);
      if (g_pending_edges.empty()) return;
      dispatch = std::move(g_pending_edges.front());
      g_pending_edges.pop_front();
    }
    DeliverEdge(*dispatch);
  }
}

// Runs on g_main_ctx once per queued edge. An earlier run may have delivered that edge already
// together with its own; then there is nothing left to do.
gboolean DispatchOnMain(gpointer) {
  DeliverPendingEdges();
  return G_SOURCE_REMOVE;
}

// Called every 8 ms on g_main_ctx while the monitor runs; in debug mode it
// reports the gaps that show a parked main loop.
gboolean PumpTick(gpointer) {
  if (!DebugMode()) return G_SOURCE_CONTINUE;
  const gint64 now_us = g_get_monotonic_time();
  if (g_last_pump_us != 0) {
    const double gap_ms = static_cast<double>(now_us - g_last_pump_us) / 1000.0;
    if (gap_ms > kPumpStarvedMs)
      g_message("ptt_hook: pump starved %.0f ms (main loop parked)", gap_ms);
  }
  g_last_pump_us = now_us;
  return G_SOURCE_CONTINUE;
}

void StartPump() {
  g_last_pump_us = 0;
  g_pump_source = g_timeout_source_new(kPumpIntervalMs);
  g_source_set_priority(g_pump_source, G_PRIORITY_DEFAULT);
  g_source_set_callback(g_pump_source, PumpTick, nullptr, nullptr);
  g_source_attach(g_pump_source, g_main_ctx);
}

// ---------------------------------------------------------------------------
// Key edges, on the reader thread (and on the main thread once it has been joined).

// Queues the edge and wakes g_main_ctx for it. Always an idle source attached to the context,
// never g_main_context_invoke: that runs the callback right here whenever this thread can
// acquire the context (its default is the main one), and the callback touches the channel. A
// null context attaches to GLib's default.
void QueueEdge(std::string action, bool down) {
  {
    std::lock_guard lock(g_mutex);
    g_pending_edges.push_back({std::move(action), down, g_get_monotonic_time()});
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, kDispatchPriority);
  g_source_set_callback(source, DispatchOnMain, nullptr, nullptr);
  g_source_attach(source, g_main_ctx);
  g_source_unref(source);
}

// The gate comes first and without a lock: push-to-talk must not wait for the cue player or the
// main loop.
void ActOnEdge(std::string action, bool down) {
  if (action == "ptt") {
    if (g_ptt_set_enabled != nullptr) g_ptt_set_enabled(down);
    if (g_ptt_armed.load() && g_ptt_cue.load()) ptt_sound::Play(down);
  }
  QueueEdge(std::move(action), down);
}

// Records the key's new state and returns its action when this is an edge of a bound key: one
// state per code for all devices, so a second press or a release of a key not held is no edge.
// A release returns the action the key was pressed under.
std::optional<std::string> TakeEdge(int code, bool down) {
  std::lock_guard lock(g_mutex);
  if (!down) {
    const auto held = g_key_down.find(code);
    if (held == g_key_down.end()) return std::nullopt;
    std::string action = std::move(held->second);
    g_key_down.erase(held);
    return action;
  }
  const auto binding = g_code_to_action.find(code);
  if (binding == g_code_to_action.end()) return std::nullopt;
  if (!g_key_down.try_emplace(code, binding->second).second) return std::nullopt;
  return binding->second;
}

void ApplyKey(int code, bool down) {
  if (std::optional<std::string> action = TakeEdge(code, down)) ActOnEdge(std::move(*action), down);
}

// ---------------------------------------------------------------------------
// Reader thread "ptt-evdev".

// One input device the reader keeps open.
struct Device {
  int fd;
  std::string name;  // its entry in the device folder
  // Keys that this device's own records left down: the keys to let go of when it goes away.
  KeyStates down;
  // A SYN_DROPPED came: key records are unreliable until the next SYN_REPORT, when the device's
  // key states are read back.
  bool resync_pending = false;
};

// Everything the reader thread keeps between wake-ups.
struct Reader {
  std::string dir;
  std::vector<Device> devices;  // in the order they were opened
  int watch_fd = -1;            // inotify on `dir`; -1 when it cannot be watched
  // Device entries whose open was refused (EACCES), counted once each however often they are
  // seen, and forgotten once readable.
  std::set<std::string> refused;
};

std::string InputDir() { return g_input_dir != nullptr ? g_input_dir : kDefaultInputDir; }

bool ReportsKeyEvents(int fd) {
  uint32_t event_types = 0;
  return ioctl(fd, EVIOCGBIT(0, sizeof event_types), &event_types) >= 0 &&
         (event_types & (1u << EV_KEY)) != 0;
}

// The keys the device reports down right now; none when it cannot tell, so that a key it held
// is let go rather than left open.
KeyStates ReadKeyStates(int fd) {
  std::array<uint8_t, (KEY_CNT + 7) / 8> bits{};
  KeyStates states;
  if (ioctl(fd, EVIOCGKEY(bits.size()), bits.data()) < 0) return states;
  for (size_t code = 0; code < states.size(); ++code) {
    states[code] = (bits[code / 8] >> (code % 8)) & 1;
  }
  return states;
}

// The keys that the open devices other than `gone` report down, each device asked once.
KeyStates DownOnOtherDevices(const Reader& reader, const Device& gone) {
  KeyStates down;
  for (const Device& device : reader.devices) {
    if (&device != &gone && device.fd >= 0) down |= ReadKeyStates(device.fd);
  }
  return down;
}

// Closes a device that was unplugged or failed. The keys it held are let go, unless another
// device still holds them down.
void DropDevice(Reader& reader, Device& device) {
  close(device.fd);
  device.fd = -1;
  if (device.down.none()) return;
  const KeyStates released = device.down & ~DownOnOtherDevices(reader, device);
  for (size_t code = 0; code < released.size(); ++code) {
    if (released[code]) ApplyKey(static_cast<int>(code), false);
  }
}

// After dropped events, what the device reports down is the truth: keys it let go meanwhile are
// released, keys it pressed meanwhile are pressed.
void Resync(Device& device) {
  const KeyStates now = ReadKeyStates(device.fd);
  const KeyStates changed = now ^ device.down;
  device.down = now;
  for (size_t code = 0; code < changed.size(); ++code) {
    if (changed[code]) ApplyKey(static_cast<int>(code), now[code]);
  }
}

void ProcessRecord(Device& device, const input_event& record) {
  if (record.type == EV_SYN) {
    if (record.code == SYN_DROPPED) device.resync_pending = true;
    if (record.code == SYN_REPORT && device.resync_pending) {
      device.resync_pending = false;
      Resync(device);
    }
    return;
  }
  if (record.type != EV_KEY || record.value == kKeyAutoRepeat || device.resync_pending) return;
  if (record.code >= KEY_CNT) return;
  const bool down = record.value == 1;
  device.down[record.code] = down;
  ApplyKey(record.code, down);
}

// Reads whole records until the device is drained. Returns false when the device failed (a read
// error or its end), so that it is dropped.
bool DrainDevice(Device& device) {
  input_event record;
  for (;;) {
    const ssize_t n = read(device.fd, &record, sizeof record);
    if (n == static_cast<ssize_t>(sizeof record)) {
      ProcessRecord(device, record);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A short read ends this wake-up's draining; the next wake-up reads on.
      return n > 0 || (n < 0 && errno == EAGAIN);
    }
  }
}

void WarnIfNothingReadable(const Reader& reader) {
  if (!reader.devices.empty() || reader.refused.empty()) return;
  g_warning(
      "ptt_hook: no readable input devices (%d permission-denied). Add your user to the 'input' "
      "group for global push-to-talk (sudo usermod -aG input $USER, then log out and back in).",
      static_cast<int>(reader.refused.size()));
}

bool SameNode(int fd_a, int fd_b) {
  struct stat a, b;
  return fstat(fd_a, &a) == 0 && fstat(fd_b, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// Opens the event device `name` of the folder when it reports keys. A node that is already open
// (a change of its attributes) is left alone; one that replaced an open node under the same name
// is opened anew. Devices are not grabbed: other programs keep receiving their events. Returns
// whether the device list changed.
bool OpenDevice(Reader& reader, const char* name, bool hot_plugged) {
  if (strncmp(name, "event", 5) != 0) return false;
  const std::string path = reader.dir + "/" + name;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const bool newly_refused = errno == EACCES && reader.refused.insert(name).second;
    if (newly_refused && hot_plugged) WarnIfNothingReadable(reader);
    return false;
  }
  reader.refused.erase(name);
  bool changed = false;
  for (Device& device : reader.devices) {
    if (device.fd < 0 || device.name != name) continue;
    if (SameNode(device.fd, fd)) {
      close(fd);
      return false;
    }
    DropDevice(reader, device);
    changed = true;
  }
  if (!ReportsKeyEvents(fd)) {
    close(fd);
    return changed;
  }
  reader.devices.push_back({.fd = fd, .name = name, .down = {}});
  if (hot_plugged && DebugMode()) g_message("ptt_hook: input device added: %s", path.c_str());
  return true;
}

// Opens every event device of the folder that is not open yet. Returns whether the device list
// changed.
bool ScanDevices(Reader& reader, bool hot_plugged) {
  bool changed = false;
  if (DIR* dir = opendir(reader.dir.c_str())) {
    while (const dirent* entry = readdir(dir))
      changed |= OpenDevice(reader, entry->d_name, hot_plugged);
    closedir(dir);
  }
  return changed;
}

// Set up before the first scan, so that no device appearing during the scan is missed.
int WatchInputDir(const std::string& dir) {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return -1;
  if (inotify_add_watch(fd, dir.c_str(), kNodeAppearedEvents) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Opens the devices that appeared in the folder. Returns whether the device list changed.
bool ServeWatch(Reader& reader) {
  alignas(inotify_event) char buffer[4096];
  bool changed = false;
  ssize_t n;
  while ((n = read(reader.watch_fd, buffer, sizeof buffer)) > 0) {
    for (ssize_t offset = 0; offset < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        // Some appearances were lost: look at the whole folder again.
        changed |= ScanDevices(reader, true);
      } else if (event->len > 0) {
        changed |= OpenDevice(reader, event->name, true);
      }
    }
  }
  return changed;
}

// One entry per device, in the order they were opened, then the folder watch, then the stop
// eventfd, last. poll ignores the watch entry when there is no watch (-1).
std::vector<pollfd> PollSet(const Reader& reader) {
  std::vector<pollfd> poll_set;
  for (const Device& device : reader.devices) {
    poll_set.push_back({.fd = device.fd, .events = POLLIN, .revents = 0});
  }
  poll_set.push_back({.fd = reader.watch_fd, .events = POLLIN, .revents = 0});
  poll_set.push_back({.fd = g_stop_efd, .events = POLLIN, .revents = 0});
  return poll_set;
}

// Serves one wake-up of the device entries, which lead the poll set in the order of
// reader.devices. Returns whether a device went away; its entry is marked with -1.
bool ServeDevices(Reader& reader, const std::vector<pollfd>& poll_set) {
  bool device_gone = false;
  for (size_t i = 0; i < reader.devices.size(); ++i) {
    Device& device = reader.devices[i];
    const short revents = poll_set[i].revents;
    if (device.fd < 0) continue;
    const bool failed = (revents & POLLIN) && !DrainDevice(device);
    if (failed || (revents & kDeviceGoneEvents)) {
      DropDevice(reader, device);
      device_gone = true;
    }
  }
  return device_gone;
}

gpointer EvdevThreadFunc(gpointer) {
  Reader reader;
  reader.dir = InputDir();
  reader.watch_fd = WatchInputDir(reader.dir);
  ScanDevices(reader, false);
  WarnIfNothingReadable(reader);
  std::vector<pollfd> poll_set = PollSet(reader);
  while (g_running.load()) {
    if (poll(poll_set.data(), poll_set.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Stop at once; events pending in this wake-up are not delivered.
    if (poll_set.back().revents & POLLIN) break;
    const size_t watch_entry = reader.devices.size();
    bool changed = ServeDevices(reader, poll_set);
    if (poll_set[watch_entry].revents & POLLIN) changed |= ServeWatch(reader);
    if (changed) {
      std::erase_if(reader.devices, [](const Device& device) { return device.fd < 0; });
      poll_set = PollSet(reader);
    }
  }
  // The stop eventfd is closed by StopRecording after the join.
  for (const Device& device : reader.devices) {
    if (device.fd >= 0) close(device.fd);
  }
  if (reader.watch_fd >= 0) close(reader.watch_fd);
  return nullptr;
}

bool StartRecording() {
  g_stop_efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (g_stop_efd < 0) {
    const int error = errno;
    g_warning("ptt_hook: eventfd failed: %s", g_strerror(error));
    return false;
  }
  g_running = true;
  g_thread = g_thread_new("ptt-evdev", EvdevThreadFunc, nullptr);
  return true;
}

// Stops the reader and empties the key-state table. Returns the actions of the keys that were
// held, for the caller to let go of.
std::vector<std::string> StopRecording() {
  if (g_pump_source != nullptr) {
    g_source_destroy(g_pump_source);
    g_clear_pointer(&g_pump_source, g_source_unref);
  }
  if (g_thread != nullptr) {
    g_running = false;
    if (g_stop_efd >= 0) {
      const uint64_t one = 1;
      // A count of 1 cannot overflow the eventfd, so this write cannot fail.
      (void)!write(g_stop_efd, &one, sizeof one);
    }
    g_thread_join(g_thread);
    g_thread = nullptr;
  }
  if (g_stop_efd >= 0) {
    close(g_stop_efd);
    g_stop_efd = -1;
  }
  std::vector<std::string> held;
  std::lock_guard lock(g_mutex);
  for (auto& [code, action] : g_key_down) held.push_back(std::move(action));
  g_key_down.clear();
  return held;
}

void ClearBindings() {
  std::lock_guard lock(g_mutex);
  g_code_to_action.clear();
}

// ---------------------------------------------------------------------------
// Method channel "corvel/ptt_hook".

FlMethodResponse* Success() { return FL_METHOD_RESPONSE(fl_method_success_response_new(nullptr)); }

FlMethodResponse* Error(const char* code, const char* message) {
  return FL_METHOD_RESPONSE(fl_method_error_response_new(code, message, nullptr));
}

bool HasType(FlValue* value, FlValueType type) {
  return value != nullptr && fl_value_get_type(value) == type;
}

FlMethodResponse* HandleRegister(FlValue* args) {
  if (!HasType(args, FL_VALUE_TYPE_MAP)) return Error("invalid_args", "register requires a map");
  FlValue* action_value = fl_value_lookup_string(args, "action");
  FlValue* keycode_value = fl_value_lookup_string(args, "keycode");
  if (!HasType(action_value, FL_VALUE_TYPE_STRING) || !HasType(keycode_value, FL_VALUE_TYPE_INT)) {
    return Error("invalid_args", "register requires {action: String, keycode: int}");
  }
  std::string action = fl_value_get_string(action_value);
  if (action != "ptt" && action != "mute" && action != "deafen") {
    return Error("invalid_args", "action must be ptt|mute|deafen");
  }
  const int code = EvdevCodeFromHid(fl_value_get_int(keycode_value));
  if (code == 0) return Success();
  {
    // A held key stays held under the action it was pressed with: its release closes the gate
    // it opened and gives the Dart side the release of its press.
    std::lock_guard lock(g_mutex);
    g_code_to_action[code] = std::move(action);
  }
  if (g_thread == nullptr) {
    // The binding stays, so the next "register" tries to start again.
    if (!StartRecording()) return Error("record_failed", "could not start global key monitor");
    if (g_pump_source == nullptr && g_main_ctx != nullptr) StartPump();
  }
  return Success();
}

// Keys still held are let go as if they came up, and their releases reach the Dart side before
// the answer, behind the edges the reader had queued.
FlMethodResponse* HandleUnregister() {
  const std::vector<std::string> held = StopRecording();
  DeliverPendingEdges();
  for (const std::string& action : held) ActOnEdge(action, false);
  DeliverPendingEdges();
  ClearBindings();
  return Success();
}

// Every call starts from the defaults; nothing carries over from the last.
FlMethodResponse* HandleSetPttTrack(FlValue* args) {
  std::string track_id;
  double gain = 2.0;
  bool cue = true;
  if (HasType(args, FL_VALUE_TYPE_MAP)) {
    FlValue* value = fl_value_lookup_string(args, "trackId");
    if (HasType(value, FL_VALUE_TYPE_STRING)) track_id = fl_value_get_string(value);
    value = fl_value_lookup_string(args, "gain");
    if (HasType(value, FL_VALUE_TYPE_FLOAT)) gain = fl_value_get_float(value);
    if (HasType(value, FL_VALUE_TYPE_INT)) gain = static_cast<double>(fl_value_get_int(value));
    value = fl_value_lookup_string(args, "cue");
    if (HasType(value, FL_VALUE_TYPE_BOOL)) cue = fl_value_get_bool(value);
  }
  g_ptt_armed = !track_id.empty();
  g_ptt_cue = cue;
  if (g_ptt_set_track != nullptr) g_ptt_set_track(track_id.c_str(), gain);
  return Success();
}

void Respond(FlMethodCall* call, FlMethodResponse* response) {
  GError* error = nullptr;
  if (!fl_method_call_respond(call, response, &error)) {
    g_warning("ptt_hook: failed to respond: %s", error != nullptr ? error->message : "unknown");
  }
  g_clear_error(&error);
  g_object_unref(response);
}

// Called by the embedder on the main thread for each call from the Dart side.
void MethodCallCb(FlMethodChannel*, FlMethodCall* call, gpointer) {
  const gchar* method = fl_method_call_get_name(call);
  FlValue* args = fl_method_call_get_args(call);
  FlMethodResponse* response;
  if (strcmp(method, "register") == 0) {
    response = HandleRegister(args);
  } else if (strcmp(method, "unregister") == 0) {
    response = HandleUnregister();
  } else if (strcmp(method, "setPttTrack") == 0) {
    response = HandleSetPttTrack(args);
  } else {
    response = FL_METHOD_RESPONSE(fl_method_not_implemented_response_new());
  }
  Respond(call, response);
}

// The gate is a library loaded with the program; it is found by name so that
// the host runs (without a gate) where it is missing.
void LookUpGate() {
  g_ptt_set_enabled = reinterpret_cast<SetEnabledFn>(dlsym(RTLD_DEFAULT, "corvel_ptt_set_enabled"));
  g_ptt_set_track = reinterpret_cast<SetTrackFn>(dlsym(RTLD_DEFAULT, "corvel_ptt_set_track"));
  if (DebugMode()) {
    g_message("ptt_hook: native gate %s", g_ptt_set_enabled != nullptr ? "resolved" : "NOT FOUND");
  }
}

}  // namespace

void Init(FlBinaryMessenger* messenger) {
  if (g_channel != nullptr) return;
  if (g_ptt_set_enabled == nullptr) LookUpGate();
  ptt_sound::Init();
  g_main_ctx = g_main_context_ref_thread_default();
  if (DebugMode()) {
    g_message("ptt_hook: g_main_ctx %s g_main_context_default()",
              g_main_ctx == g_main_context_default() ? "==" : "!=");
  }
  FlStandardMethodCodec* codec = fl_standard_method_codec_new();
  g_channel = fl_method_channel_new(messenger, "corvel/ptt_hook", FL_METHOD_CODEC(codec));
  fl_method_channel_set_method_call_handler(g_channel, MethodCallCb, nullptr, nullptr);
  g_object_unref(codec);
}

// The channel is going away, so held keys get no release edge and no cue; the gate alone must
// not stay open.
void Shutdown() {
  const std::vector<std::string> held = StopRecording();
  const bool ptt_held = std::find(held.begin(), held.end(), "ptt") != held.end();
  if (ptt_held && g_ptt_set_enabled != nullptr) g_ptt_set_enabled(false);
  ClearBindings();
  g_clear_object(&g_channel);
  // Edges still queued are dropped now rather than sent on a later channel.
  DeliverPendingEdges();
  g_clear_pointer(&g_main_ctx, g_main_context_unref);
  ptt_sound::Shutdown();
}

void SetInputDirForTesting(const char* dir) {
  g_return_if_fail(g_thread == nullptr);
  g_free(g_input_dir);
  g_input_dir = g_strdup(dir);
}

}  // namespace ptt_hook
