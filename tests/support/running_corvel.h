// The start-up the host's end-to-end tests share: a private environment (host_harness.h), the
// bundle's corvel launched in it, and the wait for the point the test begins at.
//
//   corvel_test::RunningCorvel corvel;
//   ASSERT_NO_FATAL_FAILURE(corvel.Start({.launch = {.args = {"a"}}, .until =
//   Until::kWindowShown})); corvel.probe().RequestClose(corvel.window());
//   EXPECT_EQ(corvel.process().WaitForExit(), 0);
#ifndef TESTS_SUPPORT_RUNNING_CORVEL_H_
#define TESTS_SUPPORT_RUNNING_CORVEL_H_

#include <memory>

#include "host_harness.h"
#include "x_probe.h"

namespace corvel_test {

class RunningCorvel {
 public:
  // How far Start goes before it returns.
  enum class Until {
    kLaunched,     // The process is spawned.
    kFirstFrame,   // Its view has drawn its first frame (the Dart side's "first_frame" event).
    kWindowShown,  // Its main window is on screen; probe() and window() then reach it.
  };

  struct Options {
    EnvironmentOptions environment = {};
    LaunchOptions launch = {};
    Until until = Until::kFirstFrame;
  };

  RunningCorvel() = default;
  RunningCorvel(const RunningCorvel&) = delete;
  RunningCorvel& operator=(const RunningCorvel&) = delete;

  // Starts the environment, launches corvel in it and waits as `options.until` says. A step that
  // fails is a fatal failure: call it through ASSERT_NO_FATAL_FAILURE.
  void Start(const Options& options);
  void Start() { Start(Options()); }

  // Usable before Start too (its folder, for files a launch refers to).
  HostEnvironment& env() { return env_; }
  const HostEnvironment& env() const { return env_; }
  // After Start.
  ChildProcess& process() { return *process_; }
  // After Start until kWindowShown.
  XProbe& probe() { return *probe_; }
  XWindow window() const { return window_; }

 private:
  HostEnvironment env_;
  std::unique_ptr<ChildProcess> process_;
  std::unique_ptr<XProbe> probe_;
  XWindow window_ = 0;
};

}  // namespace corvel_test

#endif  // TESTS_SUPPORT_RUNNING_CORVEL_H_
