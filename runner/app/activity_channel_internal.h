// Parts of activity_channel that the host's tests reach directly.
#ifndef RUNNER_APP_ACTIVITY_CHANNEL_INTERNAL_H_
#define RUNNER_APP_ACTIVITY_CHANNEL_INTERNAL_H_

namespace activity_channel {

// Makes the channel scan `dir` instead of "/proc"; null restores "/proc". For tests, which build
// fixture process directories. Main thread.
void SetProcDirForTesting(const char* dir);

}  // namespace activity_channel

#endif  // RUNNER_APP_ACTIVITY_CHANNEL_INTERNAL_H_
