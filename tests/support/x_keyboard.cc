#include "x_keyboard.h"

#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>
#include <sys/socket.h>

#include <vector>

namespace corvel_test {

XKeyboard::XKeyboard(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
  if (display_ == nullptr) return;
  XSetIOErrorExitHandler(display_, OnBroken, this);
  int event_base, error_base, major, minor;
  connected_ = XTestQueryExtension(display_, &event_base, &error_base, &major, &minor);
}

XKeyboard::~XKeyboard() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

// Called by Xlib when the connection broke, instead of its exit: the test process lives on.
void XKeyboard::OnBroken(Display*, void* self) { static_cast<XKeyboard*>(self)->broken_ = true; }

int XKeyboard::Keycode(unsigned long keysym) const { return XKeysymToKeycode(display_, keysym); }

void XKeyboard::Key(unsigned long keysym, bool down) {
  XTestFakeKeyEvent(display_, Keycode(keysym), down ? True : False, CurrentTime);
  XSync(display_, False);
}

void XKeyboard::Tap(unsigned long keysym) {
  Key(keysym, true);
  Key(keysym, false);
}

bool XKeyboard::GrabKeyboard() {
  const int result = XGrabKeyboard(display_, DefaultRootWindow(display_), False, GrabModeAsync,
                                   GrabModeAsync, CurrentTime);
  XSync(display_, False);
  return result == GrabSuccess;
}

std::set<unsigned long> XKeyboard::ClientBases() {
  int count = 0;
  XResClient* clients = nullptr;
  std::set<unsigned long> bases;
  if (!XResQueryClients(display_, &count, &clients)) return bases;
  for (int i = 0; i < count; ++i) bases.insert(clients[i].resource_base);
  XFree(clients);
  return bases;
}

void XKeyboard::KillClient(unsigned long base) {
  XKillClient(display_, base);
  XSync(display_, False);
}

pid_t XKeyboard::ServerPid() const {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(ConnectionNumber(display_), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    return -1;
  }
  return peer.pid;
}

std::optional<unsigned long> ClientConnectedDuring(XKeyboard& keyboard,
                                                   const std::function<void()>& action) {
  const std::set<unsigned long> before = keyboard.ClientBases();
  action();
  std::vector<unsigned long> added;
  for (unsigned long base : keyboard.ClientBases()) {
    if (!before.count(base)) added.push_back(base);
  }
  if (added.size() != 1) return std::nullopt;
  return added[0];
}

}  // namespace corvel_test
