// Waiting on the main loop, for tests of asynchronous behaviour.
#ifndef TESTS_SUPPORT_MAIN_LOOP_H_
#define TESTS_SUPPORT_MAIN_LOOP_H_

#include <functional>

namespace corvel_test {

// Long enough for a loaded CI machine; a healthy run answers in milliseconds.
constexpr unsigned kDefaultTimeoutMs = 15000;

// Runs the default main context until `done` holds; false when `timeout_ms` passed first.
bool RunUntil(const std::function<bool()>& done, unsigned timeout_ms = kDefaultTimeoutMs);

}  // namespace corvel_test

#endif  // TESTS_SUPPORT_MAIN_LOOP_H_
