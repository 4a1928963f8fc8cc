// The application shell end to end: the bundle under a private Xvfb and session bus.
#include <gtest/gtest.h>
#include <signal.h>

#include "corvel_e2e.h"
#include "host_harness.h"
#include "running_corvel.h"
#include "x_probe.h"

namespace {

using corvel_test::HasNoLoggedProblems;
using corvel_test::HostEnvironment;
using corvel_test::RunningCorvel;
using corvel_test::StringListMember;
using corvel_test::XProbe;
using Until = RunningCorvel::Until;

constexpr char kProgram[] = "corvel";

TEST(MyApplicationE2eTest, DartEntryPointGetsEveryArgumentAfterTheProgramName) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {.label = "none", .args = {}},
      {.label = "several", .args = {"a", "b", "two words"}},
      // The host interprets no option itself, GApplication's included.
      {.label = "options", .args = {"--help", "--gapplication-service", "-v"}},
  };
  HostEnvironment env;
  ASSERT_TRUE(env.Start());
  size_t launch = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto corvel = env.LaunchCorvel({.args = c.args});
    ASSERT_TRUE(corvel);
    JsonObject* started = env.dart().WaitForEvent("started", launch++);
    ASSERT_NE(started, nullptr);
    EXPECT_EQ(StringListMember(started, "args"), c.args);
    // Ends this instance before the next launch, which would otherwise only re-present it.
    corvel->Signal(SIGTERM);
    ASSERT_TRUE(corvel_test::RunUntil([&] { return corvel->exited(); }))
        << "SIGTERM did not end it";
    EXPECT_TRUE(HasNoLoggedProblems(corvel->Stderr()));
  }
}

TEST(MyApplicationE2eTest, WindowAppearsOnlyAfterTheFirstFrame) {
  RunningCorvel corvel;
  ASSERT_NO_FATAL_FAILURE(corvel.Start({.until = Until::kFirstFrame}));
  JsonObject* frame = corvel.env().dart().WaitForEvent("first_frame");
  EXPECT_FALSE(json_object_get_boolean_member_with_default(frame, "window_mapped", TRUE));
  XProbe probe(corvel.env().display());
  ASSERT_TRUE(probe.connected());
  EXPECT_TRUE(corvel_test::WaitForViewableMainWindow(probe, kProgram));
}

TEST(MyApplicationE2eTest, TitleStyleFollowsTheWindowManager) {
  struct Case {
    const char* window_manager;  // Empty: none.
    bool header_bar;
  };
  const Case cases[] = {
      {.window_manager = "", .header_bar = false},
      {.window_manager = "Xfwm4", .header_bar = false},
      {.window_manager = "GNOME Shell", .header_bar = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window_manager);
    RunningCorvel corvel;
    ASSERT_NO_FATAL_FAILURE(corvel.Start(
        {.environment = {.window_manager_name = c.window_manager}, .until = Until::kWindowShown}));
    XProbe& probe = corvel.probe();
    EXPECT_EQ(probe.TextProperty(corvel.window(), "_NET_WM_NAME"), "Corvel");
    // A header bar means GTK draws the title bar itself and asks for no decorations.
    std::optional<long> decorations = probe.MotifDecorations(corvel.window());
    if (c.header_bar) {
      EXPECT_EQ(decorations, 0);
    } else {
      EXPECT_FALSE(decorations.has_value());
      // Without client-side decorations the window is exactly the default size.
      EXPECT_EQ(probe.Size(corvel.window()), (std::pair<int, int>{1280, 720}));
    }
  }
}

