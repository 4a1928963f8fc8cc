// The GlobalShortcuts portal key source in-process, against Debian's real portal frontend and our
// test backend (tests/fakes/portal_backend/) on a private session bus.
#include "portal_key_source.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "host_harness.h"
#include "log_capture.h"
#include "main_loop.h"
#include "portal_desktop.h"
#include "temp_dir.h"

namespace {

using corvel_test::PortalDesktop;
using corvel_test::RunUntil;
using ptt_hook::Bindings;
using ptt_hook::KeySource;
using ptt_hook::Triggers;

// What a source reported, in order.
struct SinkEvent {
  enum class Kind { kKey, kAvailable, kWaiting };
  Kind kind;
  int code;    // kKey
  bool value;  // kKey: down; kAvailable: available

  bool operator==(const SinkEvent&) const = default;
};

SinkEvent Key(int code, bool down) { return {SinkEvent::Kind::kKey, code, down}; }
SinkEvent Available(bool available) { return {SinkEvent::Kind::kAvailable, 0, available}; }
SinkEvent Waiting() { return {SinkEvent::Kind::kWaiting, 0, false}; }

void PrintTo(const SinkEvent& event, std::ostream* out) {
  if (event.kind == SinkEvent::Kind::kKey) {
    *out << "Key(" << event.code << (event.value ? ", down)" : ", up)");
  } else if (event.kind == SinkEvent::Kind::kWaiting) {
    *out << "Waiting()";
  } else {
    *out << "Available(" << (event.value ? "true" : "false") << ")";
  }
}

// Records what the source reports, which must come on the source's thread: the gate is called
// without the main loop.
class RecordingSink : public ptt_hook::KeySink {
 public:
  void OnKey(KeySource&, int code, bool down) override { Record(Key(code, down)); }
  void OnAvailable(KeySource&, bool available) override { Record(Available(available)); }
  void OnWaiting(KeySource&) override { Record(Waiting()); }

  std::vector<SinkEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Runs the main loop until `count` events have arrived in all.
  bool WaitForEvents(size_t count) {
    return RunUntil([&] { return events().size() >= count; });
  }

 private:
  void Record(const SinkEvent& event) {
    EXPECT_NE(std::this_thread::get_id(), main_thread_);
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }

  const std::thread::id main_thread_ = std::this_thread::get_id();
  mutable std::mutex mutex_;
  std::vector<SinkEvent> events_;
};

const Bindings kBindings = {{KEY_RIGHTCTRL, "ptt"}, {KEY_F9, "mute"}, {KEY_F10, "deafen"}};

class PortalKeySourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_.Start());
    // Read by the source when it starts; no thread of this process reads it meanwhile.
    g_setenv("DBUS_SESSION_BUS_ADDRESS", env_.bus_address().c_str(), TRUE);
  }

  ::testing::AssertionResult StartDesktop(bool with_frontend = true) {
    return desktop_.Start(env_.bus_address(), env_.Environment(), with_frontend);
  }

  // Starts `source` and waits until the desktop bound its shortcuts; returns its session, or an
  // empty string after a test failure.
  std::string StartBound(KeySource& source, RecordingSink& sink,
                         const Bindings& bindings = kBindings) {
    const size_t binds = desktop_.binds().size();
    const size_t events = sink.events().size();
    EXPECT_EQ(source.Start(bindings, sink), KeySource::StartResult::kPending);
    if (!sink.WaitForEvents(events + 1) || !desktop_.WaitForBinds(binds + 1)) {
      ADD_FAILURE() << "not bound; " << desktop_.Logs();
      return {};
    }
    EXPECT_EQ(sink.events().back(), Available(true)) << desktop_.Logs();
    return desktop_.binds().back().session;
  }

  std::string StartBound() { return StartBound(*source_, sink_); }

  corvel_test::HostEnvironment env_;
  PortalDesktop desktop_;
  RecordingSink sink_;
  std::unique_ptr<KeySource> source_ = ptt_hook::NewPortalKeySource();
};

