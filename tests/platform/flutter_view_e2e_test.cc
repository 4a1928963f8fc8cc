// The stand-in view end to end: it draws the frames its Dart side sends ({"render": {"lines"}})
// and says so when no Dart side is connected.
#include <gtest/gtest.h>

#include "corvel_e2e.h"
#include "frame_log.h"
#include "running_corvel.h"

namespace {

using corvel_test::FrameLines;
using corvel_test::RunningCorvel;
using corvel_test::Screenshot;

class FlutterViewE2eTest : public testing::Test {
 protected:
  // Starts corvel, with or without a Dart side, and waits for its window.
  void Launch(bool connect_dart) {
    ASSERT_NO_FATAL_FAILURE(
        corvel_.Start({.launch = {.env = {{corvel_test::kFrameLogVariable, FrameLog()}},
                                  .connect_dart = connect_dart},
                       .until = RunningCorvel::Until::kWindowShown}));
  }

  std::string FrameLog() const { return corvel_.env().dir().Child("frames.jsonl"); }

  FrameLines WaitForFrame(const FrameLines& lines) {
    return corvel_test::WaitForFrame(
        FrameLog(), [&](const FrameLines& frame) { return frame == lines; },
        "the lines \"" + (lines.empty() ? std::string() : lines[0]) + "\"...");
  }

  Screenshot Grab() { return corvel_.probe().Grab(corvel_.window()); }
  Screenshot WaitForLightTextOnDark() {
    return corvel_test::WaitForLightTextOnDark(corvel_.probe(), corvel_.window());
  }

  RunningCorvel corvel_;
};

TEST_F(FlutterViewE2eTest, DrawsTheLinesItsDartSideSends) {
  ASSERT_NO_FATAL_FAILURE(Launch(true));
  corvel_test::DartDriver& dart = corvel_.env().dart();
  g_autoptr(GError) error = nullptr;
  const FrameLines first = {"First frame", "", "a line after an empty one"};
  ASSERT_TRUE(dart.Render(first, &error)) << error->message;
  WaitForFrame(first);
  const Screenshot drawn = WaitForLightTextOnDark();

  // A frame of another shape is refused with a warning, and what is on screen stays.
  for (const char* malformed : {R"({"render":{"lines":["ok",1]}})", R"({"render":["x"]})"}) {
    ASSERT_TRUE(dart.SendText(malformed, &error)) << error->message;
  }
  const FrameLines second = {"Second frame"};
  ASSERT_TRUE(dart.Render(second, &error)) << error->message;
  WaitForFrame(second);
  for (const FrameLines& frame : corvel_test::ReadFrameLog(FrameLog())) {
    EXPECT_FALSE(corvel_test::FrameShows(frame, "ok"));
  }
  // Redrawn with the new lines: the pixels changed too.
  EXPECT_TRUE(corvel_test::RunUntil([&] { return Grab().pixels != drawn.pixels; }));

  const std::string errors = corvel_.process().Stderr();
  EXPECT_NE(
      errors.find(
          R"(a render message needs {"render": {"lines": [strings]}}: {"render":{"lines":["ok",1]}})"),
      std::string::npos)
      << errors;
  EXPECT_NE(errors.find(R"(: {"render":["x"]})"), std::string::npos) << errors;
}

TEST_F(FlutterViewE2eTest, WithoutDartSideSaysNoneIsConnected) {
  ASSERT_NO_FATAL_FAILURE(Launch(false));
  WaitForFrame({"No Dart side is connected"});
  WaitForLightTextOnDark();
  EXPECT_TRUE(corvel_test::HasNoLoggedProblems(corvel_.process().Stderr()));
}

}  // namespace
