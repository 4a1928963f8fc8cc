// The stand-in view end to end: it draws the frames its Dart side sends ({"render": {"lines"}})
// and says so when no Dart side is connected.
#include <gtest/gtest.h>

#include "corvel_e2e.h"
#include "frame_log.h"
#include "host_harness.h"
#include "x_probe.h"

namespace {

using corvel_test::FrameLines;
using corvel_test::HostEnvironment;
using corvel_test::Screenshot;
using corvel_test::XProbe;

class FlutterViewE2eTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(env_.Start()); }

  // Starts corvel, with or without a Dart side, and waits for its window.
  void Launch(bool connect_dart) {
    corvel_ = env_.LaunchCorvel(
        {.env = {{corvel_test::kFrameLogVariable, FrameLog()}}, .connect_dart = connect_dart});
    ASSERT_TRUE(corvel_);
    probe_ = std::make_unique<XProbe>(env_.display());
    ASSERT_TRUE(probe_->connected());
    std::optional<corvel_test::XWindow> window =
        corvel_test::WaitForViewableMainWindow(*probe_, "corvel");
    ASSERT_TRUE(window);
    window_ = *window;
  }

  std::string FrameLog() const { return env_.dir().Child("frames.jsonl"); }

  FrameLines WaitForFrame(const FrameLines& lines) {
    return corvel_test::WaitForFrame(
        FrameLog(), [&](const FrameLines& frame) { return frame == lines; },
        "the lines \"" + (lines.empty() ? std::string() : lines[0]) + "\"...");
  }

  HostEnvironment env_;
  std::unique_ptr<corvel_test::ChildProcess> corvel_;
  std::unique_ptr<XProbe> probe_;
  corvel_test::XWindow window_ = 0;
};

TEST_F(FlutterViewE2eTest, DrawsTheLinesItsDartSideSends) {
  Launch(true);
  g_autoptr(GError) error = nullptr;
  const FrameLines first = {"First frame", "", "a line after an empty one"};
  ASSERT_TRUE(env_.dart().Render(first, &error)) << error->message;
  WaitForFrame(first);
  const Screenshot drawn = corvel_test::WaitForLightTextOnDark(*probe_, window_);

  // A frame of another shape is refused with a warning, and what is on screen stays.
  for (const char* malformed : {R"({"render":{"lines":["ok",1]}})", R"({"render":["x"]})"}) {
    ASSERT_TRUE(env_.dart().SendText(malformed, &error)) << error->message;
  }
  const FrameLines second = {"Second frame"};
  ASSERT_TRUE(env_.dart().Render(second, &error)) << error->message;
  WaitForFrame(second);
  for (const FrameLines& frame : corvel_test::ReadFrameLog(FrameLog())) {
    EXPECT_FALSE(corvel_test::FrameShows(frame, "ok"));
  }
  // Redrawn with the new lines: the pixels changed too.
  EXPECT_TRUE(corvel_test::RunUntil([&] { return probe_->Grab(window_).pixels != drawn.pixels; }));

  const std::string errors = corvel_->Stderr();
  EXPECT_NE(
      errors.find(
          R"(a render message needs {"render": {"lines": [strings]}}: {"render":{"lines":["ok",1]}})"),
      std::string::npos)
      << errors;
  EXPECT_NE(errors.find(R"(: {"render":["x"]})"), std::string::npos) << errors;
}

TEST_F(FlutterViewE2eTest, WithoutDartSideSaysNoneIsConnected) {
  Launch(false);
  WaitForFrame({"No Dart side is connected"});
  corvel_test::WaitForLightTextOnDark(*probe_, window_);
  EXPECT_TRUE(corvel_test::HasNoLoggedProblems(corvel_->Stderr()));
}

}  // namespace