TEST_F(PortalKeySourceTest, BindsOneShortcutPerActionThatTheUserCanRead) {
  ASSERT_TRUE(StartDesktop());
  EXPECT_STREQ(source_->Name(), "portal");
  const std::string session = StartBound();
  ASSERT_FALSE(session.empty());

  ASSERT_EQ(desktop_.created(), std::vector<std::string>{session});
  const PortalDesktop::Shortcut expected[] = {
      {.id = "deafen", .description = "Deafen", .preferred_trigger = "F10"},
      {.id = "mute", .description = "Mute microphone", .preferred_trigger = "F9"},
      {.id = "ptt", .description = "Push to talk", .preferred_trigger = "Control_R"},
  };
  // Some desktops register the shortcuts from CreateSession's options only, others from
  // BindShortcuts only: both carry the list.
  const std::pair<const char*, std::vector<PortalDesktop::Shortcut>> requests[] = {
      {"CreateSession", desktop_.creations().at(0).shortcuts},
      {"BindShortcuts", desktop_.binds().at(0).shortcuts},
  };
  for (const auto& [request, shortcuts] : requests) {
    SCOPED_TRACE(request);
    ASSERT_EQ(shortcuts.size(), 3u);
    for (size_t i = 0; i < shortcuts.size(); ++i) {
      SCOPED_TRACE(expected[i].id);
      EXPECT_EQ(shortcuts[i].id, expected[i].id);
      EXPECT_EQ(shortcuts[i].description, expected[i].description);
      EXPECT_EQ(shortcuts[i].preferred_trigger, expected[i].preferred_trigger);
    }
  }
  // The backend takes the preferred triggers as they are.
  EXPECT_EQ(source_->CurrentTriggers(),
            (Triggers{{"ptt", "Control_R"}, {"mute", "F9"}, {"deafen", "F10"}}));
}

TEST_F(PortalKeySourceTest, PressAndReleaseReachTheSinkAsTheBoundKeys) {
  ASSERT_TRUE(StartDesktop());
  const std::string session = StartBound();
  ASSERT_FALSE(session.empty());

  desktop_.Activate(session, "ptt");
  // A desktop repeating Activated while the trigger is held adds no edge.
  desktop_.Activate(session, "ptt");
  desktop_.Activate(session, "mute");
  desktop_.Deactivate(session, "ptt");
  desktop_.Deactivate(session, "mute");
  desktop_.Deactivate(session, "deafen");  // never pressed: nothing
  desktop_.Activate(session, "deafen");
  // KDE ends a hold when another key goes up, and says nothing at the trigger's own release; the
  // auto-repeat that goes on opens it again.
  desktop_.Deactivate(session, "deafen");
  desktop_.Activate(session, "deafen");
  desktop_.Deactivate(session, "deafen");
  ASSERT_TRUE(sink_.WaitForEvents(9)) << desktop_.Logs();
  EXPECT_EQ(sink_.events(), (std::vector<SinkEvent>{
                                Available(true), Key(KEY_RIGHTCTRL, true), Key(KEY_F9, true),
                                Key(KEY_RIGHTCTRL, false), Key(KEY_F9, false), Key(KEY_F10, true),
                                Key(KEY_F10, false), Key(KEY_F10, true), Key(KEY_F10, false)}));
}

// Several keys bound to one action make one shortcut, asked for with the key that has a name
// in the trigger notation, and reported as that key.
TEST_F(PortalKeySourceTest, KeysSharingAnActionMakeOneShortcut) {
  ASSERT_TRUE(StartDesktop());
  const std::string session =
      StartBound(*source_, sink_, {{KEY_F12, "ptt"}, {KEY_F19, "ptt"}, {KEY_F9, "mute"}});
  ASSERT_FALSE(session.empty());
  ASSERT_EQ(desktop_.binds()[0].shortcuts.size(), 2u);
  for (const PortalDesktop::Shortcut& shortcut : desktop_.binds()[0].shortcuts) {
    if (shortcut.id == "ptt") {
      EXPECT_EQ(shortcut.preferred_trigger, "F12");
    }
  }
  desktop_.Activate(session, "ptt");
  ASSERT_TRUE(sink_.WaitForEvents(2));
  EXPECT_EQ(sink_.events()[1], Key(KEY_F12, true));
}

