// The runtime under the translated module: the calls of wasm-rt.h that the
// translated code and the glue make, written for libquiro's needs.
//
// Bounds are checked by guard pages: every linear memory is a reservation
// of kReservationBytes of address space, of which the memory's pages are
// readable and writable and the rest is not. The translated code adds a
// 32-bit offset to a 32-bit address, so no access reaches past the
// reservation, and one past the memory's size faults like native code. No
// signal handler is installed: the process's own crash handling stays in
// charge. Memories never move, so the translated code may keep their base.

#include "wasm_runtime.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fatal.h"

namespace {

constexpr std::uint64_t kWasmPageBytes = 65536;
constexpr std::uint64_t kReservationBytes = std::uint64_t{8} << 30;
constexpr std::uint64_t kOsPageBytes = 4096;

std::uint8_t* Reserve() {
  void* reservation = mmap(nullptr, kReservationBytes, PROT_NONE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (reservation == MAP_FAILED) quiro::ReportAllocationFailure(kReservationBytes);
  return static_cast<std::uint8_t*>(reservation);
}

// Makes [begin, begin + bytes) of a reservation usable; false when the
// system refuses.
bool Commit(std::uint8_t* begin, std::uint64_t bytes) {
  return bytes == 0 || mprotect(begin, bytes, PROT_READ | PROT_WRITE) == 0;
}

// For each page of [data, data + pages * kOsPageBytes), whether it may hold
// anything but zeros: whether the kernel's page map shows it present or
// swapped out. A page never touched is neither and reads as zeros. Every
// page, when the page map cannot be read.
std::vector<bool> PagesInUse(const std::uint8_t* data, std::uint64_t pages) {
  constexpr std::uint64_t kPresent = std::uint64_t{1} << 63;
  constexpr std::uint64_t kSwapped = std::uint64_t{1} << 62;
  std::vector<std::uint64_t> entries(pages);
  const int map = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  const auto first = reinterpret_cast<std::uintptr_t>(data) / kOsPageBytes;
  const auto bytes = static_cast<ssize_t>(pages * sizeof(std::uint64_t));
  const bool read = map >= 0 && pread(map, entries.data(), bytes,
                                      static_cast<off_t>(first * sizeof(std::uint64_t))) == bytes;
  if (map >= 0) close(map);
  std::vector<bool> in_use(pages, true);
  if (!read) return in_use;
  for (std::uint64_t i = 0; i < pages; ++i) in_use[i] = (entries[i] & (kPresent | kSwapped)) != 0;
  return in_use;
}

bool IsZeroPage(const std::uint8_t* page) {
  std::uint64_t any = 0;
  for (std::uint64_t i = 0; i < kOsPageBytes; i += sizeof any) {
    std::uint64_t word;
    std::memcpy(&word, page + i, sizeof word);
    any |= word;
  }
  return any == 0;
}

// A function signature as registered by the module.
struct FuncType {
  std::vector<wasm_rt_type_t> params;
  std::vector<wasm_rt_type_t> results;
  bool operator==(const FuncType&) const = default;
};

// Registered once, by the module's one-time initialisation, before any
// instance exists; only read afterwards.
std::vector<FuncType>& FuncTypes() {
  static std::vector<FuncType> types;
  return types;
}

}  // namespace

namespace quiro_rnnoise {

MemoryImage::MemoryImage(const wasm_rt_memory_t& memory)
    : pages_(memory.pages), max_pages_(memory.max_pages) {
  file_ = memfd_create("quiro-rnnoise-image", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (file_ < 0)
    quiro::Fail("cannot create the denoiser's memory image: " + std::string(strerror(errno)));
  const std::vector<bool> in_use = PagesInUse(memory.data, memory.size / kOsPageBytes);
  for (std::uint64_t offset = 0; offset < memory.size; offset += kOsPageBytes) {
    if (!in_use[offset / kOsPageBytes] || IsZeroPage(memory.data + offset)) continue;
    if (pwrite(file_, memory.data + offset, kOsPageBytes, static_cast<off_t>(offset)) !=
        static_cast<ssize_t>(kOsPageBytes)) {
      quiro::Fail("cannot write the denoiser's memory image: " + std::string(strerror(errno)));
    }
    image_bytes_ = offset + kOsPageBytes;
  }
  // The file now holds the pages up to the last one that is not all zeros;
  // sealed, nothing can change it under the memories that map it.
  if (ftruncate(file_, static_cast<off_t>(image_bytes_)) != 0 ||
      fcntl(file_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    quiro::Fail("cannot seal the denoiser's memory image: " + std::string(strerror(errno)));
  }
}

MemoryImage::~MemoryImage() { close(file_); }

void MemoryImage::Instantiate(wasm_rt_memory_t* memory) const {
  std::uint8_t* data = Reserve();
  const std::uint64_t size = pages_ * kWasmPageBytes;
  if (image_bytes_ > 0 && mmap(data, image_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED,
                               file_, 0) == MAP_FAILED) {
    quiro::ReportAllocationFailure(image_bytes_);
  }
  if (!Commit(data + image_bytes_, size - image_bytes_)) quiro::ReportAllocationFailure(size);
  memory->data = data;
  memory->pages = pages_;
  memory->max_pages = max_pages_;
  memory->size = static_cast<std::uint32_t>(size);
}

}  // namespace quiro_rnnoise

extern "C" {

bool wasm_rt_is_initialized(void) { return true; }

// Called by the translated code for every trap. There is nothing to unwind
// to: the translated code may have left its state half-updated.
void wasm_rt_trap(wasm_rt_trap_t code) {
  quiro::Fail(std::string("trap in the denoiser module: ") + wasm_rt_strerror(code));
}

const char* wasm_rt_strerror(wasm_rt_trap_t trap) {
  switch (trap) {
    case WASM_RT_TRAP_NONE:
      return "No error";
    case WASM_RT_TRAP_OOB:
      return "Out-of-bounds access in linear memory or a table";
    case WASM_RT_TRAP_EXHAUSTION:
      return "Call stack exhausted";
    case WASM_RT_TRAP_INT_OVERFLOW:
      return "Integer overflow on divide or truncation";
    case WASM_RT_TRAP_DIV_BY_ZERO:
      return "Integer divide by zero";
    case WASM_RT_TRAP_INVALID_CONVERSION:
      return "Conversion from NaN to integer";
    case WASM_RT_TRAP_UNREACHABLE:
      return "Unreachable instruction executed";
    case WASM_RT_TRAP_CALL_INDIRECT:
      return "Invalid call_indirect";
    case WASM_RT_TRAP_UNCAUGHT_EXCEPTION:
      return "Uncaught exception";
  }
  return "invalid trap code";
}

// Equal signatures get equal numbers, which indirect calls compare.
uint32_t wasm_rt_register_func_type(uint32_t params, uint32_t results, ...) {
  FuncType type;
  va_list types;
  va_start(types, results);
  for (uint32_t i = 0; i < params; ++i) type.params.push_back(wasm_rt_type_t(va_arg(types, int)));
  for (uint32_t i = 0; i < results; ++i) type.results.push_back(wasm_rt_type_t(va_arg(types, int)));
  va_end(types);
  std::vector<FuncType>& known = FuncTypes();
  for (std::size_t i = 0; i < known.size(); ++i) {
    if (known[i] == type) return static_cast<uint32_t>(i + 1);
  }
  known.push_back(std::move(type));
  return static_cast<uint32_t>(known.size());
}

void wasm_rt_allocate_funcref_table(wasm_rt_funcref_table_t* table, uint32_t elements,
                                    uint32_t max_elements) {
  table->data = static_cast<wasm_rt_funcref_t*>(
      quiro::CheckedZeroAlloc(std::max<std::size_t>(elements, 1) * sizeof(wasm_rt_funcref_t)));
  table->size = elements;
  table->max_size = max_elements;
}

void wasm_rt_free_funcref_table(wasm_rt_funcref_table_t* table) { std::free(table->data); }

void wasm_rt_allocate_memory(wasm_rt_memory_t* memory, uint32_t initial_pages, uint32_t max_pages) {
  const std::uint64_t size = initial_pages * kWasmPageBytes;
  if (size > UINT32_MAX) quiro::Fail("the denoiser module asks for a memory of 4 GiB or more");
  std::uint8_t* data = Reserve();
  if (!Commit(data, size)) quiro::ReportAllocationFailure(size);
  memory->data = data;
  memory->pages = initial_pages;
  memory->max_pages = max_pages;
  memory->size = static_cast<uint32_t>(size);
}

// The page count before, or UINT32_MAX when the memory cannot grow so far.
uint32_t wasm_rt_grow_memory(wasm_rt_memory_t* memory, uint32_t delta) {
  const std::uint64_t pages = std::uint64_t{memory->pages} + delta;
  const std::uint64_t size = pages * kWasmPageBytes;
  if (pages > memory->max_pages || size > UINT32_MAX) return UINT32_MAX;
  if (!Commit(memory->data + memory->size, size - memory->size)) return UINT32_MAX;
  const uint32_t old_pages = memory->pages;
  memory->pages = static_cast<uint32_t>(pages);
  memory->size = static_cast<uint32_t>(size);
  return old_pages;
}

void wasm_rt_free_memory(wasm_rt_memory_t* memory) { munmap(memory->data, kReservationBytes); }

}  // extern "C"
