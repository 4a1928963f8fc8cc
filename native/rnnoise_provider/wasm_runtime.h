// What the runtime under the translated module offers the glue besides the
// calls that wasm-rt.h declares: linear memories that start as a copy of an
// image, sharing the image's pages until they write them.
#pragma once

#include <wasm-rt.h>

#include <cstdint>

namespace quiro_rnnoise {

// The contents of a linear memory, kept in an anonymous file. Read-only once
// made, so memories on any thread may start from it at the same time.
class MemoryImage {
 public:
  // Copies what `memory` holds now (its touched pages).
  explicit MemoryImage(const wasm_rt_memory_t& memory);
  ~MemoryImage();
  MemoryImage(const MemoryImage&) = delete;
  MemoryImage& operator=(const MemoryImage&) = delete;

  // Makes `memory` a new linear memory of the imaged memory's size and page
  // limit whose contents are the image's: its pages are the image's own
  // until the memory writes to them. Released by wasm_rt_free_memory.
  void Instantiate(wasm_rt_memory_t* memory) const;

 private:
  int file_ = -1;
  std::uint64_t image_bytes_ = 0;  // the prefix of the memory the file holds
  std::uint32_t pages_ = 0;
  std::uint32_t max_pages_ = 0;
};

}  // namespace quiro_rnnoise
