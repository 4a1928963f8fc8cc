/*
 * Keeps a Dart object alive for native code in a malloc'd record holding a persistent handle, the
 * isolate that made it and a port. The record's pointer is the token that WrappedDartObject reads
 * back and DropDartObject releases; after the drop the token must not be used.
 */
#include "dart_object.h"

#include <cstdlib>
#include <string>

#include "dart_api_table.h"
#include "fatal.h"

namespace quiro::bridge {
namespace {

struct Wrapped {
  Dart_PersistentHandle handle;
  Dart_Isolate isolate;
  Dart_Port port;
};

// Returns the function unchanged or stops the process naming the missing entry, so each call site
// can invoke the result directly.
template <typename Function>
Function Require(Function function, const char* name) {
  if (function == nullptr) Fail(std::string(name) + " missing from the Dart API table");
  return function;
}

}  // namespace

void* WrapDartObject(Dart_Handle object, Dart_Port port) {
  const DartApiTable& api = DartApiFunctions();
  // CheckedAlloc never yields null here, and the block is released by std::free in DropDartObject,
  // not delete. Braced initialisation evaluates left to right, so the handle is made before the
  // isolate is read.
  auto* wrapped = static_cast<Wrapped*>(CheckedAlloc(sizeof(Wrapped)));
  *wrapped = Wrapped{Require(api.new_persistent_handle, "Dart_NewPersistentHandle")(object),
                     Require(api.current_isolate, "Dart_CurrentIsolate")(), port};
  return wrapped;
}

Dart_Handle WrappedDartObject(void* wrapped) {
  const DartApiTable& api = DartApiFunctions();
  const auto* object = static_cast<const Wrapped*>(wrapped);
  // The isolate is compared with the one recorded when the object was wrapped.
  if (Require(api.current_isolate, "Dart_CurrentIsolate")() != object->isolate) {
    Fail("dart_object_get called on an isolate that did not wrap the object");
  }
  return Require(api.handle_from_persistent, "Dart_HandleFromPersistent")(object->handle);
}

void DropDartObject(void* wrapped) {
  const DartApiTable& api = DartApiFunctions();
  auto* object = static_cast<Wrapped*>(wrapped);
  Require(api.delete_persistent_handle, "Dart_DeletePersistentHandle")(object->handle);
  std::free(object);
}

}  // namespace quiro::bridge
