// A test fixture running the ptt_hook module in the test process: the input-device fake as its
// event devices, the given fallback sources, the stand-in engine's Dart side and the gate
// stand-in. For test programs only (it needs GoogleTest).
#ifndef TESTS_SUPPORT_PTT_FIXTURE_H_
#define TESTS_SUPPORT_PTT_FIXTURE_H_

#include <flutter_linux/flutter_linux.h>
#include <flutter_standin/testing.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "evdev_fake.h"
#include "key_monitor_internal.h"
#include "ptt_inprocess.h"
#include "ptt_keyboard_hook.h"
#include "support/log_capture.h"
#include "support/main_loop.h"

namespace ptt_test {

class PttHookFixture : public testing::Test {
 protected:
  // `fallbacks` (kept by the caller) stand for the monitor's own fallback sources.
  explicit PttHookFixture(const std::vector<ptt_hook::key_monitor::FallbackSource>& fallbacks)
      : fallbacks_(fallbacks) {}

  // The devices there are when the module starts.
  virtual void AddDevices(evdev_fake::FakeInputDir& input) = 0;

  void SetUp() override {
    corvel_test::LogCapture::Get().Clear();
    g_unsetenv("CORVEL_PTT_DEBUG");
    input_ = std::make_unique<evdev_fake::FakeInputDir>();
    AddDevices(*input_);
    ptt_hook::SetInputDirForTesting(input_->folder().c_str());
    ptt_hook::SetFallbackSourcesForTesting(&fallbacks_);
    engine_ = flutter_standin::NewTestEngine();
    recorder_ = std::make_unique<flutter_standin::DartCallRecorder>(engine_);
    gate_ = std::make_unique<GateWatcher>();
    ptt_hook::Init(messenger());
  }

  void TearDown() override {
    ptt_hook::Shutdown();
    ptt_hook::SetInputDirForTesting(nullptr);
    ptt_hook::SetFallbackSourcesForTesting(nullptr);
    gate_.reset();
    recorder_.reset();
    g_clear_object(&engine_);
    input_.reset();
    g_unsetenv("CORVEL_PTT_DEBUG");
  }

  FlBinaryMessenger* messenger() { return fl_engine_get_binary_messenger(engine_); }

  void Register(const char* action, int64_t keycode) {
    g_autoptr(FlValue) args = RegisterArgs(action, keycode);
    ASSERT_EQ(CallPtt(messenger(), "register", args), "null");
  }

  size_t CallCount() const { return recorder_->calls().size(); }
  // "keyEvent down", "muteEvent up", ... for every call made on the Dart side.
  std::vector<std::string> Edges() const { return DartEdges(*recorder_); }
  bool WaitForEdges(size_t count) {
    return corvel_test::RunUntil([&] { return CallCount() >= count; });
  }

  std::unique_ptr<evdev_fake::FakeInputDir> input_;
  FlEngine* engine_ = nullptr;
  std::unique_ptr<flutter_standin::DartCallRecorder> recorder_;
  std::unique_ptr<GateWatcher> gate_;

 private:
  const std::vector<ptt_hook::key_monitor::FallbackSource>& fallbacks_;
};

}  // namespace ptt_test

#endif  // TESTS_SUPPORT_PTT_FIXTURE_H_
