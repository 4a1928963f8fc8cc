/*
 * Checks how InitDartApi fills its function table from a versioned list of named entries. Majors 1
 * and 3 return -1 and leave the slots null, while major 2 is accepted with minor version 0 or 3.
 * Names absent from the list leave their slots null, and the fixture resets the table around each
 * test.
 */
#include "dart_api_table.h"

#include <gtest/gtest.h>

#include "dart_api_table_internal.h"

namespace quiro::bridge {
namespace {

// The tests compare only this function's address, so any value returned will do.
Dart_Isolate FakeCurrentIsolate() { return reinterpret_cast<Dart_Isolate>(0x1234); }

class DartApiTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetDartApiForTesting(); }
  void TearDown() override { ResetDartApiForTesting(); }
};

TEST_F(DartApiTest, OnlyMajorVersionTwoFillsTheTable) {
  const DartApiEntry entries[] = {
      {"Dart_CurrentIsolate", reinterpret_cast<void (*)()>(&FakeCurrentIsolate)},
      {nullptr, nullptr}};
  for (const int major : {1, 3}) {
    SCOPED_TRACE(major);
    const DartApi api{major, 0, entries};
    EXPECT_EQ(InitDartApi(&api), -1);
    EXPECT_EQ(DartApiFunctions().current_isolate, nullptr);
  }
  const DartApi api{2, 3, entries};
  EXPECT_EQ(InitDartApi(&api), 0);
  EXPECT_EQ(DartApiFunctions().current_isolate, &FakeCurrentIsolate);
  EXPECT_EQ(DartApiFunctions().new_persistent_handle, nullptr);  // Missing names stay null.
}

// The scan stops at the first empty name, so the entry after it is never stored.
TEST_F(DartApiTest, AnEmptyNameEndsTheTable) {
  const DartApiEntry entries[] = {
      {"", nullptr}, {"Dart_CurrentIsolate", reinterpret_cast<void (*)()>(&FakeCurrentIsolate)}};
  const DartApi api{2, 0, entries};
  EXPECT_EQ(InitDartApi(&api), 0);
  EXPECT_EQ(DartApiFunctions().current_isolate, nullptr);
}

}  // namespace
}  // namespace quiro::bridge