TEST(MyApplicationE2eTest, SecondLaunchRepresentsTheFirstWindowAndExits) {
  RunningCorvel first;
  ASSERT_NO_FATAL_FAILURE(
      first.Start({.launch = {.args = {"first"}}, .until = Until::kWindowShown}));
  HostEnvironment& env = first.env();
  XProbe& probe = first.probe();
  corvel_test::XWindow window = first.window();
  corvel_test::XWindow cover = probe.MapCoveringWindow();
  probe.Unmap(window);
  ASSERT_TRUE(corvel_test::RunUntil([&] { return !probe.IsOnScreen(window); }));

  auto second = env.LaunchCorvel({.args = {"second"}});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->WaitForExit(), 0);
  EXPECT_TRUE(HasNoLoggedProblems(second->Stderr()));
  EXPECT_TRUE(corvel_test::RunUntil([&] {
    return probe.IsOnScreen(window) && probe.IsAbove(window, cover);
  })) << "the first instance's window was not presented again";

  // The first instance only re-presented its window: one engine, one registration, still
  // answering on its channel.
  EXPECT_NE(env.dart().CallAndWait("corvel/activity", "getRunningProcessNames"), nullptr);
  EXPECT_FALSE(first.process().exited());
  EXPECT_TRUE(HasNoLoggedProblems(first.process().Stderr()));
  EXPECT_EQ(env.dart().connections(), 1u);
  EXPECT_EQ(env.dart().EventsNamed("started").size(), 1u);
  EXPECT_EQ(env.dart().EventsNamed("registrar").size(), 19u);
  EXPECT_EQ(StringListMember(env.dart().EventsNamed("started")[0], "args"),
            std::vector<std::string>{"first"});
}

TEST(MyApplicationE2eTest, RegistrationFailureExitsWithStatusOne) {
  RunningCorvel corvel;
  // A bus that lets nobody own a name: the application id cannot be registered.
  ASSERT_NO_FATAL_FAILURE(
      corvel.Start({.environment = {.deny_bus_names = true}, .until = Until::kLaunched}));
  EXPECT_EQ(corvel.process().WaitForExit(), 1);
  const std::string errors = corvel.process().Stderr();
  EXPECT_NE(errors.find("Failed to register: "), std::string::npos) << errors;
  EXPECT_EQ(corvel.env().dart().connections(), 0u) << "no engine may start";
}

TEST(MyApplicationE2eTest, UnreachableSessionBusRunsAsNonUniqueApplication) {
  RunningCorvel corvel;
  const std::string no_bus = "unix:path=" + corvel.env().dir().Child("no-bus");
  ASSERT_NO_FATAL_FAILURE(corvel.Start(
      {.launch = {.env = {{"DBUS_SESSION_BUS_ADDRESS", no_bus}}}, .until = Until::kFirstFrame}));
  EXPECT_NE(corvel.env().dart().CallAndWait("corvel/activity", "getRunningProcessNames"), nullptr);
  EXPECT_FALSE(corvel.process().exited());
  EXPECT_TRUE(HasNoLoggedProblems(corvel.process().Stderr()));
}

TEST(MyApplicationE2eTest, GdkBackendSetByTheUserStands) {
  RunningCorvel corvel;
  // With the X11 backend forced over it, this would start; Wayland has no display here.
  ASSERT_NO_FATAL_FAILURE(
      corvel.Start({.launch = {.env = {{"GDK_BACKEND", "wayland"}}}, .until = Until::kLaunched}));
  std::optional<int> status = corvel.process().WaitForExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_EQ(corvel.env().dart().connections(), 0u);
}

TEST(MyApplicationE2eTest, ClosingTheWindowEndsTheProcessCleanly) {
  RunningCorvel corvel;
  ASSERT_NO_FATAL_FAILURE(corvel.Start({.until = Until::kWindowShown}));
  // The host's own channel must answer up to the end.
  ASSERT_NE(corvel.env().dart().CallAndWait("corvel/activity", "getRunningProcessNames"), nullptr);
  corvel.probe().RequestClose(corvel.window());
  EXPECT_EQ(corvel.process().WaitForExit(), 0);
  EXPECT_TRUE(HasNoLoggedProblems(corvel.process().Stderr()));
}

}  // namespace
