// For tests: the Dart API table back to its state before any init_dart_api.
#pragma once

namespace quiro::bridge {

void ResetDartApiForTesting();

}  // namespace quiro::bridge
