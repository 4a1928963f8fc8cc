// Dart objects kept alive for native code: what dart_object_wrap hands out,
// tied to the isolate that wrapped it.
#pragma once

#include <cstdint>

#include "dart_api.h"

namespace quiro::bridge {

// Keeps `object` alive through a persistent handle, noting the current
// isolate and `port`. Needs the Dart API table filled by init_dart_api; a
// missing entry stops the process.
void* WrapDartObject(Dart_Handle object, Dart_Port port);
// The object again; on any isolate but the one that wrapped it the process
// stops.
Dart_Handle WrappedDartObject(void* wrapped);
void DropDartObject(void* wrapped);

}  // namespace quiro::bridge
