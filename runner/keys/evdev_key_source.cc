#include "evdev_key_source.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <linux/input.h>
#include <poll.h>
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
#include <mutex>
#include <set>
#include <vector>

#include "poll_thread.h"
#include "ptt_debug.h"

namespace ptt_hook {
namespace {

constexpr int kKeyAutoRepeat = 2;
constexpr short kDeviceGoneEvents = POLLERR | POLLHUP | POLLNVAL;
// udev creates the node and sets its owner and mode afterwards; a node may also be renamed into
// the folder. Each of these may make a device readable.
constexpr uint32_t kNodeAppearedEvents = IN_CREATE | IN_MOVED_TO | IN_ATTRIB;
static_assert(sizeof(input_event) == 24, "the reader reads whole 64-bit event records");

using KeyStates = std::bitset<KEY_CNT>;

// One input device the reader keeps open.
struct Device {
  int fd;
  std::string name;  // its entry in the device folder
  // Keys that this device's own records left down: the keys to let go of when it goes away.
  KeyStates down;
  // A SYN_DROPPED came: key records are unreliable until the next SYN_REPORT, when the device's
  // key states are read back.
  bool resync_pending = false;
  // It has keyboard keys; a device with buttons only (a game pad, a mouse) is read too, but does
  // not make this source one that delivers keys.
  bool keyboard = false;
};

bool ReportsKeyEvents(int fd) {
  uint32_t event_types = 0;
  return ioctl(fd, EVIOCGBIT(0, sizeof event_types), &event_types) >= 0 &&
         (event_types & (1u << EV_KEY)) != 0;
}

// Whether the device has keys of a keyboard (codes below the buttons'), or cannot tell.
bool HasKeyboardKeys(int fd) {
  std::array<uint8_t, (KEY_CNT + 7) / 8> bits{};
  if (ioctl(fd, EVIOCGBIT(EV_KEY, bits.size()), bits.data()) < 0) return true;
  for (size_t code = KEY_ESC; code < BTN_MISC; ++code) {
    if ((bits[code / 8] >> (code % 8)) & 1) return true;
  }
  return false;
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

template <size_t kBits>
std::array<uint8_t, (kBits + 7) / 8> BitBytes(const std::bitset<kBits>& bits) {
  std::array<uint8_t, (kBits + 7) / 8> bytes{};
  for (size_t i = 0; i < kBits; ++i) {
    if (bits[i]) bytes[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  return bytes;
}

bool SetEventMask(int fd, uint32_t type, const void* bytes, size_t size) {
  input_mask mask{
      .type = type,
      .codes_size = static_cast<uint32_t>(size),
      .codes_ptr = reinterpret_cast<uintptr_t>(bytes),
  };
  return ioctl(fd, EVIOCSMASK, &mask) == 0;
}

// Asks the kernel to queue for this reader only key events of the bound keys: every other key
// and every other kind of event (motion, scan codes, LEDs) would only wake the reader. Events of
// type EV_SYN are never masked, so SYN_DROPPED still arrives. A kernel that refuses masks (before
// Linux 4.4: EINVAL or ENOTTY) keeps queuing everything, which the reader filters as before.
void RestrictToKeys(int fd, const KeyStates& bound) {
  std::bitset<EV_CNT> types;
  types[EV_SYN] = true;
  types[EV_KEY] = true;
  const auto type_bytes = BitBytes(types);
  const auto key_bytes = BitBytes(bound);
  SetEventMask(fd, 0, type_bytes.data(), type_bytes.size());
  SetEventMask(fd, EV_KEY, key_bytes.data(), key_bytes.size());
}

bool IsNode(int fd, const struct stat& node) {
  struct stat open_node;
  return fstat(fd, &open_node) == 0 && open_node.st_dev == node.st_dev &&
         open_node.st_ino == node.st_ino;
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

KeyStates BoundKeys(const Bindings& bindings) {
  KeyStates bound;
  for (const auto& [code, action] : bindings) {
    if (code >= 0 && code < KEY_CNT) bound[code] = true;
  }
  return bound;
}

class EvdevSource final : public EvdevKeySource {
 public:
  explicit EvdevSource(std::string dir) : dir_(std::move(dir)) {}
  ~EvdevSource() override { Stop(); }

  const char* Name() const override { return "evdev"; }
  StartResult Start(const Bindings& bindings, KeySink& sink) override;
  void UpdateBindings(const Bindings& bindings) override;
  void Stop() override;
  void WarnWhileUnreadable() override;

 private:
  void Run();

  void OnDeviceOpened(bool keyboard);
  void WarnIfNothingReadable();

  KeyStates DownOnOtherDevices(const Device& gone) const;
  void DropDevice(Device& device);
  void Resync(Device& device);
  void ProcessRecord(Device& device, const input_event& record);
  bool DrainDevice(Device& device);
  bool OpenDevice(const char* name, bool hot_plugged);
  bool ScanDevices(bool hot_plugged);
  bool ServeWatch();
  std::vector<pollfd> PollSet() const;
  bool ServeDevices(const std::vector<pollfd>& poll_set);
  void ForgetDroppedDevices();

  const std::string dir_;
  KeySink* sink_ = nullptr;
  PollThread thread_;  // the reader; its stop eventfd is opened by Start, closed by Stop

  // Guards bound_, and the opening and closing of devices: the reader holds it while it changes
  // devices_ or closes a device, the main thread while it asks the devices for new keys.
  std::mutex devices_mutex_;
  KeyStates bound_;  // the bound keys

  // The reader's own, from Start's scan until the thread ends; read by UpdateBindings too.
  std::vector<Device> devices_;  // in the order they were opened
  int watch_fd_ = -1;            // inotify on dir_; -1 when it cannot be watched
  // Device entries whose open was refused (EACCES), counted once each however often they are
  // seen, and forgotten once readable.
  std::set<std::string> refused_;
  bool announced_available_ = false;

  // What the main thread reads of the reader's devices, for the permission warning.
  std::atomic<int> keyboard_count_{0};
  std::atomic<int> refused_count_{0};
  std::atomic<bool> warn_unreadable_{false};
};

EvdevSource::StartResult EvdevSource::Start(const Bindings& bindings, KeySink& sink) {
  if (!thread_.Open()) {
    const int error = errno;
    g_warning("ptt_hook: eventfd failed: %s", g_strerror(error));
    return StartResult::kFailed;
  }
  sink_ = &sink;
  {
    std::lock_guard lock(devices_mutex_);
    bound_ = BoundKeys(bindings);
  }
  watch_fd_ = WatchInputDir(dir_);
  ScanDevices(false);
  // From here on the reader's own.
  const bool available = keyboard_count_.load() > 0;
  announced_available_ = available;
  thread_.Start("ptt-evdev", [this] { Run(); });
  return available ? StartResult::kAvailable : StartResult::kPending;
}

// The devices are asked for the new keys here, so that a key bound when this returns is heard.
void EvdevSource::UpdateBindings(const Bindings& bindings) {
  std::lock_guard lock(devices_mutex_);
  bound_ = BoundKeys(bindings);
  for (const Device& device : devices_) {
    if (device.fd >= 0) RestrictToKeys(device.fd, bound_);
  }
}

void EvdevSource::Stop() {
  thread_.Stop();
  warn_unreadable_ = false;
}

void EvdevSource::WarnWhileUnreadable() {
  warn_unreadable_ = true;
  WarnIfNothingReadable();
}

// Any thread.
void EvdevSource::WarnIfNothingReadable() {
  const int refused = refused_count_.load();
  if (!warn_unreadable_.load() || keyboard_count_.load() > 0 || refused == 0) return;
  g_warning(
      "ptt_hook: no readable input devices (%d permission-denied). Add your user to the 'input' "
      "group for global push-to-talk (sudo usermod -aG input $USER, then log out and back in).",
      refused);
}

// Reader thread, and Start's scan.
void EvdevSource::OnDeviceOpened(bool keyboard) {
  if (!keyboard) return;
  ++keyboard_count_;
  // Start answers for the devices its own scan opens.
  if (announced_available_ || !thread_.Running()) return;
  announced_available_ = true;
  sink_->OnAvailable(*this, true);
}

// The keys that the open devices other than `gone` report down, each device asked once.
KeyStates EvdevSource::DownOnOtherDevices(const Device& gone) const {
  KeyStates down;
  for (const Device& device : devices_) {
    if (&device != &gone && device.fd >= 0) down |= ReadKeyStates(device.fd);
  }
  return down;
}

// Closes a device that was unplugged or failed. The keys it held are let go, unless another
// device still holds them down.
void EvdevSource::DropDevice(Device& device) {
  {
    std::lock_guard lock(devices_mutex_);
    close(device.fd);
    device.fd = -1;
  }
  if (device.down.none()) return;
  const KeyStates released = device.down & ~DownOnOtherDevices(device);
  for (size_t code = 0; code < released.size(); ++code) {
    if (released[code]) sink_->OnKey(*this, static_cast<int>(code), false);
  }
}

// After dropped events, what the device reports down is the truth: keys it let go meanwhile are
// released, keys it pressed meanwhile are pressed.
void EvdevSource::Resync(Device& device) {
  const KeyStates now = ReadKeyStates(device.fd);
  const KeyStates changed = now ^ device.down;
  device.down = now;
  for (size_t code = 0; code < changed.size(); ++code) {
    if (changed[code]) sink_->OnKey(*this, static_cast<int>(code), now[code]);
  }
}

void EvdevSource::ProcessRecord(Device& device, const input_event& record) {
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
  sink_->OnKey(*this, record.code, down);
}

// Reads whole records until the device is drained. Returns false when the device failed (a read
// error or its end), so that it is dropped.
bool EvdevSource::DrainDevice(Device& device) {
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

// Opens the event device `name` of the folder when it reports keys. A node that is already open
// (a change of its attributes) is left alone, without opening it again; one that replaced an open
// node under the same name is opened anew. Devices are not grabbed: other programs keep receiving
// their events. Returns whether the device list changed.
bool EvdevSource::OpenDevice(const char* name, bool hot_plugged) {
  if (strncmp(name, "event", 5) != 0) return false;
  const std::string path = dir_ + "/" + name;
  struct stat node;
  if (stat(path.c_str(), &node) != 0) return false;
  Device* replaced = nullptr;
  for (Device& device : devices_) {
    if (device.fd < 0 || device.name != name) continue;
    if (IsNode(device.fd, node)) return false;
    replaced = &device;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const bool newly_refused = errno == EACCES && refused_.insert(name).second;
    refused_count_ = static_cast<int>(refused_.size());
    if (newly_refused && hot_plugged) WarnIfNothingReadable();
    return false;
  }
  refused_.erase(name);
  refused_count_ = static_cast<int>(refused_.size());
  if (replaced != nullptr) DropDevice(*replaced);
  if (!ReportsKeyEvents(fd)) {
    close(fd);
    return replaced != nullptr;
  }
  {
    std::lock_guard lock(devices_mutex_);
    RestrictToKeys(fd, bound_);
    devices_.push_back({.fd = fd, .name = name, .down = {}, .keyboard = HasKeyboardKeys(fd)});
  }
  OnDeviceOpened(devices_.back().keyboard);
  if (hot_plugged && ptt_debug::Enabled())
    g_message("ptt_hook: input device added: %s", path.c_str());
  return true;
}

// Opens every event device of the folder that is not open yet. Returns whether the device list
// changed.
bool EvdevSource::ScanDevices(bool hot_plugged) {
  bool changed = false;
  if (DIR* dir = opendir(dir_.c_str())) {
    while (const dirent* entry = readdir(dir)) changed |= OpenDevice(entry->d_name, hot_plugged);
    closedir(dir);
  }
  return changed;
}

// Opens the devices that appeared in the folder. Returns whether the device list changed.
bool EvdevSource::ServeWatch() {
  alignas(inotify_event) char buffer[4096];
  bool changed = false;
  ssize_t n;
  while ((n = read(watch_fd_, buffer, sizeof buffer)) > 0) {
    for (ssize_t offset = 0; offset < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        // Some appearances were lost: look at the whole folder again.
        changed |= ScanDevices(true);
      } else if (event->len > 0) {
        changed |= OpenDevice(event->name, true);
      }
    }
  }
  return changed;
}

void EvdevSource::ForgetDroppedDevices() {
  std::lock_guard lock(devices_mutex_);
  std::erase_if(devices_, [](const Device& device) { return device.fd < 0; });
  keyboard_count_ = static_cast<int>(
      std::count_if(devices_.begin(), devices_.end(), [](const Device& d) { return d.keyboard; }));
}

// One entry per device, in the order they were opened, then the folder watch, then the stop
// eventfd, last. poll ignores the watch entry when there is no watch (-1).
std::vector<pollfd> EvdevSource::PollSet() const {
  std::vector<pollfd> poll_set;
  for (const Device& device : devices_) {
    poll_set.push_back({.fd = device.fd, .events = POLLIN, .revents = 0});
  }
  poll_set.push_back({.fd = watch_fd_, .events = POLLIN, .revents = 0});
  poll_set.push_back(thread_.StopEntry());
  return poll_set;
}

// Serves one wake-up of the device entries, which lead the poll set in the order of devices_.
// Returns whether a device went away; its entry is marked with -1.
bool EvdevSource::ServeDevices(const std::vector<pollfd>& poll_set) {
  bool device_gone = false;
  for (size_t i = 0; i < devices_.size(); ++i) {
    Device& device = devices_[i];
    const short revents = poll_set[i].revents;
    if (device.fd < 0) continue;
    const bool failed = (revents & POLLIN) && !DrainDevice(device);
    if (failed || (revents & kDeviceGoneEvents)) {
      DropDevice(device);
      device_gone = true;
    }
  }
  return device_gone;
}

// The reader thread. Stopping at once: events pending in the last wake-up are not delivered.
void EvdevSource::Run() {
  std::vector<pollfd> poll_set = PollSet();
  while (thread_.Wait(poll_set) == PollThread::WaitResult::kReady) {
    const size_t watch_entry = devices_.size();
    bool changed = ServeDevices(poll_set);
    if (poll_set[watch_entry].revents & POLLIN) changed |= ServeWatch();
    if (changed) {
      ForgetDroppedDevices();
      poll_set = PollSet();
    }
  }
  // The stop eventfd is closed by Stop after the join.
  std::lock_guard lock(devices_mutex_);
  for (const Device& device : devices_) {
    if (device.fd >= 0) close(device.fd);
  }
  devices_.clear();
  if (watch_fd_ >= 0) close(watch_fd_);
  watch_fd_ = -1;
}

}  // namespace

std::unique_ptr<EvdevKeySource> NewEvdevKeySource(std::string dir) {
  return std::make_unique<EvdevSource>(std::move(dir));
}

}  // namespace ptt_hook
