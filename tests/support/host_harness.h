// End-to-end harness for the host: runs build/bundle/corvel under a private Xvfb and a private
// D-Bus session bus, and plays its Dart side through the stand-in embedder's JSON-lines socket.
//
//   corvel_test::HostEnvironment env;
//   ASSERT_TRUE(env.Start());
//   auto corvel = env.LaunchCorvel({.args = {"a", "b"}, .env = {{"CORVEL_PTT_DEBUG", "1"}}});
//   ASSERT_TRUE(corvel);
//   JsonObject* started = env.dart().WaitForEvent("started");
//   JsonObject* result = env.dart().CallAndWait("corvel/activity", "getRunningProcessNames");
//
// Every wait runs the default main context and fails the test when its timeout passes. The usual
// start-up (environment, launch, wait for the first frame or the window) is running_corvel.h.
// Link a test with `corvel_host_harness` (tests/CMakeLists.txt): that also builds the bundle.
// A launch takes extra environment (LD_PRELOAD of a shim, PULSE_SERVER, CORVEL_PTT_DEBUG...) and
// a command wrapper: LaunchCorvel({.env = {{"LD_PRELOAD", shim}}, .wrapper = {"unshare", "-m"}}).
// The events the engine sends are listed in platform/flutter/dart_side/dart_driver.h.
#ifndef TESTS_SUPPORT_HOST_HARNESS_H_
#define TESTS_SUPPORT_HOST_HARNESS_H_

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dart_driver.h"
#include "main_loop.h"
#include "temp_dir.h"

namespace corvel_test {

std::string ReadFileOrEmpty(const std::string& path);

// A child process whose standard output and error go to files. Killed (SIGTERM, then SIGKILL)
// if still running when destroyed.
class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv = {};
    std::vector<std::string> environment = {};  // Complete, as "NAME=value".
    std::string stdout_path = {};               // Empty: /dev/null.
    std::string stderr_path = {};               // Empty: /dev/null.
    int pass_fd = -1;                           // Passed to the child as file descriptor 3.
  };

  static std::unique_ptr<ChildProcess> Spawn(const Options& options, GError** error);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits for the process to end; its wait status as an exit code, or nullopt on timeout or
  // when it died from a signal.
  std::optional<int> WaitForExit(unsigned timeout_ms = kDefaultTimeoutMs);
  // Whether the process has ended, as far as the events already pending tell; does not wait.
  bool exited();
  int pid() const;
  void Signal(int signal_number);
  // What the process wrote to standard error so far.
  std::string Stderr() const { return ReadFileOrEmpty(stderr_path_); }
  std::string Stdout() const { return ReadFileOrEmpty(stdout_path_); }

 private:
  explicit ChildProcess(GSubprocess* process, std::string stdout_path, std::string stderr_path);
  static void OnExited(GObject* source, GAsyncResult* result, gpointer data);

  GSubprocess* process_;
  std::string stdout_path_;
  std::string stderr_path_;
  // True until the process ends; shared with the pending wait, which may outlive this object.
  std::shared_ptr<bool> running_;
};

// The stand-in engine's Dart side (platform/flutter/dart_side/) with waits for tests: every wait
// runs the default main context and fails the test when its timeout passes.
class DartDriver : public flutter_standin::DartDriver {
 public:
  // A line from the engine that is not a JSON object fails the test.
  DartDriver();

  // Waits until the `nth` (from 0) event named `name` has arrived and returns it; null and a
  // test failure on timeout.
  JsonObject* WaitForEvent(const std::string& name, size_t nth = 0,
                           unsigned timeout_ms = kDefaultTimeoutMs);
  // Sends {"id","channel","method","args"} to the latest engine, waiting for one to connect
  // first; `args_json` is JSON text ("null" for none). Returns -1 after a test failure.
  int64_t Call(const std::string& channel, const std::string& method,
               const std::string& args_json = "null");
  // Waits for the response to call `id` and returns its "result" object; null and a test
  // failure on timeout.
  JsonObject* WaitForResponse(int64_t id, unsigned timeout_ms = kDefaultTimeoutMs);
  JsonObject* CallAndWait(const std::string& channel, const std::string& method,
                          const std::string& args_json = "null");
  // CallAndWait's "success" result as JSON text ("null" for none), or the whole response as JSON
  // when it is no success; "no response" after a test failure.
  std::string CallForJson(const std::string& channel, const std::string& method,
                          const std::string& args_json = "null");
  // The calls the host made on `channel` so far, in order, each as its method and its "down"
  // argument: "keyEvent down", "muteEvent up"... on the push-to-talk channel.
  std::vector<std::string> EdgeCalls(const std::string& channel) const;
};

// How to launch corvel inside a HostEnvironment.
struct LaunchOptions {
  std::vector<std::string> args = {};           // After the program name.
  std::map<std::string, std::string> env = {};  // Added to (or replacing) the environment.
  std::vector<std::string> unset_env = {};      // Removed from the environment.
  std::vector<std::string> wrapper = {};        // Command prefix, e.g. {"unshare", "-m"}.
  bool connect_dart = true;                     // Set FLUTTER_STANDIN_DART_SOCKET.
};

struct EnvironmentOptions {
  bool deny_bus_names = false;           // A bus policy that lets nobody own a name.
  std::string window_manager_name = {};  // Non-empty: run a stand-in window manager of that name.
};

// A private Xvfb, a private session bus, optionally a stand-in window manager, and the Dart
// driver socket. Everything ends with this object.
class HostEnvironment {
 public:
  HostEnvironment() = default;
  ~HostEnvironment();
  HostEnvironment(const HostEnvironment&) = delete;
  HostEnvironment& operator=(const HostEnvironment&) = delete;

  ::testing::AssertionResult Start(const EnvironmentOptions& options = {});
  // Starts build/bundle/corvel; null and a test failure when it cannot be spawned.
  std::unique_ptr<ChildProcess> LaunchCorvel(const LaunchOptions& options = {});

  const std::string& display() const { return display_; }
  const std::string& bus_address() const { return bus_address_; }
  DartDriver& dart() { return dart_; }
  const TempDir& dir() const { return dir_; }
  // The environment corvel gets, for other processes a test starts against the same display.
  std::vector<std::string> Environment(const LaunchOptions& options = {}) const;

 private:
  // Starts a child that writes one line to descriptor 3 when it is ready, and reads that line.
  ::testing::AssertionResult SpawnAndReadLine(ChildProcess::Options options, const char* what,
                                              std::unique_ptr<ChildProcess>* child,
                                              std::string* line);
  ::testing::AssertionResult StartXServer();
  ::testing::AssertionResult StartBus(bool deny_bus_names);
  ::testing::AssertionResult StartWindowManager(const std::string& name);

  TempDir dir_;
  std::unique_ptr<ChildProcess> xvfb_;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> window_manager_;
  std::string display_;
  std::string bus_address_;
  DartDriver dart_;
  int launches_ = 0;
};

// Path of the built bundle's program.
std::string CorvelPath();

// The calls logged by the push-to-talk gate stand-in (platform/ptt_gate) to `log_path`, in order:
// "enabled 1" or "enabled 0" (without their time) and "track <gain> <id>".
std::vector<std::string> PttGateCalls(const std::string& log_path);
// Its "enabled 1" and "enabled 0" calls alone.
std::vector<std::string> PttGateEnables(const std::string& log_path);

// Reads JSON members; absent or mistyped members give the fallback.
using flutter_standin::StringMember;
std::vector<std::string> StringListMember(JsonObject* object, const char* name);

}  // namespace corvel_test

#endif  // TESTS_SUPPORT_HOST_HARNESS_H_
