// A fake of the kernel's input devices for tests of the global key monitor.
//
// A FakeInputDir is a temporary folder of FIFOs named event*: writing a 24-byte record to a FIFO
// is a key event, closing its writer is an unplug (POLLHUP), creating one while the monitor runs
// is a hot-plug. Tests that load the monitor point it at the folder; tests of the bundle enter a
// private mount namespace once and bind-mount the folder on "/dev/input" (DevInputMount), which
// child processes inherit. The shim (evdev_shim.c, linked or preloaded) answers EVIOCGBIT and
// EVIOCGKEY for the FIFOs, stores the masks EVIOCSMASK sets (which Write honours as the kernel
// does), refuses mode-0 FIFOs with EACCES and fails eventfd on request.
#ifndef TESTS_FAKES_EVDEV_FAKE_EVDEV_FAKE_H_
#define TESTS_FAKES_EVDEV_FAKE_EVDEV_FAKE_H_

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace evdev_fake {

// Moves this process into a mount namespace of its own, so that the bind
// mounts of the fakes never reach the machine. Call before any thread starts
// (unshare refuses a process that runs threads). Returns "" on success, or
// why it is impossible here.
std::string EnterPrivateMountNamespace();

// For tests (evdev_fake_gtest.cc enters the namespace in a global test
// environment): why this process cannot fake /dev/input, or "" when it can.
// Tests skip with this text.
std::string Unavailable();

// Path of the shim library, for LD_PRELOAD of a child process. A child built
// with the address sanitizer would need that runtime ahead of it in
// LD_PRELOAD; test programs built with a sanitizer link the shim instead.
std::string ShimLibraryPath();

// Environment variable naming a file: while that file exists, eventfd fails
// in processes that have the shim (see evdev_shim.c).
inline constexpr const char* kEventfdFailEnv = "CORVEL_FAKE_EVENTFD_FAIL";

// Event codes and values used by the tests.
inline constexpr uint16_t kEvSyn = 0;
inline constexpr uint16_t kEvKey = 1;
inline constexpr uint16_t kEvRel = 2;
inline constexpr uint16_t kSynReport = 0;
inline constexpr uint16_t kSynDropped = 3;
inline constexpr int32_t kRelease = 0;
inline constexpr int32_t kPress = 1;
inline constexpr int32_t kRepeat = 2;

enum class DeviceKind {
  kKeyboard,            // reports EV_KEY
  kPointer,             // reports only EV_SYN and EV_REL
  kKeyboardAndPointer,  // reports EV_KEY and EV_REL, as a mouse with buttons or a keyboard with a
                        // touch pad does
  kGamePad,             // reports EV_KEY with buttons only (no keyboard key), and EV_ABS; one the
                        // user may read on a stock desktop
  kRefused,             // mode 0: opening it fails with EACCES
};

class FakeInputDir {
 public:
  // Creates the folder, empty.
  FakeInputDir();
  ~FakeInputDir();
  FakeInputDir(const FakeInputDir&) = delete;
  FakeInputDir& operator=(const FakeInputDir&) = delete;

  // Adds the FIFO `name` (which should begin with "event") and, for a device that can be
  // opened, keeps a writer on it. The node appears in one step, in its final kind.
  void AddDevice(const std::string& name, DeviceKind kind = DeviceKind::kKeyboard);
  // Makes a refused device readable, as udev does when it sets a new node's mode.
  void GrantAccess(const std::string& name);

  // Makes the device refuse event masks (EVIOCSMASK fails with EINVAL), as kernels before Linux
  // 4.4 do. Takes effect for the next reader that asks.
  void RefuseMasks(const std::string& name);
  // Whether a record of this type and code written now reaches the device's reader: false when the
  // reader masked it out.
  bool Hears(const std::string& name, uint16_t type, uint16_t code) const;

  // Bytes written to the device that its reader has not read yet.
  size_t Unread(const std::string& name) const;

  // Writes one input event record to the device, unless its reader masked it out: then, as with
  // the kernel, the record is never queued and the reader does not wake. As the kernel does, a
  // SYN_REPORT that would end an empty packet (nothing queued since the last one) is not queued
  // either.
  void Write(const std::string& name, uint16_t type, uint16_t code, int32_t value);
  void Key(const std::string& name, uint16_t code, int32_t value) {
    Write(name, kEvKey, code, value);
  }
  // A key press or release followed by the synchronisation report, as a
  // keyboard sends them.
  void KeyWithSync(const std::string& name, uint16_t code, int32_t value);
  // The keys the device reports down when asked (EVIOCGKEY); none until set.
  void SetKeysDown(const std::string& name, const std::vector<uint16_t>& codes);

  // Closes the writer: the reader sees POLLHUP, as for an unplugged device.
  void Unplug(const std::string& name);
  // Removes the node, leaving its writer (if any) open, as a node that udev replaces.
  void RemoveNode(const std::string& name);

  // The folder, for the monitor to read and for files that tests put beside the FIFOs.
  const std::string& folder() const { return dir_.path(); }

 private:
  std::string SideFile(const char* kind, const std::string& name) const;
  // The writer's descriptor of the device.
  int Writer(const std::string& name) const;
  // The codes of `type` that the reader of `name` lets through, or nullopt when it masks none.
  std::optional<std::vector<bool>> ReaderMask(const std::string& name, uint16_t type) const;

  corvel_test::TempDir dir_;
  std::map<std::string, int> writers_;
  // Devices with records queued since their last SYN_REPORT.
  std::set<std::string> open_packets_;
};

// Bind-mounts a folder on "/dev/input" while it lives, for processes that read the real path.
// Call only when Unavailable() is empty (the process is in a mount namespace of its own).
class DevInputMount {
 public:
  explicit DevInputMount(const std::string& folder);
  ~DevInputMount();
  DevInputMount(const DevInputMount&) = delete;
  DevInputMount& operator=(const DevInputMount&) = delete;
};

}  // namespace evdev_fake

#endif  // TESTS_FAKES_EVDEV_FAKE_EVDEV_FAKE_H_
