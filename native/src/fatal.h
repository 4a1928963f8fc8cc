// libquiro's one way to stop the process. Every part of the library (the
// core, the native interface, the RNNoise glue and the bridge) stops through
// Fail, which runs the failure hooks and aborts, or, when memory runs out,
// through ReportAllocationFailure, which runs no hook.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <source_location>
#include <string_view>

namespace quiro {

struct FailureReport {
  std::source_location location;
  std::string_view message;
};

// A process-wide failure hook. Hooks form a chain: each one is handed the
// hook installed before it and decides itself whether to run it. The first
// link writes the report (thread, source location, message and, when stack
// traces are on, the trace) to stderr.
struct FailureHook {
  void (*run)(const FailureReport& report, const FailureHook* earlier);
  const FailureHook* earlier;
};

// Runs the failure hooks, the last installed first, and aborts.
[[noreturn]] void Fail(std::string_view message,
                       std::source_location location = std::source_location::current());

// Puts `hook` in front of the chain. Hooks stay installed until the process
// ends, so `hook` must live that long.
void InstallFailureHook(FailureHook* hook);

// Out of memory: a one-line report naming the request, then abort. No hook
// runs, as they might allocate.
[[noreturn]] void ReportAllocationFailure(std::size_t bytes);

// Reports name the failing thread; a thread that calling this marks is named
// "<unnamed>", since the kernel would show it under its creator's name.
void ReportThisThreadAsUnnamed();

// malloc/calloc/realloc that never return null for a non-zero size.
void* CheckedAlloc(std::size_t bytes);
void* CheckedZeroAlloc(std::size_t bytes);
void* CheckedRealloc(void* block, std::size_t bytes);

template <typename T>
struct CheckedAllocator {
  using value_type = T;
  CheckedAllocator() = default;
  template <typename U>
  CheckedAllocator(const CheckedAllocator<U>&) {}
  T* allocate(std::size_t n) { return static_cast<T*>(CheckedAlloc(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) { std::free(p); }
  friend bool operator==(CheckedAllocator, CheckedAllocator) { return true; }
};

// Base of the library's heap objects: `new` reports a failed allocation with
// its size and aborts instead of throwing, so no exception can reach a caller
// of the C interfaces.
struct CheckedNew {
  static void* operator new(std::size_t bytes) { return CheckedAlloc(bytes); }
  static void operator delete(void* block) { std::free(block); }
};

}  // namespace quiro
