#include "x11_key_source.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XI2.h>
#include <X11/extensions/XInput2.h>
#include <glib.h>
#include <linux/input-event-codes.h>
#include <poll.h>

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <type_traits>

#include "poll_thread.h"

namespace ptt_hook {
namespace {

// With the evdev keycodes, which every X server reading the kernel's devices uses, an X keycode
// is the Linux key code plus 8; X keycodes end at 255.
constexpr int kEvdevKeycodeOffset = 8;
constexpr int kKeyCodeCount = 256 - kEvdevKeycodeOffset;

// Keys whose X keycodes tell the evdev keycodes from the older sets, which agree with them on
// the keys of the main block (Escape, digits, left Control) but not on right Control, the arrows
// or the function keys.
struct KeyName {
  const char* xkb_name;
  int linux_code;
};
constexpr KeyName kEvdevKeyNames[] = {
    {"ESC", KEY_ESC},        {"AE01", KEY_1},     {"LCTL", KEY_LEFTCTRL}, {"FK09", KEY_F9},
    {"RCTL", KEY_RIGHTCTRL}, {"RGHT", KEY_RIGHT}, {"UP", KEY_UP},
};

// The XInput 2 version announced: from 2.1 on, raw events reach a client while another one
// grabs the keyboard.
constexpr int kXIMajor = 2;
constexpr int kXIMinor = 1;

// The connections of running X key sources. Xlib's I/O error handler is one for the whole
// process and takes no user data: it looks the broken connection up here. The set lives on the
// heap and is never freed: exit() may run while a source's thread still reads its connection.
std::mutex g_owned_displays_mutex;
static_assert(std::is_trivially_destructible_v<std::mutex>);
std::set<Display*>& g_owned_displays = *new std::set<Display*>;  // guarded by the mutex
// The handler that was in place before ours (the toolkit's exits the process), for every other
// connection. Set once, on the main thread.
XIOErrorHandler g_next_io_error_handler = nullptr;

bool IsOwnedDisplay(Display* display) {
  std::lock_guard lock(g_owned_displays_mutex);
  return g_owned_displays.count(display) != 0;
}

// Called by Xlib on the thread whose call found a connection broken. For our connections nothing
// is to be done here: the exit handler marks the source lost and Xlib then returns to it.
int OnIOError(Display* display) {
  if (IsOwnedDisplay(display)) return 0;
  return g_next_io_error_handler != nullptr ? g_next_io_error_handler(display) : 0;
}

// Main thread.
void AdoptDisplay(Display* display) {
  static std::once_flag installed;
  std::call_once(installed, [] { g_next_io_error_handler = XSetIOErrorHandler(OnIOError); });
  std::lock_guard lock(g_owned_displays_mutex);
  g_owned_displays.insert(display);
}

// Main thread. Closing may find the connection broken too: it stays ours until it is closed.
void CloseOwnedDisplay(Display* display) {
  XCloseDisplay(display);
  std::lock_guard lock(g_owned_displays_mutex);
  g_owned_displays.erase(display);
}

// The first protocol error an ErrorTrap caught, 0 for none.
int g_trapped_error_code = 0;

// While it lives, protocol errors are recorded instead of going to the default handler, which
// exits, or to the toolkit's. For setting up, on the main thread, where no other X client code
// runs meanwhile.
class ErrorTrap {
 public:
  ErrorTrap() : previous_(XSetErrorHandler(Record)) { g_trapped_error_code = 0; }
  ~ErrorTrap() { XSetErrorHandler(previous_); }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Waits for the server to have handled every request so far; false if one failed.
  bool Sync(Display* display) {
    XSync(display, False);
    return g_trapped_error_code == 0;
  }

 private:
  static int Record(Display*, XErrorEvent* error) {
    if (g_trapped_error_code == 0) g_trapped_error_code = error->error_code;
    return 0;
  }

