/*
 * Brings up the private environment, launches corvel in it and waits as far as options.until says;
 * each failing ASSERT returns from Start at once, leaving the later steps undone.
 */
#include "running_corvel.h"

namespace corvel_test {

namespace {

// The WM_CLASS name of corvel's windows.
constexpr char kProgram[] = "corvel";

}  // namespace

void RunningCorvel::Start(const Options& options) {
  ASSERT_TRUE(env_.Start(options.environment));
  process_ = env_.LaunchCorvel(options.launch);
  ASSERT_TRUE(process_);
  switch (options.until) {
    case Until::kLaunched:
      return;
    case Until::kFirstFrame:
      ASSERT_NE(env_.dart().WaitForEvent("first_frame"), nullptr);
      return;
    case Until::kWindowShown: {
      // The probe exists only in this case, so probe() is unusable after a start that stopped
      // earlier.
      probe_ = std::make_unique<XProbe>(env_.display());
      ASSERT_TRUE(probe_->connected()) << "cannot reach the display " << env_.display();
      const std::optional<XWindow> window = WaitForViewableMainWindow(*probe_, kProgram);
      ASSERT_TRUE(window);
      window_ = *window;
      return;
    }
  }
}

}  // namespace corvel_test
