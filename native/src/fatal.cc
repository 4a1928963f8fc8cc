/*
 * Stops the process with a report. Fail runs the newest hook of a lock-free chain and aborts even
 * if that hook returns. The chain ends in WriteReport, which writes the thread, location, message
 * and an optional backtrace with raw write calls. Allocation failures skip the chain and print
 * only the size.
 */
#include "fatal.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdint>

#include "stack_trace.h"

namespace quiro {
namespace {

// Per thread, so marking one thread leaves the other threads' names in their reports.
thread_local bool t_unnamed = false;

// Writes straight to fd 2: the failure path must not depend on stdio state or
// the heap.
void WriteStderr(std::string_view text) {
  // write may take fewer bytes than asked, so the rest is retried. An error or a zero return gives
  // up rather than loop.
  while (!text.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

void WriteDecimal(std::uint64_t value) {
  // 24 bytes hold the 20 digits of the largest 64-bit value.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  WriteStderr(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void WriteReport(const FailureReport& report, const FailureHook*) {
  char name[32] = "<unnamed>";
  if (!t_unnamed) pthread_getname_np(pthread_self(), name, sizeof name);
  WriteStderr("libquiro: thread '");
  WriteStderr(name);
  WriteStderr("' (tid ");
  WriteDecimal(static_cast<std::uint64_t>(::gettid()));
  WriteStderr(") failed at ");
  WriteStderr(report.location.file_name());
  WriteStderr(":");
  WriteDecimal(report.location.line());
  WriteStderr(":\n");
  WriteStderr(report.message);
  WriteStderr("\n");
  if (!BacktraceEnabled()) return;
  WriteStderr("Stack backtrace:\n");
  WriteBacktraceToStderr();
}

FailureHook g_report_hook{&WriteReport, nullptr};
std::atomic<const FailureHook*> g_failure_hooks{&g_report_hook};

}  // namespace

void Fail(std::string_view message, std::source_location location) {
  const FailureReport report{location, message};
  const FailureHook* hook = g_failure_hooks.load(std::memory_order_acquire);
  hook->run(report, hook->earlier);
  std::abort();
}

void InstallFailureHook(FailureHook* hook) {
  const FailureHook* current = g_failure_hooks.load(std::memory_order_acquire);
  do {
    // A failed exchange reloads `current`, so `earlier` is set again on each retry and names the
    // hook actually replaced.
    hook->earlier = current;
  } while (!g_failure_hooks.compare_exchange_weak(current, hook, std::memory_order_acq_rel));
}

void ReportAllocationFailure(std::size_t bytes) {
  WriteStderr("memory allocation of ");
  WriteDecimal(bytes);
  WriteStderr(" bytes failed\n");
  std::abort();
}

void ReportThisThreadAsUnnamed() { t_unnamed = true; }

void* CheckedAlloc(std::size_t bytes) {
  void* block = std::malloc(bytes);
  // Null is accepted for a zero-byte request, since malloc may return null or a block for size
  // zero.
  if (block == nullptr && bytes != 0) ReportAllocationFailure(bytes);
  return block;
}

void* CheckedZeroAlloc(std::size_t bytes) {
  void* block = std::calloc(bytes, 1);
  if (block == nullptr && bytes != 0) ReportAllocationFailure(bytes);
  return block;
}

void* CheckedRealloc(void* block, std::size_t bytes) {
  void* grown = std::realloc(block, bytes);
  if (grown == nullptr && bytes != 0) ReportAllocationFailure(bytes);
  return grown;
}

}  // namespace quiro
