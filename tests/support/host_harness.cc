#include "host_harness.h"

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace corvel_test {

namespace {

// How long a process that was asked to stop may take before it is killed.
constexpr unsigned kStopTimeoutMs = 3000;

// Reads one line from a pipe the child writes to (Xvfb's display number, the bus address, the
// window manager's "ready"), running the main loop while waiting. Takes over `fd`.
std::optional<std::string> ReadLineFromPipe(int fd, unsigned timeout_ms) {
  // TRUE makes the stream close `fd` when it is freed, so the descriptor is closed on every return
  // path.
  g_autoptr(GInputStream) raw = g_unix_input_stream_new(fd, TRUE);
  g_autoptr(GDataInputStream) lines = g_data_input_stream_new(raw);
  // The callback writes into this State on the stack, which is why a cancelled read is still
  // waited for below before the function returns.
  struct State {
    bool done = false;
    gchar* line = nullptr;
  } state;
  g_autoptr(GCancellable) cancellable = g_cancellable_new();
  g_data_input_stream_read_line_async(
      lines, G_PRIORITY_DEFAULT, cancellable,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* state = static_cast<State*>(data);
        // Gives null on end of stream, on error and on cancellation alike; the caller sees all
        // three as nullopt.
        state->line = g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), result,
                                                                nullptr, nullptr);
        state->done = true;
      },
      &state);
  // On timeout the read is cancelled, and the loop runs again so that the callback can deliver
  // that cancellation.
  if (!RunUntil([&] { return state.done; }, timeout_ms)) {
    g_cancellable_cancel(cancellable);
    RunUntil([&] { return state.done; }, kStopTimeoutMs);
  }
  // Takes ownership of the line so that it is freed after being copied.
  g_autofree gchar* line = state.line;
  if (line == nullptr) return std::nullopt;
  return std::string(line);
}

// A session bus that listens on a socket in `socket_dir` and has no service directories, so no
// service is ever activated. Its default policy allows any message and eavesdropping, and
// `deny_bus_names` switches owning of any well-known name from allowed to denied.
std::string BusConfig(const std::string& socket_dir, bool deny_bus_names) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:dir=" +
         socket_dir +
         "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <" +
         (deny_bus_names ? "deny" : "allow") +
         " own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

}  // namespace

// An empty path, a missing file and an empty file all give the same empty string.
std::string ReadFileOrEmpty(const std::string& path) {
  g_autofree gchar* contents = nullptr;
  if (path.empty() || !g_file_get_contents(path.c_str(), &contents, nullptr, nullptr)) return {};
  return contents;
}

// ChildProcess ----------------------------------------------------------------------------------

std::unique_ptr<ChildProcess> ChildProcess::Spawn(const Options& options, GError** error) {
  // A stream without a file path is discarded rather than inherited from the test.
  auto flags = static_cast<GSubprocessFlags>(
      (options.stdout_path.empty() ? G_SUBPROCESS_FLAGS_STDOUT_SILENCE : 0) |
      (options.stderr_path.empty() ? G_SUBPROCESS_FLAGS_STDERR_SILENCE : 0));
  g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new(flags);
  if (!options.stdout_path.empty()) {
    g_subprocess_launcher_set_stdout_file_path(launcher, options.stdout_path.c_str());
  }
  if (!options.stderr_path.empty()) {
    g_subprocess_launcher_set_stderr_file_path(launcher, options.stderr_path.c_str());
  }
  // The child gets exactly these "NAME=value" entries and none of the test's environment; the
  // pointers stay valid because `options` outlives the spawn.
  std::vector<const gchar*> environment;
  for (const std::string& entry : options.environment) environment.push_back(entry.c_str());
  environment.push_back(nullptr);
  g_subprocess_launcher_set_environ(launcher, const_cast<gchar**>(environment.data()));
  // A duplicate is given away so that the caller keeps its own descriptor. The child sees it as fd
  // 3, which is the number that "-displayfd 3" and "--print-address=3" name.
  if (options.pass_fd >= 0) g_subprocess_launcher_take_fd(launcher, dup(options.pass_fd), 3);
  // A test that dies must not leave its X server and bus behind.
  g_subprocess_launcher_set_child_setup(
      launcher, [](gpointer) { prctl(PR_SET_PDEATHSIG, SIGKILL); }, nullptr, nullptr);
  std::vector<const gchar*> argv;
  for (const std::string& arg : options.argv) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  GSubprocess* process = g_subprocess_launcher_spawnv(launcher, argv.data(), error);
  if (process == nullptr) return nullptr;
  return std::unique_ptr<ChildProcess>(
      new ChildProcess(process, options.stdout_path, options.stderr_path));
}

