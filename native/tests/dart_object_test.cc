/*
 * Tests the wrapping of a Dart object for native code. Wrapping takes a persistent handle, getting
 * returns the object only on the isolate that wrapped it, and dropping deletes the handle. The
 * fixture installs a fake API table: its current isolate is a settable number, its persistent
 * handles are the objects themselves, and g_persistent_handles counts them to check that wraps and
 * drops balance.
 */
#include "dart_object.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

#include "dart_api_table.h"
#include "dart_api_table_internal.h"
#include "failure_report.h"

namespace quiro::bridge {
namespace {

// A fake Dart API: the current isolate is a number the test sets, persistent
// handles are counted.
int g_current_isolate = 1;
int g_persistent_handles = 0;

// The isolate is the number cast to a pointer, so tests change the current isolate by changing
// g_current_isolate.
Dart_Isolate FakeCurrentIsolate() { return reinterpret_cast<Dart_Isolate>(g_current_isolate); }
Dart_PersistentHandle FakeNewPersistent(Dart_Handle object) {
  ++g_persistent_handles;
  return object;
}
Dart_Handle FakeFromPersistent(Dart_PersistentHandle handle) { return handle; }
void FakeDeletePersistent(Dart_PersistentHandle) { --g_persistent_handles; }

class DartObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_current_isolate = 1;
    g_persistent_handles = 0;
    const DartApiEntry entries[] = {
        {"Dart_CurrentIsolate", reinterpret_cast<void (*)()>(&FakeCurrentIsolate)},
        {"Dart_NewPersistentHandle", reinterpret_cast<void (*)()>(&FakeNewPersistent)},
        {"Dart_HandleFromPersistent", reinterpret_cast<void (*)()>(&FakeFromPersistent)},
        {"Dart_DeletePersistentHandle", reinterpret_cast<void (*)()>(&FakeDeletePersistent)},
        {nullptr, nullptr}};
    const DartApi api{2, 1, entries};
    ASSERT_EQ(InitDartApi(&api), 0);
  }
  void TearDown() override { ResetDartApiForTesting(); }
};
using DartObjectDeathTest = DartObjectTest;

// Builds the failure-report pattern for dart_object.cc, naming this thread.
std::string Report(const std::string& message) {
  char thread[32] = "";
  pthread_getname_np(pthread_self(), thread, sizeof thread);
  return quiro::testing::ReportPattern("dart_object\\.cc", message, thread);
}

TEST_F(DartObjectTest, WrapGetDropKeepTheObjectForItsIsolate) {
  const auto object = reinterpret_cast<Dart_Handle>(0xD0);
  void* wrapped = WrapDartObject(object, 99);
  EXPECT_EQ(g_persistent_handles, 1);
  EXPECT_EQ(WrappedDartObject(wrapped), object);
  DropDartObject(wrapped);
  EXPECT_EQ(g_persistent_handles, 0);
}

TEST_F(DartObjectDeathTest, GetOnAForeignIsolateStopsTheProcess) {
  void* wrapped = WrapDartObject(reinterpret_cast<Dart_Handle>(0xD0), 99);
  // Switching the fake isolate to 2 makes the get fail. It is set back to 1 before the drop.
  g_current_isolate = 2;
  EXPECT_DEATH(WrappedDartObject(wrapped),
               Report("dart_object_get called on an isolate that did not wrap the object"));
  g_current_isolate = 1;
  DropDartObject(wrapped);
}

// Before init_dart_api nothing can be wrapped: the call names what is missing.
TEST_F(DartObjectDeathTest, AnEmptyTableStopsTheProcess) {
  // Empties the table that SetUp filled, so WrapDartObject finds no persistent-handle function.
  ResetDartApiForTesting();
  EXPECT_DEATH(WrapDartObject(reinterpret_cast<Dart_Handle>(0xD0), 99),
               Report("Dart_NewPersistentHandle missing from the Dart API table"));
}

}  // namespace
}  // namespace quiro::bridge
