// corvel_demo: a Dart side for the stand-in engine, so that `./x run` shows the host at work.
//
//   corvel_demo --socket PATH [--ready-fd N] [--ptt KEY] [--mute KEY] [--deafen KEY]
//               [--poll-seconds N]
//
// It listens on PATH (what corvel gets as FLUTTER_STANDIN_DART_SOCKET), writes "ready" to
// descriptor N once corvel may connect, and ends when corvel's connection does.
#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "dart_driver.h"
#include "demo_keys.h"
#include "demo_session.h"

namespace {

// Filled by g_option_context_parse. String options stay null when not given and are freed at the
// end of main; poll_seconds keeps 5 unless --poll-seconds sets it.
struct Options {
  gchar* socket = nullptr;
  gint ready_fd = -1;
  gchar* ptt = nullptr;
  gchar* mute = nullptr;
  gchar* deafen = nullptr;
  gint poll_seconds = 5;
};

// Parses `text`, or `fallback` when the option was not given. On a bad key it prints the reason
// and returns nullopt, and leaves the exit to the caller.
std::optional<corvel_demo::Key> KeyOption(const char* option, const gchar* text,
                                          const char* fallback) {
  std::optional<corvel_demo::Key> key = corvel_demo::ParseKey(text != nullptr ? text : fallback);
  if (!key) {
    fprintf(stderr,
            "corvel_demo: %s: no key \"%s\": give a name such as \"Right Ctrl\" or \"F9\", or a "
            "HID usage code on page 7 such as 0x0700E4\n",
            option, text);
  }
  return key;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  // socket and ready-fd are hidden from --help; the empty entry ends the table as GOption
  // requires.
  const GOptionEntry entries[] = {
      {"ptt", 0, 0, G_OPTION_ARG_STRING, &options.ptt, "Push-to-talk key (default: Right Ctrl)",
       "KEY"},
      {"mute", 0, 0, G_OPTION_ARG_STRING, &options.mute, "Mute key (default: F9)", "KEY"},
      {"deafen", 0, 0, G_OPTION_ARG_STRING, &options.deafen, "Deafen key (default: F10)", "KEY"},
      {"poll-seconds", 0, 0, G_OPTION_ARG_INT, &options.poll_seconds,
       "Seconds between two questions for the running processes (default: 5)", "N"},
      {"socket", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_FILENAME, &options.socket,
       "Unix socket to listen on", "PATH"},
      {"ready-fd", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_INT, &options.ready_fd,
       "Descriptor to write \"ready\" to once listening", "N"},
      {},
  };
  g_autoptr(GOptionContext) context = g_option_context_new("- the demo Dart side of corvel");
  g_option_context_set_description(
      context,
      "A KEY is a name (\"Right Ctrl\", \"F9\", \"A\", \"Space\"; letter case, spaces and dashes "
      "do not matter) or a USB HID usage code on the keyboard page, 7: 0x0700E4, 0xE4.\n"
      "Arguments after -- go to corvel, which hands them to the Dart entry point.");
  g_option_context_add_main_entries(context, entries, nullptr);
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse(context, &argc, &argv, &error)) {
    fprintf(stderr, "corvel_demo: %s\n", error->message);
    // Exit status 2 marks a usage error; 1 marks a socket that cannot listen.
    return 2;
  }
  if (options.socket == nullptr) {
    fprintf(stderr, "corvel_demo: --socket PATH is required\n");
    return 2;
  }
  auto ptt = KeyOption("--ptt", options.ptt, "Right Ctrl");
  auto mute = KeyOption("--mute", options.mute, "F9");
  auto deafen = KeyOption("--deafen", options.deafen, "F10");
  // All three keys are parsed before this check, so one run reports every bad key.
  if (!ptt || !mute || !deafen) return 2;
  if (options.poll_seconds < 1) {
    fprintf(stderr, "corvel_demo: --poll-seconds must be at least 1\n");
    return 2;
  }

  flutter_standin::DartDriver driver(flutter_standin::DartDriver::History::kDrop);
  if (!driver.Listen(options.socket, &error)) {
    fprintf(stderr, "corvel_demo: cannot listen on %s: %s\n", options.socket, error->message);
    return 1;
  }
  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  // The session sets its handlers on the driver before "ready" goes out, that is, before corvel is
  // told it may connect.
  corvel_demo::DemoSession session(
      driver, {*ptt, *mute, *deafen, static_cast<unsigned>(options.poll_seconds)}, stdout,
      [&loop] { g_main_loop_quit(loop); });
  if (options.ready_fd >= 0) {
    // Written only once the socket listens: corvel started after this finds it.
    if (write(options.ready_fd, "ready\n", 6) != 6) perror("corvel_demo: --ready-fd");
    // Closing the descriptor lets the reader see end of file after the line.
    close(options.ready_fd);
  }
  printf("corvel_demo: waiting for corvel on %s\n", options.socket);
  // Flushed because stdout may be a pipe, where output is block-buffered.
  fflush(stdout);
  // Runs until the session's on_engine_gone quits the loop when corvel's connection ends.
  g_main_loop_run(loop);
  g_free(options.socket);
  g_free(options.ptt);
  g_free(options.mute);
  g_free(options.deafen);
  return 0;
}