  XErrorHandler previous_;
};

// Why the X server cannot serve as a key source, or null when it can.
const char* SessionRefusal() {
  const char* wayland_display = g_getenv("WAYLAND_DISPLAY");
  if (wayland_display != nullptr && *wayland_display != '\0') return "WAYLAND_DISPLAY is set";
  if (g_strcmp0(g_getenv("XDG_SESSION_TYPE"), "wayland") == 0) return "the session is Wayland";
  const char* x_display = g_getenv("DISPLAY");
  if (x_display == nullptr || *x_display == '\0') return "DISPLAY is not set";
  return nullptr;
}

// Why the server's keymap does not number keys as the evdev keycodes do, or null when it does.
const char* KeymapRefusal(Display* display) {
  int opcode, event_base, error_base, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (!XkbQueryExtension(display, &opcode, &event_base, &error_base, &major, &minor)) {
    return "the server has no XKEYBOARD extension";
  }
  XkbDescPtr keyboard = XkbGetMap(display, 0, XkbUseCoreKbd);
  if (keyboard == nullptr) return "the server does not describe its keyboard";
  if (XkbGetNames(display, XkbKeyNamesMask, keyboard) != Success || keyboard->names == nullptr ||
      keyboard->names->keys == nullptr) {
    XkbFreeKeyboard(keyboard, 0, True);
    return "the server does not name its keys";
  }
  const char* refusal = nullptr;
  for (const KeyName& key : kEvdevKeyNames) {
    int keycode = key.linux_code + kEvdevKeycodeOffset;
    const char* name = keycode <= keyboard->max_key_code ? keyboard->names->keys[keycode].name : "";
    if (std::string_view(name, strnlen(name, XkbKeyNameLength)) != key.xkb_name) {
      refusal = "its keycodes are not the evdev ones";
      break;
    }
  }
  XkbFreeKeyboard(keyboard, 0, True);
  return refusal;
}

// Asks for the raw key events of every master keyboard; each slave's edge then arrives once, from
// its master, and whatever the focus or a grab.
bool SelectRawKeyEvents(Display* display) {
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XIEventMask mask = {.deviceid = XIAllMasterDevices, .mask_len = sizeof bits, .mask = bits};
  return XISelectEvents(display, DefaultRootWindow(display), &mask, 1) == Success;
}

// Linux key codes an X keycode can carry, as a set that one thread writes and another reads.
class KeyCodeSet {
 public:
  void Assign(const Bindings& bindings) {
    std::array<uint64_t, kWords> words{};
    for (const auto& [code, action] : bindings) {
      if (code >= 0 && code < kKeyCodeCount) words[code / 64] |= uint64_t{1} << (code % 64);
    }
    for (size_t i = 0; i < kWords; ++i) words_[i].store(words[i], std::memory_order_relaxed);
  }

  bool Contains(int code) const {
    return (words_[code / 64].load(std::memory_order_relaxed) >> (code % 64)) & 1;
  }

 private:
  static constexpr size_t kWords = (kKeyCodeCount + 63) / 64;
  std::array<std::atomic<uint64_t>, kWords> words_{};
};

class X11KeySource final : public KeySource {
 public:
  X11KeySource() = default;
  ~X11KeySource() override { Stop(); }

  const char* Name() const override { return "x11"; }
  StartResult Start(const Bindings& bindings, KeySink& sink) override;
  void UpdateBindings(const Bindings& bindings) override { bound_.Assign(bindings); }
  void Stop() override;

 private:
  // Opens the connection and asks for raw key events; the reason when that fails.
  const char* Connect();
  // Called by Xlib, after OnIOError, on the thread whose call found our connection broken.
  static void OnConnectionLost(Display* display, void* source);

  // The source's thread: reads the connection until Stop or until it breaks.
  void Serve();
  void DrainEvents();
  void HandleRawKey(const XIRawEvent& raw, bool down);

