// "corvel/activity" end to end, scanning the real /proc.
#include <gtest/gtest.h>

#include <algorithm>

#include "running_corvel.h"

namespace {

using corvel_test::ChildProcess;
using corvel_test::RunningCorvel;
using Until = RunningCorvel::Until;

// The names in a {"success": [...]} result.
std::vector<std::string> SuccessNames(JsonObject* result) {
  std::vector<std::string> names;
  // A null result, when no answer came, is treated like a malformed one: a failure is recorded and
  // the list comes back empty.
  JsonNode* success = result ? json_object_get_member(result, "success") : nullptr;
  if (success == nullptr || !JSON_NODE_HOLDS_ARRAY(success)) {
    // ADD_FAILURE does not end the test, so the caller's expectations still run, against an empty
    // list.
    ADD_FAILURE() << "not a success with a list";
    return names;
  }
  JsonArray* array = json_node_get_array(success);
  for (guint i = 0; i < json_array_get_length(array); ++i) {
    names.push_back(json_array_get_string_element(array, i));
  }
  return names;
}

TEST(ActivityChannelE2eTest, ListsProcessesThatAreRunning) {
  RunningCorvel corvel;
  // Two processes of one program give two entries of its command name.
  std::string probe = corvel.env().dir().Child("corvelprobe");
  // The kernel takes a process's command name from the path it was started by, so the probes show
  // up as "corvelprobe" rather than "sleep".
  ASSERT_EQ(symlink("/bin/sleep", probe.c_str()), 0);
  std::vector<std::unique_ptr<ChildProcess>> probes;
  for (int i = 0; i < 2; ++i) {
    g_autoptr(GError) error = nullptr;
    probes.push_back(ChildProcess::Spawn({.argv = {probe, "600"}}, &error));
    ASSERT_TRUE(probes.back()) << error->message;
  }
  // The probes are started first, so they are already running when the activity list is taken.
  ASSERT_NO_FATAL_FAILURE(corvel.Start());
  corvel_test::DartDriver& dart = corvel.env().dart();

  std::vector<std::string> names =
      SuccessNames(dart.CallAndWait("corvel/activity", "getRunningProcessNames", "[1]"));
  EXPECT_EQ(std::count(names.begin(), names.end(), "corvelprobe"), 2);
  // The host process itself is running while it answers.
  EXPECT_GE(std::count(names.begin(), names.end(), "corvel"), 1);
  for (const std::string& name : names) {
    EXPECT_FALSE(name.empty());
    // Each name is one line of a comm file without its trailing newline.
    EXPECT_EQ(name.find('\n'), std::string::npos) << name;
  }

  probes.clear();
  names = SuccessNames(dart.CallAndWait("corvel/activity", "getRunningProcessNames"));
  // Once the probes are released, their name must be gone from the list.
  EXPECT_EQ(std::count(names.begin(), names.end(), "corvelprobe"), 0);
}

TEST(ActivityChannelE2eTest, MethodNameInAnotherCaseIsNotImplemented) {
  RunningCorvel corvel;
  ASSERT_NO_FATAL_FAILURE(corvel.Start({.until = Until::kLaunched}));
  JsonObject* result = corvel.env().dart().CallAndWait("corvel/activity", "GetRunningProcessNames");
  ASSERT_NE(result, nullptr);
  // Defaulting to FALSE makes a missing member fail the expectation.
  EXPECT_TRUE(json_object_get_boolean_member_with_default(result, "not_implemented", FALSE));
}

}  // namespace