ChildProcess::ChildProcess(GSubprocess* process, std::string stdout_path, std::string stderr_path)
    : process_(process),
      stdout_path_(std::move(stdout_path)),
      stderr_path_(std::move(stderr_path)),
      running_(std::make_shared<bool>(true)) {
  // The wait callback gets its own heap copy of the shared flag, so the flag outlives this object
  // when the callback runs late.
  g_subprocess_wait_async(process_, nullptr, OnExited, new std::shared_ptr<bool>(running_));
}

// Frees the callback's copy of the flag and marks the process as gone; the exit status stays
// readable from process_.
void ChildProcess::OnExited(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<bool>> running(static_cast<std::shared_ptr<bool>*>(data));
  g_subprocess_wait_finish(G_SUBPROCESS(source), result, nullptr);
  **running = false;
}

// Stopping runs the main loop: SIGTERM, then up to kStopTimeoutMs for the exit, then a forced kill
// and the same wait again, which is at most about six seconds.
ChildProcess::~ChildProcess() {
  if (*running_) {
    g_subprocess_send_signal(process_, SIGTERM);
    if (!RunUntil([this] { return !*running_; }, kStopTimeoutMs)) {
      g_subprocess_force_exit(process_);
      RunUntil([this] { return !*running_; }, kStopTimeoutMs);
    }
  }
  g_object_unref(process_);
}

std::optional<int> ChildProcess::WaitForExit(unsigned timeout_ms) {
  if (!RunUntil([this] { return !*running_; }, timeout_ms)) return std::nullopt;
  // A process killed by a signal also gives nullopt, just as a timeout does.
  if (!g_subprocess_get_if_exited(process_)) return std::nullopt;
  return g_subprocess_get_exit_status(process_);
}

bool ChildProcess::exited() {
  // Dispatches whatever is already pending, without blocking, so that an exit that has just been
  // reported is seen.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return !*running_;
}

int ChildProcess::pid() const {
  // GSubprocess reports the pid as text and stops reporting it once the process has exited, which
  // gives -1.
  const gchar* id = g_subprocess_get_identifier(process_);
  return id != nullptr ? atoi(id) : -1;
}

void ChildProcess::Signal(int signal_number) {
  // Does nothing once the exit has been seen, so a reused pid is never signalled.
  if (*running_) g_subprocess_send_signal(process_, signal_number);
}

// DartDriver ------------------------------------------------------------------------------------

DartDriver::DartDriver() {
  // By default a line from the engine that is not a JSON object fails the test instead of being
  // skipped.
  set_malformed_line_handler([](const std::string& line) {
    ADD_FAILURE() << "The engine wrote a line that is not a JSON object: " << line;
  });
}

// `nth` counts from zero: nth 1 waits until two events of that name have arrived and returns the
// second one. The object belongs to the driver.
JsonObject* DartDriver::WaitForEvent(const std::string& name, size_t nth, unsigned timeout_ms) {
  if (!RunUntil([&] { return EventsNamed(name).size() > nth; }, timeout_ms)) {
    ADD_FAILURE() << "No event \"" << name << "\" #" << nth << " within " << timeout_ms << " ms";
    return nullptr;
  }
  return EventsNamed(name)[nth];
}

int64_t DartDriver::Call(const std::string& channel, const std::string& method,
                         const std::string& args_json) {
  // Waits up to the default timeout for an engine to connect before sending anything.
  if (!RunUntil([this] { return connected(); })) {
    ADD_FAILURE() << "No engine connected to the driver";
    return -1;
  }
  g_autoptr(GError) error = nullptr;
  // A negative id means the call failed, and `error` holds the reason.
  int64_t id = flutter_standin::DartDriver::Call(channel, method, args_json, &error);
  if (id < 0)
    ADD_FAILURE() << "Cannot call " << method << "(" << args_json << "): " << error->message;
  return id;
}

JsonObject* DartDriver::WaitForResponse(int64_t id, unsigned timeout_ms) {
  if (!RunUntil([&] { return FindResponse(id) != nullptr; }, timeout_ms)) {
    ADD_FAILURE() << "No response to call " << id << " within " << timeout_ms << " ms";
    return nullptr;
  }
  return FindResponse(id);
}

JsonObject* DartDriver::CallAndWait(const std::string& channel, const std::string& method,
                                    const std::string& args_json) {
  int64_t id = Call(channel, method, args_json);
  return id < 0 ? nullptr : WaitForResponse(id);
}

// Returns the JSON of the response's "success" member, or of the whole response when there is
// none, as with an error reply; it returns "no response" when the call failed or timed out.
std::string DartDriver::CallForJson(const std::string& channel, const std::string& method,
                                    const std::string& args_json) {
  JsonObject* response = CallAndWait(channel, method, args_json);
  if (response == nullptr) return "no response";
  JsonNode* success = json_object_get_member(response, "success");
  // json_node_init_object takes its own reference, so freeing this temporary node leaves the
  // driver's response intact.
  g_autoptr(JsonNode) whole = json_node_init_object(json_node_alloc(), response);
  g_autofree gchar* text = json_to_string(success != nullptr ? success : whole, FALSE);
  return text;
}

