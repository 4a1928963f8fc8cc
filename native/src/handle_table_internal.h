// For tests: the process-wide handle table as at its creation, empty and
// issuing 1 next. Objects still in it are released; call it only while no
// request is in flight.
#pragma once

namespace quiro::bridge {

void ResetHandlesForTesting();

}  // namespace quiro::bridge
