// The in-process fixture of the key module's tests that read the input-device fake alone: one
// keyboard, "event0", and no fallback source.
#ifndef TESTS_KEYS_PTT_HOOK_TEST_FIXTURE_H_
#define TESTS_KEYS_PTT_HOOK_TEST_FIXTURE_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "evdev_fake.h"
#include "ptt_fixture.h"
#include "support/log_capture.h"
#include "support/main_loop.h"

namespace ptt_test {

inline constexpr int64_t kHidA = 0x070004;  // key code 30
inline constexpr uint16_t kKeyA = 30;
inline constexpr int64_t kHidS = 0x070016;  // key code 31
inline constexpr uint16_t kKeyS = 31;

inline const std::vector<ptt_hook::key_monitor::FallbackSource> kNoFallbacks;

class PttHookInProcessTest : public PttHookFixture {
 protected:
  PttHookInProcessTest() : PttHookFixture(kNoFallbacks) {}

  void AddDevices(evdev_fake::FakeInputDir& input) override { input.AddDevice("event0"); }

  // The gate's enable calls so far, in order.
  std::vector<bool> GateStates() const { return gate_->States(); }

  // Holds push-to-talk on `device`: the gate has opened when this returns.
  void HoldPushToTalk(const std::string& device) {
    Register("ptt", kHidA);
    input_->Key(device, kKeyA, evdev_fake::kPress);
    ASSERT_TRUE(gate_->WaitForCalls(1, std::chrono::seconds(5)));
  }

  bool WaitForLog(const std::string& line) {
    return corvel_test::RunUntil(
        [&] { return !corvel_test::LogCapture::Get().Lines(line).empty(); });
  }
};

}  // namespace ptt_test

#endif  // TESTS_KEYS_PTT_HOOK_TEST_FIXTURE_H_