// The portal broadcasts every session's shortcuts to every subscriber.
TEST_F(PortalKeySourceTest, AnotherSessionsShortcutsAreIgnored) {
  ASSERT_TRUE(StartDesktop());
  const std::string ours = StartBound();
  RecordingSink other_sink;
  std::unique_ptr<KeySource> other = ptt_hook::NewPortalKeySource();
  const std::string theirs = StartBound(*other, other_sink);
  ASSERT_FALSE(ours.empty());
  ASSERT_FALSE(theirs.empty());
  ASSERT_NE(ours, theirs);

  desktop_.Activate(theirs, "ptt");
  desktop_.Activate(ours, "mute");  // arrives after theirs: the sink has seen both by then
  ASSERT_TRUE(sink_.WaitForEvents(2));
  ASSERT_TRUE(other_sink.WaitForEvents(2));
  EXPECT_EQ(sink_.events(), (std::vector<SinkEvent>{Available(true), Key(KEY_F9, true)}));
  EXPECT_EQ(other_sink.events(),
            (std::vector<SinkEvent>{Available(true), Key(KEY_RIGHTCTRL, true)}));
}

// The old session is closed, and its Close answered, before the new one is asked for: a desktop
// takes the key of a shortcut both share away from the new one as it closes the old.
TEST_F(PortalKeySourceTest, RebindingClosesTheSessionBeforeBindingAnew) {
  ASSERT_TRUE(StartDesktop());
  const std::string session = StartBound();
  ASSERT_FALSE(session.empty());
  desktop_.Activate(session, "ptt");
  ASSERT_TRUE(sink_.WaitForEvents(2));

  source_->UpdateBindings({{KEY_A, "ptt"}, {KEY_F9, "mute"}});
  ASSERT_TRUE(desktop_.WaitForBinds(2)) << desktop_.Logs();
  ASSERT_TRUE(sink_.WaitForEvents(4)) << desktop_.Logs();
  // Same connection, same token: the same path.
  EXPECT_EQ(desktop_.history(),
            (std::vector<std::string>{"created " + session, "bound " + session, "closed " + session,
                                      "created " + session, "bound " + session}));
  ASSERT_EQ(desktop_.binds()[1].shortcuts.size(), 2u);
  for (const PortalDesktop::Shortcut& shortcut : desktop_.binds()[1].shortcuts) {
    if (shortcut.id == "ptt") {
      EXPECT_EQ(shortcut.preferred_trigger, "a");
    }
  }
  EXPECT_EQ(source_->CurrentTriggers(), (Triggers{{"ptt", "a"}, {"mute", "F9"}}));

  desktop_.Activate(session, "ptt");
  ASSERT_TRUE(sink_.WaitForEvents(5));
  // The source waits while the desktop binds anew; the monitor lets go of the held key then.
  EXPECT_EQ(sink_.events(), (std::vector<SinkEvent>{Available(true), Key(KEY_RIGHTCTRL, true),
                                                    Waiting(), Available(true), Key(KEY_A, true)}));
}

// Bindings that change while the session is being created: that session would bind once, and
// the old bindings; it is closed unbound and a new one binds the latest.
TEST_F(PortalKeySourceTest, BindingsChangedDuringCreationBindTheLatest) {
  ASSERT_TRUE(StartDesktop());
  desktop_.HoldSessions(true);
  ASSERT_EQ(source_->Start(kBindings, sink_), KeySource::StartResult::kPending);
  ASSERT_TRUE(RunUntil([&] { return desktop_.created().size() == 1; })) << desktop_.Logs();
  source_->UpdateBindings({{KEY_B, "ptt"}});
  source_->UpdateBindings({{KEY_C, "ptt"}});
  desktop_.HoldSessions(false);

  ASSERT_TRUE(sink_.WaitForEvents(1)) << desktop_.Logs();
  EXPECT_EQ(sink_.events(), std::vector<SinkEvent>{Available(true)});
  ASSERT_EQ(desktop_.binds().size(), 1u);
  ASSERT_EQ(desktop_.created().size(), 2u);
  EXPECT_EQ(desktop_.binds()[0].session, desktop_.created()[1]);
  ASSERT_EQ(desktop_.binds()[0].shortcuts.size(), 1u);
  EXPECT_EQ(desktop_.binds()[0].shortcuts[0].preferred_trigger, "c");
  EXPECT_EQ(desktop_.history()[1], "closed " + desktop_.created()[0]);
}