// Each "call" event on `channel` becomes "method down" or "method up" in arrival order. A call
// with no args or no "down" member counts as up, so {"method":"ptt","args":{"down":true}} gives
// "ptt down".
std::vector<std::string> DartDriver::EdgeCalls(const std::string& channel) const {
  std::vector<std::string> edges;
  for (JsonObject* call : EventsNamed("call")) {
    if (StringMember(call, "channel") != channel) continue;
    JsonObject* args = json_object_get_object_member(call, "args");
    const bool down =
        args != nullptr && json_object_get_boolean_member_with_default(args, "down", false);
    edges.push_back(StringMember(call, "method") + (down ? " down" : " up"));
  }
  return edges;
}

// HostEnvironment -------------------------------------------------------------------------------

std::string CorvelPath() { return CORVEL_BUNDLE_DIR "/corvel"; }

std::vector<std::string> PttGateCalls(const std::string& log_path) {
  std::vector<std::string> calls;
  std::ifstream log(log_path);
  for (std::string line; std::getline(log, line);) {
    // Drops the last space-separated word of an enable line: "enabled true 1234" becomes "enabled
    // true".
    if (line.starts_with("enabled ")) line = line.substr(0, line.rfind(' '));
    calls.push_back(line);
  }
  return calls;
}

std::vector<std::string> PttGateEnables(const std::string& log_path) {
  std::vector<std::string> enables = PttGateCalls(log_path);
  // Keeps only the enable lines, in log order.
  std::erase_if(enables, [](const std::string& call) { return !call.starts_with("enabled "); });
  return enables;
}

HostEnvironment::~HostEnvironment() {
  // Clients first, then the servers they talk to.
  window_manager_.reset();
  bus_.reset();
  xvfb_.reset();
}

