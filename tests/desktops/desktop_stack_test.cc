// Each desktop's own GlobalShortcuts stack, headless, with a plain client that follows the
// desktop's rules: a key pressed as the desktop takes keys reaches the client as Activated and
// Deactivated of the shortcut it bound, and the stack ends whole.
#include "desktop_stack.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <string>
#include <vector>

#include "shortcuts_client.h"

namespace {

using corvel_test::Desktop;
using corvel_test::DesktopStack;
using corvel_test::ShortcutsClient;

struct StackCase {
  Desktop desktop;
  uint32_t bind_response;      // what BindShortcuts answers when it bound
  const char* f9_description;  // the trigger_description the desktop gives F9
  // GNOME's backend outlives a frontend restart with the dead session's key still grabbed in the
  // shell, so that a new session gets the key only once the backend has restarted too.
  bool restart_backend_too;
};

const StackCase kStacks[] = {
    {.desktop = Desktop::kPlasma5,
     .bind_response = 0,
     .f9_description = "F9",
     .restart_backend_too = false},
    {.desktop = Desktop::kPlasma6,
     .bind_response = 0,
     .f9_description = "F9",
     .restart_backend_too = false},
    // GNOME grants with code 2 and the bound shortcuts.
    {.desktop = Desktop::kGnome,
     .bind_response = 2,
     .f9_description = "Press F9",
     .restart_backend_too = true},
};

const std::vector<ShortcutsClient::Shortcut> kPushToTalk = {
    {.id = "ptt", .description = "Push to talk", .preferred_trigger = "F9"}};

class DesktopStackTest : public testing::TestWithParam<StackCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stack_.Start(GetParam().desktop));
    for (const auto& [step, ms] : stack_.start_timings()) {
      RecordProperty("start_ms_" + step, std::to_string(static_cast<int>(ms)));
    }
    ASSERT_TRUE(stack_.InstallAppIdentity());
  }

  // The Activated and Deactivated signals received so far, as "Activated ptt".
  std::vector<std::string> KeySignals() const {
    std::vector<std::string> names;
    for (const ShortcutsClient::Signal& signal : client_.signals()) {
      if (signal.name != "ShortcutsChanged") names.push_back(signal.name + " " + signal.id);
    }
    return names;
  }

  // Binds push-to-talk on F9 for a fresh connection and checks what the desktop says it bound.
  void BindPushToTalk(const std::string& token) {
    ASSERT_TRUE(client_.Connect(stack_.bus_address()));
    ShortcutsClient::Reply bound;
    ASSERT_TRUE(corvel_test::BindOnDesktop(stack_, client_, token, kPushToTalk, &bound))
        << stack_.Logs();
    EXPECT_EQ(bound.response, GetParam().bind_response) << bound.results;
    EXPECT_EQ(bound.triggers["ptt"], GetParam().f9_description) << bound.results;
  }

  // Presses and releases F9 and waits for both signals.
  void PressAndReleaseF9() {
    client_.ClearSignals();
    stack_.Key(KEY_F9, true);
    ASSERT_TRUE(client_.WaitForSignal("Activated", "ptt")) << stack_.Logs();
    stack_.Key(KEY_F9, false);
    ASSERT_TRUE(client_.WaitForSignal("Deactivated", "ptt")) << stack_.Logs();
    EXPECT_EQ(KeySignals(), (std::vector<std::string>{"Activated ptt", "Deactivated ptt"}));
  }

  DesktopStack stack_;
  ShortcutsClient client_;
};

TEST_P(DesktopStackTest, KeyReachesTheClientAndTheStackEndsWhole) {
  ASSERT_NO_FATAL_FAILURE(BindPushToTalk("corvel_smoke"));
  ASSERT_NO_FATAL_FAILURE(PressAndReleaseF9());

  // The stack's processes are found by their mark while it runs, so none can hide after Stop.
  EXPECT_FALSE(stack_.RunningProcesses().empty());
  stack_.Stop();
  EXPECT_EQ(stack_.outlived_stop(), std::vector<int>{});
  EXPECT_EQ(stack_.MountsInRoot(), std::vector<std::string>{});
}

// After the portal restarts, the old session is gone without a word: the client sees the
// portal's name change owners, and a new connection with the same token gets its keys again.
TEST_P(DesktopStackTest, ANewConnectionBindsAgainAfterThePortalRestarts) {
  ASSERT_NO_FATAL_FAILURE(BindPushToTalk("corvel_restart"));
  if (GetParam().restart_backend_too) {
    ASSERT_TRUE(stack_.RestartBackend());
  }
  ASSERT_TRUE(stack_.RestartFrontend());
  EXPECT_TRUE(corvel_test::RunUntil([&] { return client_.portal_owner_changes() == 2; }))
      << client_.portal_owner_changes();
  EXPECT_FALSE(client_.session_closed());

  ASSERT_NO_FATAL_FAILURE(BindPushToTalk("corvel_restart"));
  ASSERT_NO_FATAL_FAILURE(PressAndReleaseF9());
}

INSTANTIATE_TEST_SUITE_P(Desktops, DesktopStackTest, testing::ValuesIn(kStacks),
                         [](const testing::TestParamInfo<StackCase>& info) {
                           return std::string(corvel_test::DesktopName(info.param.desktop));
                         });

}  // namespace
