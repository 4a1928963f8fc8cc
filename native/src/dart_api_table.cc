/*
 * Fills a process-wide table of Dart VM entry points from the name/function list the Dart side
 * passes in, and hands it out read-only through DartApiFunctions.
 */
#include "dart_api_table.h"

#include <string_view>

#include "dart_api_table_internal.h"
#include "dart_version.h"

namespace quiro::bridge {
namespace {

DartApiTable g_dart_api;

}  // namespace

// Entries are read up to the first null or empty name. Unknown names are skipped, and a repeated
// name keeps its last function.
std::intptr_t InitDartApi(const DartApi* api) {
  if (api->major != DART_API_DL_MAJOR_VERSION) return -1;
  // The table is built locally and stored in one assignment, so a version mismatch leaves the
  // earlier table untouched.
  DartApiTable table;
  for (const DartApiEntry* entry = api->functions; entry->name != nullptr && entry->name[0] != '\0';
       ++entry) {
    const std::string_view name = entry->name;
    if (name == "Dart_NewPersistentHandle") {
      table.new_persistent_handle =
          reinterpret_cast<Dart_NewPersistentHandle_Type>(entry->function);
    } else if (name == "Dart_HandleFromPersistent") {
      table.handle_from_persistent =
          reinterpret_cast<Dart_HandleFromPersistent_Type>(entry->function);
    } else if (name == "Dart_DeletePersistentHandle") {
      table.delete_persistent_handle =
          reinterpret_cast<Dart_DeletePersistentHandle_Type>(entry->function);
    } else if (name == "Dart_CurrentIsolate") {
      table.current_isolate = reinterpret_cast<Dart_CurrentIsolate_Type>(entry->function);
    }
  }
  g_dart_api = table;
  return 0;
}

const DartApiTable& DartApiFunctions() { return g_dart_api; }

void ResetDartApiForTesting() { g_dart_api = DartApiTable{}; }

}  // namespace quiro::bridge
