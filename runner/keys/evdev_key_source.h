// Keys from the kernel's event devices (the evdev interface), read on the thread "ptt-evdev".
#ifndef RUNNER_KEYS_EVDEV_KEY_SOURCE_H_
#define RUNNER_KEYS_EVDEV_KEY_SOURCE_H_

#include <memory>
#include <string>

#include "key_source.h"

namespace ptt_hook {

// Reads every device of the folder that reports keys, and the devices plugged in while it runs.
// Start answers kAvailable when a keyboard (a device with keys below the buttons) could be opened,
// kPending when none could: a readable game pad or mouse alone does not deliver the keys one binds.
// The source then keeps watching the folder and tells OnAvailable(true) once a keyboard can be
// read. It never
// reports OnAvailable(false). Each device is asked (EVIOCSMASK) for the bound keys only, where
// its kernel allows. Start fails only when the thread's wake-up eventfd is refused.
class EvdevKeySource : public KeySource {
 public:
  // From now until stopped, logs the warning about input permissions whenever no device is
  // readable and some were refused: now, and for each further refused device. For when no other
  // source delivers keys either. Main thread, while running.
  virtual void WarnWhileUnreadable() = 0;
};

// A source reading the event devices in `dir` ("/dev/input" outside tests).
std::unique_ptr<EvdevKeySource> NewEvdevKeySource(std::string dir);

}  // namespace ptt_hook

#endif  // RUNNER_KEYS_EVDEV_KEY_SOURCE_H_