::testing::AssertionResult HostEnvironment::Start(const EnvironmentOptions& options) {
  // Every file and socket of the environment lives in this directory.
  if (dir_.path().empty()) return ::testing::AssertionFailure() << "No temporary directory";
  // The X server comes first because the window manager needs display_, and the bus comes before
  // the engine socket.
  if (auto started = StartXServer(); !started) return started;
  if (auto started = StartBus(options.deny_bus_names); !started) return started;
  if (!options.window_manager_name.empty()) {
    if (auto started = StartWindowManager(options.window_manager_name); !started) return started;
  }
  g_autoptr(GError) error = nullptr;
  // Environment points corvel at this socket only when a launch asks for connect_dart.
  if (!dart_.Listen(dir_.Child("dart.sock"), &error)) {
    return ::testing::AssertionFailure() << "Cannot listen for the engine: " << error->message;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult HostEnvironment::SpawnAndReadLine(ChildProcess::Options options,
                                                             const char* what,
                                                             std::unique_ptr<ChildProcess>* child,
                                                             std::string* line) {
  int fds[2];
  g_autoptr(GError) error = nullptr;
  // FD_CLOEXEC keeps both ends out of every other child; the write end reaches the spawned child
  // only as the descriptor mapped to fd 3.
  if (!g_unix_open_pipe(fds, FD_CLOEXEC, &error)) {
    return ::testing::AssertionFailure() << error->message;
  }
  options.pass_fd = fds[1];
  *child = ChildProcess::Spawn(options, &error);
  // The parent's write end is closed right after the spawn so that a child that dies gives end of
  // stream at once, rather than the read lasting the whole timeout.
  close(fds[1]);
  if (!*child) {
    close(fds[0]);
    return ::testing::AssertionFailure() << "Cannot start " << what << ": " << error->message;
  }
  std::optional<std::string> read = ReadLineFromPipe(fds[0], kDefaultTimeoutMs);
  // Both end of stream and an empty line count as a failed start, and the child's stderr explains
  // why.
  if (!read || read->empty()) {
    return ::testing::AssertionFailure() << what << " did not start: " << (*child)->Stderr();
  }
  *line = *read;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult HostEnvironment::StartXServer() {
  // -displayfd: Xvfb takes the first free display and writes its number once it is ready.
  std::string number;
  auto started = SpawnAndReadLine({.argv = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp",
                                            "-noreset", "-screen", "0", "1280x1024x24"},
                                   .environment = {"PATH=" + std::string(g_getenv("PATH"))},
                                   .stderr_path = dir_.Child("xvfb.stderr")},
                                  "Xvfb", &xvfb_, &number);
  // Set even when the start failed, in which case it is ":" alone.
  display_ = ":" + number;
  return started;
}

::testing::AssertionResult HostEnvironment::StartBus(bool deny_bus_names) {
  // The configuration is written into the temporary directory, which is also where the bus puts
  // its socket.
  std::string config = dir_.Child("bus.conf");
  if (!g_file_set_contents(config.c_str(), BusConfig(dir_.path(), deny_bus_names).c_str(), -1,
                           nullptr)) {
    return ::testing::AssertionFailure() << "Cannot write " << config;
  }
  // "--print-address=3" writes the bus's address to the pipe once it listens, and that address
  // becomes bus_address_.
  return SpawnAndReadLine(
      {.argv = {"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=3"},
       .environment = {"PATH=" + std::string(g_getenv("PATH"))},
       .stderr_path = dir_.Child("dbus.stderr")},
      "dbus-daemon", &bus_, &bus_address_);
}

::testing::AssertionResult HostEnvironment::StartWindowManager(const std::string& name) {
  // It writes "ready" once its check window and name are in place.
  std::string ready;
  // The window manager gets only DISPLAY and reports that it is ready through the same fd 3 pipe.
  return SpawnAndReadLine({.argv = {CORVEL_STANDIN_WM, name},
                           .environment = {"DISPLAY=" + display_},
                           .stderr_path = dir_.Child("wm.stderr")},
                          "the stand-in window manager", &window_manager_, &ready);
}

// Starts from the test's own environment, removes the variables listed below and sets the
// harness's ones. options.env is applied next and options.unset_env last, so a name in both ends
// up unset. The result is sorted by name.
std::vector<std::string> HostEnvironment::Environment(const LaunchOptions& options) const {
  std::map<std::string, std::string> environment;
  g_auto(GStrv) inherited = g_get_environ();
  for (gchar** entry = inherited; *entry != nullptr; ++entry) {
    const gchar* equals = strchr(*entry, '=');
    if (equals != nullptr) environment[std::string(*entry, equals - *entry)] = equals + 1;
  }
  // Nothing of the caller's desktop session may leak in.
  for (const char* name : {"WAYLAND_DISPLAY", "GDK_BACKEND", "CORVEL_PTT_DEBUG",
                           "FLUTTER_STANDIN_DART_SOCKET", "DBUS_SESSION_BUS_PID"}) {
    environment.erase(name);
  }
  environment["DISPLAY"] = display_;
  environment["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
  environment["NO_AT_BRIDGE"] = "1";             // No accessibility bus to look for.
  environment["GSETTINGS_BACKEND"] = "memory";   // No dconf on a private bus.
  environment["XDG_RUNTIME_DIR"] = dir_.path();  // Private, and 0700 as required.
  if (options.connect_dart) environment["FLUTTER_STANDIN_DART_SOCKET"] = dir_.Child("dart.sock");
  for (const auto& [name, value] : options.env) environment[name] = value;
  for (const std::string& name : options.unset_env) environment.erase(name);
  std::vector<std::string> result;
  for (const auto& [name, value] : environment) result.push_back(name + "=" + value);
  return result;
}

std::unique_ptr<ChildProcess> HostEnvironment::LaunchCorvel(const LaunchOptions& options) {
  // Wrapper arguments come before the binary, so the wrapper is what gets executed.
  std::vector<std::string> argv = options.wrapper;
  argv.push_back(CorvelPath());
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  // Each launch writes to its own numbered files: the first launch writes corvel1.stdout and
  // corvel1.stderr.
  int launch = ++launches_;
  g_autoptr(GError) error = nullptr;
  auto process = ChildProcess::Spawn(
      {.argv = argv,
       .environment = Environment(options),
       .stdout_path = dir_.Child("corvel" + std::to_string(launch) + ".stdout"),
       .stderr_path = dir_.Child("corvel" + std::to_string(launch) + ".stderr")},
      &error);
  // A failed spawn returns null as well as failing the test, so callers must check the result.
  if (!process) ADD_FAILURE() << "Cannot start corvel: " << error->message;
  return process;
}

// A null object or a missing or non-array member gives an empty list, and elements that are not
// strings are skipped, so ["a",1,"b"] gives {"a","b"}.
std::vector<std::string> StringListMember(JsonObject* object, const char* name) {
  std::vector<std::string> strings;
  if (object == nullptr) return strings;
  JsonNode* node = json_object_get_member(object, name);
  if (node == nullptr || !JSON_NODE_HOLDS_ARRAY(node)) return strings;
  JsonArray* array = json_node_get_array(node);
  for (guint i = 0; i < json_array_get_length(array); ++i) {
    JsonNode* element = json_array_get_element(array, i);
    if (json_node_get_value_type(element) == G_TYPE_STRING) {
      strings.push_back(json_node_get_string(element));
    }
  }
  return strings;
}

}  // namespace corvel_test
