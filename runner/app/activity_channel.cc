#include "activity_channel.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "activity_channel_internal.h"

namespace activity_channel {
namespace {

constexpr char kChannelName[] = "corvel/activity";
constexpr char kDefaultProcDir[] = "/proc";
// One command name: at most 255 characters and the terminating NUL.
constexpr int kCommandNameBufferSize = 256;

FlMethodChannel* g_channel = nullptr;  // Owned; null while the channel is closed.
gchar* g_proc_dir = nullptr;           // Owned; the folder scanned instead of /proc, for tests.

// True for a whole, positive decimal number, the way process directories are named. strtol also
// accepts a sign and leading zeros, so "+7" and "007" pass here and fail later to open.
bool IsProcessEntryName(const char* name) {
  char* end = nullptr;
  long value = strtol(name, &end, 10);
  return end != name && *end == '\0' && value > 0;
}

// The process's command name from `comm`, or null when it cannot be read or is empty.
FlValue* ReadCommandName(const char* proc_dir, const char* entry_name) {
  g_autofree gchar* path = g_build_filename(proc_dir, entry_name, "comm", nullptr);
  FILE* file = fopen(path, "r");
  if (file == nullptr) return nullptr;
  char line[kCommandNameBufferSize];
  FlValue* name = nullptr;
  if (fgets(line, sizeof(line), file) != nullptr) {
    size_t length = strlen(line);
    if (length > 0 && line[length - 1] == '\n') line[--length] = '\0';
    if (length > 0) name = fl_value_new_string(line);
  }
  fclose(file);
  return name;
}

// The command names of all processes under `proc_dir`, in directory order, duplicates kept.
FlValue* ListRunningProcessNames(const char* proc_dir) {
  FlValue* names = fl_value_new_list();
  DIR* dir = opendir(proc_dir);
  if (dir == nullptr) return names;
  while (struct dirent* entry = readdir(dir)) {
    if (!IsProcessEntryName(entry->d_name)) continue;
    FlValue* name = ReadCommandName(proc_dir, entry->d_name);
    if (name != nullptr) fl_value_append_take(names, name);
  }
  closedir(dir);
  return names;
}

// Called by the embedder on the main thread for each call from the Dart side.
void MethodCallCb(FlMethodChannel*, FlMethodCall* method_call, gpointer) {
  g_autoptr(FlMethodResponse) response = nullptr;
  if (strcmp(fl_method_call_get_name(method_call), "getRunningProcessNames") == 0) {
    g_autoptr(FlValue) names =
        ListRunningProcessNames(g_proc_dir != nullptr ? g_proc_dir : kDefaultProcDir);
    response = FL_METHOD_RESPONSE(fl_method_success_response_new(names));
  } else {
    response = FL_METHOD_RESPONSE(fl_method_not_implemented_response_new());
  }
  g_autoptr(GError) error = nullptr;
  if (!fl_method_call_respond(method_call, response, &error)) {
    g_warning("Failed to respond to activity method call: %s", error->message);
  }
}

}  // namespace

void Init(FlBinaryMessenger* messenger) {
  if (g_channel != nullptr) return;
  g_autoptr(FlStandardMethodCodec) codec = fl_standard_method_codec_new();
  g_channel = fl_method_channel_new(messenger, kChannelName, FL_METHOD_CODEC(codec));
  fl_method_channel_set_method_call_handler(g_channel, MethodCallCb, nullptr, nullptr);
}

void Shutdown() { g_clear_object(&g_channel); }

void SetProcDirForTesting(const char* dir) {
  g_free(g_proc_dir);
  g_proc_dir = g_strdup(dir);
}

}  // namespace activity_channel
