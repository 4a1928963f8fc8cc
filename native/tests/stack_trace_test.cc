// The stack-trace switch: what QUIRO_BACKTRACE and library_init decide, and
// that the variable is only ever read.
#include "stack_trace.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "stack_trace_internal.h"

extern char** environ;

namespace quiro {
namespace {

class BacktraceSwitchTest : public ::testing::Test {
 protected:
  void TearDown() override { ResetBacktraceSwitchForTesting(nullptr); }
};

TEST_F(BacktraceSwitchTest, TheVariableDecidesAndLibraryInitFillsInWhenAbsent) {
  struct Case {
    const char* setting;
    bool before_init;
    bool after_init;
  };
  for (const Case c : {Case{nullptr, false, true}, Case{"0", false, false}, Case{"1", true, true},
                       Case{"", true, true}, Case{"full", true, true}}) {
    SCOPED_TRACE(c.setting == nullptr ? "absent" : std::string("\"") + c.setting + "\"");
    ResetBacktraceSwitchForTesting(c.setting);
    EXPECT_EQ(BacktraceEnabled(), c.before_init);
    EnableBacktracesByDefault();
    EnableBacktracesByDefault();
    EXPECT_EQ(BacktraceEnabled(), c.after_init);
  }
}

TEST_F(BacktraceSwitchTest, ErrorTextsCarryTheTraceOnlyWhenOn) {
  ResetBacktraceSwitchForTesting("0");
  EXPECT_EQ(WithBacktrace("broken \n"), "broken \n");
  ResetBacktraceSwitchForTesting("1");
  const std::string text = WithBacktrace("broken");
  const std::string head = "broken\n\nStack backtrace:\n";
  ASSERT_EQ(text.substr(0, head.size()), head);
  EXPECT_NE(text.find("0: "), std::string::npos);  // The first frame.
  EXPECT_FALSE(std::isspace(static_cast<unsigned char>(text.back())));
}

// In the environment of the child that RunChild starts.
constexpr char kChildVariable[] = "QUIRO_TEST_BACKTRACE_CHILD";

// The child's whole work: the switch as this process's environment left it, before and after
// library_init, and the variable afterwards. It ends the process, so that no test runs there.
[[noreturn]] void ReportSwitchAndExit() {
  const bool before = BacktraceEnabled();
  EnableBacktracesByDefault();
  const char* variable = std::getenv("QUIRO_BACKTRACE");
  std::printf("switch: %d %d %s\n", before, BacktraceEnabled(),
              variable == nullptr ? "(absent)" : variable);
  std::fflush(stdout);
  std::_Exit(0);
}

// Started as the child, the program reports while its globals are set up, before the tests'
// main runs; the switch is read lazily, so nothing has read it before.
[[maybe_unused]] const bool g_started_as_child = [] {
  if (std::getenv(kChildVariable) != nullptr) ReportSwitchAndExit();
  return false;
}();

// This test program run again as the child, with QUIRO_BACKTRACE as given (null: absent);
// returns its "switch:" line.
std::string RunChild(const char* setting) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "QUIRO_BACKTRACE=", 16) != 0) environment.emplace_back(*entry);
  }
  if (setting != nullptr) environment.push_back(std::string("QUIRO_BACKTRACE=") + setting);
  environment.push_back(std::string(kChildVariable) + "=1");
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = "/proc/self/exe";
  char* argv[] = {program.data(), nullptr};

  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t child = 0;
  const int error = posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string output;
  char chunk[512];
  for (ssize_t got; (got = ::read(out[0], chunk, sizeof chunk)) > 0;) output.append(chunk, got);
  ::close(out[0]);
  if (error != 0) return "spawn failed";
  int status = 0;
  ::waitpid(child, &status, 0);
  const auto start = output.find("switch: ");
  if (start == std::string::npos) return "no switch line in: " + output;
  return output.substr(start, output.find('\n', start) - start);
}

// The real environment, read in a process of its own for each value; the
// variable comes out as it went in, so the library never wrote it.
TEST(BacktraceSwitchEnvironmentTest, IsReadFromTheEnvironmentAndNeverWritten) {
  struct Case {
    const char* setting;
    const char* line;
  };
  for (const Case c : {Case{nullptr, "switch: 0 1 (absent)"}, Case{"0", "switch: 0 0 0"},
                       Case{"1", "switch: 1 1 1"}}) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(RunChild(c.setting), c.line);
  }
}

}  // namespace
}  // namespace quiro
