// Types on a test's X server as a user would (XTEST), and looks at and ends its clients, from a
// connection of the test's own.
#ifndef TESTS_SUPPORT_X_KEYBOARD_H_
#define TESTS_SUPPORT_X_KEYBOARD_H_

#include <sys/types.h>

#include <functional>
#include <optional>
#include <set>
#include <string>

struct _XDisplay;  // Xlib's Display; Xlib's headers stay out: their macros clash with GoogleTest's.

namespace corvel_test {

// Keys are named by their keysyms, the XK_ values of <X11/keysym.h>.
class XKeyboard {
 public:
  // Connects to `display`; connected() tells whether that worked and the server has XTEST.
  explicit XKeyboard(const std::string& display);
  ~XKeyboard();
  XKeyboard(const XKeyboard&) = delete;
  XKeyboard& operator=(const XKeyboard&) = delete;

  bool connected() const { return connected_; }
  // Whether the connection broke (the server went away). The test process lives on.
  bool broken() const { return broken_; }
  ::_XDisplay* display() const { return display_; }

  // The X keycode the server's keymap gives `keysym`; 0 for none.
  int Keycode(unsigned long keysym) const;
  // Presses or releases the key, and waits for the server to have handled it.
  void Key(unsigned long keysym, bool down);
  void Tap(unsigned long keysym);
  // Grabs the keyboard on the root window, as a game or an open menu does; false if refused.
  bool GrabKeyboard();

  // The resource bases of the server's clients: each client's resource ids begin there.
  std::set<unsigned long> ClientBases();
  // Ends the client whose resource base is `base`, as xkill does.
  void KillClient(unsigned long base);
  // The process of the server (at the other end of a local connection); -1 if unknown.
  pid_t ServerPid() const;

 private:
  static void OnBroken(::_XDisplay* display, void* self);

  ::_XDisplay* display_;
  bool connected_ = false;
  bool broken_ = false;
};

// The resource base of the one client that connected to `keyboard`'s server while `action` ran;
// nullopt when there was not exactly one.
std::optional<unsigned long> ClientConnectedDuring(XKeyboard& keyboard,
                                                   const std::function<void()>& action);

}  // namespace corvel_test

#endif  // TESTS_SUPPORT_X_KEYBOARD_H_
