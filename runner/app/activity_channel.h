// The "corvel/activity" method channel: tells the Dart side which programs run on the machine,
// by the command names of the processes listed in /proc.
#ifndef RUNNER_APP_ACTIVITY_CHANNEL_H_
#define RUNNER_APP_ACTIVITY_CHANNEL_H_

#include <flutter_linux/flutter_linux.h>

namespace activity_channel {

// Opens the channel on `messenger` and answers it from then on. Main thread; does nothing while
// the channel exists.
void Init(FlBinaryMessenger* messenger);

// Drops the channel. Main thread; safe to call without Init and more than once.
void Shutdown();

}  // namespace activity_channel

#endif  // RUNNER_APP_ACTIVITY_CHANNEL_H_