TEST_F(PortalKeySourceTest, TheDesktopsChoiceOfTriggerIsKept) {
  ASSERT_TRUE(StartDesktop());
  // The user picks another trigger when asked to confirm ...
  desktop_.AssignTrigger("ptt", "Ctrl+Space");
  const std::string session = StartBound();
  ASSERT_FALSE(session.empty());
  EXPECT_EQ(source_->CurrentTriggers(),
            (Triggers{{"ptt", "Ctrl+Space"}, {"mute", "F9"}, {"deafen", "F10"}}));
  // ... and changes one later in the desktop's settings.
  desktop_.ChangeTrigger(session, "mute", "Shift+F9");
  EXPECT_TRUE(RunUntil([&] { return source_->CurrentTriggers().at("mute") == "Shift+F9"; }));
  EXPECT_EQ(source_->CurrentTriggers(),
            (Triggers{{"ptt", "Ctrl+Space"}, {"mute", "Shift+F9"}, {"deafen", "F10"}}));
}

// Desktops tell what they bound in different answers; the source reads it wherever it is.
struct AnswerCase {
  const char* name;
  const char* style;  // the backend's (PortalDesktop::SetStyle)
  uint32_t response;  // BindShortcuts' response code
};

class PortalKeySourceAnswerTest : public PortalKeySourceTest,
                                  public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(PortalKeySourceAnswerTest, TheBoundTriggersAreRead) {
  const AnswerCase& test = GetParam();
  ASSERT_TRUE(StartDesktop());
  desktop_.SetStyle(test.style);
  desktop_.SetBindResponse(test.response, /*with_shortcuts=*/true);
  desktop_.AssignTrigger("ptt", "Ctrl+A");
  const std::string session = StartBound();
  ASSERT_FALSE(session.empty());
  EXPECT_EQ(source_->CurrentTriggers(),
            (Triggers{{"ptt", "Ctrl+A"}, {"mute", "F9"}, {"deafen", "F10"}}));
  desktop_.Activate(session, "ptt");
  ASSERT_TRUE(sink_.WaitForEvents(2)) << desktop_.Logs();
  EXPECT_EQ(sink_.events()[1], Key(KEY_RIGHTCTRL, true));
}

