// For tests: the stack-trace switch as if QUIRO_BACKTRACE had held `setting`
// (null: absent) when it was read, before any library_init.
#pragma once

namespace quiro {

void ResetBacktraceSwitchForTesting(const char* setting);

}  // namespace quiro
