// The Dart VM's API entry points that the library uses, taken from the table
// the Dart side hands over at initialisation.
#pragma once

#include <cstdint>

#include "dart_api_dl.h"
#include "internal/dart_api_dl_impl.h"

namespace quiro::bridge {

struct DartApiTable {
  Dart_NewPersistentHandle_Type new_persistent_handle = nullptr;
  Dart_HandleFromPersistent_Type handle_from_persistent = nullptr;
  Dart_DeletePersistentHandle_Type delete_persistent_handle = nullptr;
  Dart_CurrentIsolate_Type current_isolate = nullptr;
};

// 0 after filling the table from `api`; -1 (nothing filled) when its major
// version is not the one this library speaks. Names the table lacks stay null.
std::intptr_t InitDartApi(const DartApi* api);
const DartApiTable& DartApiFunctions();

}  // namespace quiro::bridge