INSTANTIATE_TEST_SUITE_P(
    , PortalKeySourceAnswerTest,
    ::testing::Values(
        AnswerCase{.name = "InBindShortcuts", .style = "plain", .response = 0},
        // GNOME grants with 2 and the bound shortcuts.
        AnswerCase{.name = "InBindShortcutsWithResponse2", .style = "plain", .response = 2},
        // Plasma 5.27 binds from CreateSession's options and answers BindShortcuts with none.
        AnswerCase{.name = "InCreateSession", .style = "create-session", .response = 0},
        AnswerCase{.name = "InListShortcutsOnly", .style = "list-only", .response = 0}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

// An action the desktop bound no key for is reported as such, and the user is told once where to
// set one; the others deliver keys.
TEST_F(PortalKeySourceTest, AnActionWithoutKeyIsReportedAndLoggedOnce) {
  corvel_test::LogCapture logs;
  g_setenv("XDG_CURRENT_DESKTOP", "KDE", TRUE);
  ASSERT_TRUE(StartDesktop());
  desktop_.AssignTrigger("mute", "");
  const std::string session = StartBound();
  g_unsetenv("XDG_CURRENT_DESKTOP");
  ASSERT_FALSE(session.empty());
  EXPECT_EQ(source_->CurrentTriggers(),
            (Triggers{{"ptt", "Control_R"}, {"mute", ""}, {"deafen", "F10"}}));
  // A rebinding that leaves the same action without a key says nothing new.
  source_->UpdateBindings({{KEY_F12, "ptt"}, {KEY_F9, "mute"}});
  ASSERT_TRUE(sink_.WaitForEvents(3)) << desktop_.Logs();
  EXPECT_EQ(sink_.events(), (std::vector<SinkEvent>{Available(true), Waiting(), Available(true)}));
  EXPECT_EQ(logs.Lines("ptt_hook: the desktop bound no key"),
            std::vector<std::string>{"ptt_hook: the desktop bound no key for mute: set one in "
                                     "KDE's System Settings (Keyboard, Shortcuts)"});
}

// A portal or backend that restarts takes the session along without a word. The keys held are
// let go at once; the source waits (it is not lost) and binds again by itself on a new
// connection once the portal is back.
struct RestartCase {
  const char* name;
  bool backend;  // else the frontend
};

class PortalKeySourceRestartTest : public PortalKeySourceTest,
                                   public ::testing::WithParamInterface<RestartCase> {};

TEST_P(PortalKeySourceRestartTest, BindsAgainOnANewConnection) {
  ASSERT_TRUE(StartDesktop());
  const std::string session = StartBound();
  ASSERT_FALSE(session.empty());
  desktop_.Activate(session, "ptt");
  ASSERT_TRUE(sink_.WaitForEvents(2));

  ASSERT_TRUE(GetParam().backend ? desktop_.RestartBackend() : desktop_.RestartFrontend());
  ASSERT_TRUE(sink_.WaitForEvents(4)) << desktop_.Logs();
  ASSERT_TRUE(desktop_.WaitForBinds(2)) << desktop_.Logs();
  const std::string again = desktop_.binds().back().session;
  EXPECT_NE(again, session);  // another connection's path
  EXPECT_EQ(source_->CurrentTriggers(),
            (Triggers{{"ptt", "Control_R"}, {"mute", "F9"}, {"deafen", "F10"}}));
  desktop_.Activate(again, "mute");
  ASSERT_TRUE(sink_.WaitForEvents(5)) << desktop_.Logs();
  EXPECT_EQ(sink_.events(),
            (std::vector<SinkEvent>{Available(true), Key(KEY_RIGHTCTRL, true), Waiting(),
                                    Available(true), Key(KEY_F9, true)}));
}

INSTANTIATE_TEST_SUITE_P(, PortalKeySourceRestartTest,
                         ::testing::Values(RestartCase{.name = "Frontend", .backend = false},
                                           RestartCase{.name = "Backend", .backend = true}),
                         [](const ::testing::TestParamInfo<RestartCase>& info) {
                           return info.param.name;
                         });

// Every way the portal stops delivering keys ends in one OnAvailable(false), after which the
// source reports nothing: the key monitor lets go of what it held.
struct LossCase {
  const char* name;
  enum class Loss {
    kBindingCancelledByTheUser,
    kBindingRefused,
    kSessionClosedByTheDesktop,
    kBusGone,
    kDesktopBoundNoKey,
  } loss;
  bool while_bound;  // else before the shortcuts are bound
};

class PortalKeySourceLossTest : public PortalKeySourceTest,
                                public ::testing::WithParamInterface<LossCase> {
 protected:
  void Lose(LossCase::Loss loss, const std::string& session) {
    switch (loss) {
      case LossCase::Loss::kBindingCancelledByTheUser:
        return desktop_.SetBindResponse(1);
      case LossCase::Loss::kBindingRefused:
        return desktop_.SetBindResponse(2);
      case LossCase::Loss::kSessionClosedByTheDesktop:
        return desktop_.CloseSession(session);
      case LossCase::Loss::kBusGone:
        return desktop_.KillBus();
      case LossCase::Loss::kDesktopBoundNoKey:
        for (const char* id : {"ptt", "mute", "deafen"}) desktop_.AssignTrigger(id, "");
        return;
    }
  }
};

TEST_P(PortalKeySourceLossTest, ReportsUnavailableOnce) {
  const LossCase& test = GetParam();
  ASSERT_TRUE(StartDesktop());
  if (!test.while_bound) {
    Lose(test.loss, "");
    ASSERT_EQ(source_->Start(kBindings, sink_), KeySource::StartResult::kPending);
    ASSERT_TRUE(sink_.WaitForEvents(1)) << desktop_.Logs();
    EXPECT_EQ(sink_.events(), std::vector<SinkEvent>{Available(false)});
    EXPECT_TRUE(source_->CurrentTriggers().empty());
    return;
  }
  const std::string session = StartBound();
  ASSERT_FALSE(session.empty());
  desktop_.Activate(session, "ptt");
  ASSERT_TRUE(sink_.WaitForEvents(2));
  Lose(test.loss, session);
  ASSERT_TRUE(sink_.WaitForEvents(3)) << desktop_.Logs();
  EXPECT_EQ(sink_.events(),
            (std::vector<SinkEvent>{Available(true), Key(KEY_RIGHTCTRL, true), Available(false)}));
  EXPECT_TRUE(source_->CurrentTriggers().empty());
}

INSTANTIATE_TEST_SUITE_P(
    , PortalKeySourceLossTest,
    ::testing::Values(
        LossCase{"BindingCancelledByTheUser", LossCase::Loss::kBindingCancelledByTheUser, false},
        LossCase{"BindingRefused", LossCase::Loss::kBindingRefused, false},
        LossCase{"SessionClosedByTheDesktop", LossCase::Loss::kSessionClosedByTheDesktop, true},
        LossCase{"BusGone", LossCase::Loss::kBusGone, true},
        LossCase{"DesktopBoundNoKey", LossCase::Loss::kDesktopBoundNoKey, false}),
    [](const ::testing::TestParamInfo<LossCase>& info) { return info.param.name; });

// A desktop without the portal is ruled out by Start, so that the next source is tried at once.
TEST_F(PortalKeySourceTest, NoPortalOnTheBusFailsAtOnce) {
  ASSERT_TRUE(StartDesktop(/*with_frontend=*/false));
  EXPECT_EQ(source_->Start(kBindings, sink_), KeySource::StartResult::kFailed);
  source_->Stop();
  EXPECT_TRUE(sink_.events().empty());
}

// Stop returns whatever the source waits for: the portal's first answers, a frontend stuck on a
// desktop that does not answer.
TEST_F(PortalKeySourceTest, StopWhilePendingReturns) {
  ASSERT_TRUE(StartDesktop());
  ASSERT_EQ(source_->Start(kBindings, sink_), KeySource::StartResult::kPending);
  source_->Stop();
  source_->Stop();  // twice is harmless
  EXPECT_TRUE(sink_.events().empty());

  const std::string session = StartBound();
  ASSERT_FALSE(session.empty());
  desktop_.FreezeBackend(true);
  source_->UpdateBindings({{KEY_F12, "ptt"}});
  // Once the old session's triggers are gone, the new session has been asked for, and the
  // frontend waits on the frozen backend.
  ASSERT_TRUE(RunUntil([&] { return source_->CurrentTriggers().empty(); }));
  source_->Stop();
  desktop_.FreezeBackend(false);
  EXPECT_EQ(sink_.events(), (std::vector<SinkEvent>{Available(true), Waiting()}));
}

TEST_F(PortalKeySourceTest, StopClosesTheSession) {
  ASSERT_TRUE(StartDesktop());
  const std::string session = StartBound();
  ASSERT_FALSE(session.empty());
  source_->Stop();
  EXPECT_TRUE(desktop_.WaitForClosed(session)) << desktop_.Logs();
  EXPECT_TRUE(source_->CurrentTriggers().empty());
  // Started again, it binds a new session on a new connection, under the same token: KDE keeps
  // the keys of a session's token when it does not know the app.
  const std::string again = StartBound();
  EXPECT_NE(again, session);
  EXPECT_TRUE(g_str_has_suffix(session.c_str(), "/corvel")) << session;
  EXPECT_TRUE(g_str_has_suffix(again.c_str(), "/corvel")) << again;
}

TEST(PortalKeySourceNoBusTest, NoSessionBusFailsAtOnce) {
  corvel_test::TempDir runtime_dir;
  g_unsetenv("DISPLAY");  // no bus to start on an X display either
  g_setenv("XDG_RUNTIME_DIR", runtime_dir.path().c_str(), TRUE);
  struct Case {
    const char* name;
    const char* address;  // null: unset
  };
  const std::string gone = "unix:path=" + runtime_dir.Child("gone");
  const Case cases[] = {
      {.name = "no address", .address = nullptr},
      {.name = "nothing at the address", .address = gone.c_str()},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    if (test.address == nullptr) {
      g_unsetenv("DBUS_SESSION_BUS_ADDRESS");
    } else {
      g_setenv("DBUS_SESSION_BUS_ADDRESS", test.address, TRUE);
    }
    RecordingSink sink;
    std::unique_ptr<KeySource> source = ptt_hook::NewPortalKeySource();
    EXPECT_EQ(source->Start(kBindings, sink), KeySource::StartResult::kFailed);
    source->Stop();
    EXPECT_TRUE(sink.events().empty());
  }
}

}  // namespace
