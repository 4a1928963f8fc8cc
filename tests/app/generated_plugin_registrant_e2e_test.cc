// Plugin registration and the bundle's linking, end to end.
#include <gtest/gtest.h>

#include <set>

#include "running_corvel.h"

namespace {

using corvel_test::RunningCorvel;
using corvel_test::StringMember;

// Plugin names in the order their registrar events must arrive; SentryFlutterPlugin is requested
// but later reports no plugin_registered event.
const std::vector<std::string> kPluginsInOrder = {
    "AudioplayersLinuxPlugin",    "DesktopDropPlugin",   "DesktopWebviewWindowPlugin",
    "EmojiPickerFlutterPlugin",   "FileSelectorPlugin",  "FlutterSecureStorageLinuxPlugin",
    "FlutterTimezonePlugin",      "FlutterWebRTCPlugin", "GtkPlugin",
    "HotkeyManagerLinuxPlugin",   "LiveKitPlugin",       "PasteboardPlugin",
    "ScreenRetrieverLinuxPlugin", "SentryFlutterPlugin", "TrayManagerPlugin",
    "UrlLauncherPlugin",          "MediaKitVideoPlugin", "WindowManagerPlugin",
    "WindowToFrontPlugin",
};

// Finds the event by pointer identity, not by content; an absent event yields events.size(), which
// sorts after every real position.
size_t IndexOf(const std::vector<JsonObject*>& events, JsonObject* event) {
  return std::find(events.begin(), events.end(), event) - events.begin();
}

TEST(PluginRegistrationE2eTest, EachRegistrarIsRequestedOnceInTableOrder) {
  RunningCorvel corvel;
  ASSERT_NO_FATAL_FAILURE(corvel.Start());
  corvel_test::DartDriver& dart = corvel.env().dart();
  JsonObject* frame = dart.WaitForEvent("first_frame");

  std::vector<std::string> requested;
  // Comparing whole vectors means a plugin that is requested twice, skipped or out of order fails
  // the assertion.
  for (JsonObject* event : dart.EventsNamed("registrar")) {
    requested.push_back(StringMember(event, "plugin"));
  }
  ASSERT_EQ(requested, kPluginsInOrder);

  // Every plugin library got the registrar of its own name; the Sentry one is the host's own
  // empty function, so it reports nothing.
  std::vector<std::string> registered;
  for (JsonObject* event : dart.EventsNamed("plugin_registered")) {
    EXPECT_EQ(StringMember(event, "plugin"), StringMember(event, "registrar"));
    registered.push_back(StringMember(event, "plugin"));
  }
  std::vector<std::string> expected = kPluginsInOrder;
  // Removes every entry equal to that name, so the expected registered list has one fewer entry
  // than the table.
  std::erase(expected, "SentryFlutterPlugin");
  EXPECT_EQ(registered, expected);

  // Registration runs while the engine is started and before the first frame.
  const auto& events = dart.events();
  // WaitForEvent returns a pointer into the same event list, so comparing positions gives the
  // order in which the events were received.
  EXPECT_LT(IndexOf(events, dart.WaitForEvent("started")),
            IndexOf(events, dart.EventsNamed("registrar").front()));
  EXPECT_LT(IndexOf(events, dart.EventsNamed("registrar").back()), IndexOf(events, frame));
}

// --as-needed would drop a library that the program links but never calls.
TEST(PluginRegistrationE2eTest, BundleProgramNeedsEveryLinkedLibraryFromItsLibDirectory) {
  std::string bundle = corvel_test::CorvelPath();
  // Cuts off everything from the last slash, leaving the bundle directory; for example,
  // "/b/corvel" becomes "/b".
  bundle.resize(bundle.rfind('/'));
  g_autofree gchar* output = nullptr;
  g_autoptr(GError) error = nullptr;
  // Slot 3 receives the program path below; the final nullptr ends argv for g_spawn_sync.
  const gchar* argv[] = {"readelf", "-d", "--wide", nullptr, nullptr};
  std::string program = corvel_test::CorvelPath();
  argv[3] = program.c_str();
  // readelf is found through PATH and its stdout is captured in output; its exit status is not
  // collected, only spawn failure is.
  ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH,
                           nullptr, nullptr, &output, nullptr, nullptr, &error))
      << error->message;
  std::set<std::string> needed;
  std::string runpath;
  g_auto(GStrv) lines = g_strsplit(output, "\n", -1);
  for (gchar** line = lines; *line != nullptr; ++line) {
    // A dynamic entry looks like "0x1 (NEEDED) Shared library: [libgtk_plugin.so]"; the value is
    // the text between the first '[' and the last ']'.
    const char* open = strchr(*line, '[');
    const char* close = strrchr(*line, ']');
    // Lines without brackets, such as headers, are skipped.
    if (open == nullptr || close == nullptr) continue;
    std::string value(open + 1, close);
    if (strstr(*line, "(NEEDED)")) needed.insert(value);
    if (strstr(*line, "(RUNPATH)")) runpath = value;
  }
  // With $ORIGIN/lib, the loader searches the lib folder beside the executable, which is where the
  // loop below expects each library.
  EXPECT_EQ(runpath, "$ORIGIN/lib");
  for (const char* library : {"libaudioplayers_linux_plugin.so",
                              "libdesktop_drop_plugin.so",
                              "libdesktop_webview_window_plugin.so",
                              "libemoji_picker_flutter_plugin.so",
                              "libfile_selector_linux_plugin.so",
                              "libflutter_secure_storage_linux_plugin.so",
                              "libflutter_timezone_plugin.so",
                              "libgtk_plugin.so",
                              "libhotkey_manager_linux_plugin.so",
                              "liblivekit_client_plugin.so",
                              "libpasteboard_plugin.so",
                              "libscreen_retriever_linux_plugin.so",
                              "libtray_manager_plugin.so",
                              "liburl_launcher_linux_plugin.so",
                              "libmedia_kit_video_plugin.so",
                              "libwindow_manager_plugin.so",
                              "libwindow_to_front_plugin.so",
                              "libflutter_webrtc_plugin.so",
                              "libsentry.so",
                              "libflutter_linux_gtk.so"}) {
    SCOPED_TRACE(library);
    EXPECT_TRUE(needed.count(library));
    // Each library must be both listed as NEEDED and present as a regular file under the bundle's
    // lib directory.
    EXPECT_TRUE(g_file_test((bundle + "/lib/" + library).c_str(), G_FILE_TEST_IS_REGULAR));
  }
  // The bundle must also ship the Flutter asset directory next to lib.
  EXPECT_TRUE(g_file_test((bundle + "/data/flutter_assets").c_str(), G_FILE_TEST_IS_DIR));
}

}  // namespace