  Display* display_ = nullptr;
  int xi_opcode_ = 0;
  KeySink* sink_ = nullptr;
  KeyCodeSet bound_;
  std::atomic<bool> connection_lost_ = false;
  std::bitset<kKeyCodeCount> reported_down_;  // Serve's thread only
  PollThread thread_;                         // runs Serve
};

KeySource::StartResult X11KeySource::Start(const Bindings& bindings, KeySink& sink) {
  Stop();
  connection_lost_ = false;
  const char* refusal = SessionRefusal();
  if (refusal == nullptr) refusal = Connect();
  if (refusal == nullptr && !thread_.Open()) refusal = "no eventfd";
  if (refusal != nullptr) {
    g_debug("ptt_hook: no keys from the X server: %s", refusal);
    Stop();
    return StartResult::kFailed;
  }
  bound_.Assign(bindings);
  sink_ = &sink;
  reported_down_.reset();
  thread_.Start("ptt-x11", [this] { Serve(); });
  return StartResult::kAvailable;
}

const char* X11KeySource::Connect() {
  display_ = XOpenDisplay(nullptr);
  if (display_ == nullptr) return "cannot open the display";
  AdoptDisplay(display_);
  XSetIOErrorExitHandler(display_, OnConnectionLost, this);
  ErrorTrap trap;

  int opcode, event_base, error_base;
  if (XQueryExtension(display_, "XWAYLAND", &opcode, &event_base, &error_base)) {
    return "the display is XWayland";
  }
  if (!XQueryExtension(display_, "XInputExtension", &xi_opcode_, &event_base, &error_base)) {
    return "the server has no XInput extension";
  }
  int major = kXIMajor, minor = kXIMinor;
  if (XIQueryVersion(display_, &major, &minor) != Success ||
      major * 100 + minor < kXIMajor * 100 + kXIMinor) {
    return "the server's XInput is older than 2.1";
  }
  if (const char* keymap_refusal = KeymapRefusal(display_)) return keymap_refusal;
  if (!SelectRawKeyEvents(display_) || !trap.Sync(display_)) {
    return "the server refused raw key events";
  }
  return connection_lost_ ? "the connection broke" : nullptr;
}

void X11KeySource::Stop() {
  thread_.Stop();
  if (display_ != nullptr) {
    CloseOwnedDisplay(display_);
    display_ = nullptr;
  }
  sink_ = nullptr;
}

void X11KeySource::OnConnectionLost(Display* display, void* source) {
  // Xlib locks the display for this thread before it calls the handlers, expecting the process to
  // exit; left locked, it would block XCloseDisplay on the main thread for ever.
  XUnlockDisplay(display);
  static_cast<X11KeySource*>(source)->connection_lost_ = true;
}

// Runs on the source's thread.
void X11KeySource::Serve() {
  pollfd fds[] = {{.fd = ConnectionNumber(display_), .events = POLLIN, .revents = 0},
                  thread_.StopEntry()};
  for (;;) {
    DrainEvents();
    if (connection_lost_) break;
    const PollThread::WaitResult woken = thread_.Wait(fds);
    if (woken == PollThread::WaitResult::kStopped) return;
    if (woken == PollThread::WaitResult::kFailed) break;
  }
  g_debug("ptt_hook: lost the connection to the X server");
  sink_->OnAvailable(*this, false);
}

// Runs on the source's thread. Reading may find the connection broken (connection_lost_).
void X11KeySource::DrainEvents() {
  while (!connection_lost_ && XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    XGenericEventCookie& cookie = event.xcookie;
    if (cookie.type != GenericEvent || cookie.extension != xi_opcode_ ||
        !XGetEventData(display_, &cookie)) {
      continue;
    }
    if (cookie.evtype == XI_RawKeyPress || cookie.evtype == XI_RawKeyRelease) {
      HandleRawKey(*static_cast<XIRawEvent*>(cookie.data), cookie.evtype == XI_RawKeyPress);
    }
    XFreeEventData(display_, &cookie);
  }
}

// Runs on the source's thread. A press is reported once, for bound keys; the release of a key
// reported down is reported even if the key was unbound meanwhile, so that none stays held.
void X11KeySource::HandleRawKey(const XIRawEvent& raw, bool down) {
  // Servers make no raw events for auto-repeat; one that did would mark them so.
  if (raw.flags & XIKeyRepeat) return;
  int code = raw.detail - kEvdevKeycodeOffset;
  if (code < 0 || code >= kKeyCodeCount) return;
  if (down == reported_down_[code]) return;
  if (down && !bound_.Contains(code)) return;
  reported_down_[code] = down;
  sink_->OnKey(*this, code, down);
}

}  // namespace

std::unique_ptr<KeySource> NewX11KeySource() { return std::make_unique<X11KeySource>(); }

}  // namespace ptt_hook
