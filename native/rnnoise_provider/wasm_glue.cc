// The RNNoise C API over the pinned WebAssembly build, translated to C at
// build time. Every DenoiseState owns a whole module instance with its own
// linear memory, so states on different threads share nothing but what is
// read-only: the template every instance starts as.
//
// Instantiating the module copies its data (mostly the model's weights) into
// the new memory, and its constructors fill in tables: the same work, with
// the same result, for every instance. So it is done once, for a template
// instance, whose memory is kept as an image; a new instance is a copy of
// the template whose memory maps the image, sharing the pages it only reads
// (the weights) with every other instance.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fatal.h"
#include "rnnoise.h"
#include "rnnoise_exports.h"
#include "rnnoise_wasm.h"
#include "wasm_runtime.h"

namespace {

constexpr std::uint32_t kFrameSamples = 480;
constexpr std::uint32_t kFrameBytes = kFrameSamples * sizeof(float);
constexpr std::uint64_t kWasmPageBytes = 65536;

}  // namespace

// What the module imports from its host: the module's own memory, so the
// heap-resize and memcpy imports can reach it.
struct Z_a_instance_t {
  wasm_rt_memory_t* memory;
};

namespace {

// A module instance as it is after instantiation and its constructors, and
// the image of its memory then. Only read once made.
struct Template {
  Template() {
    Z_rnnoise_init_module();
    Z_rnnoise_instantiate(&instance, &host);
    QUIRO_RNNOISE_CONSTRUCTORS(&instance);
    wasm_rt_memory_t* memory = QUIRO_RNNOISE_MEMORY(&instance);
    image = std::make_unique<quiro_rnnoise::MemoryImage>(*memory);
    // The template's own memory is no longer needed: copies map the image.
    wasm_rt_free_memory(memory);
    *memory = {};
  }

  Z_a_instance_t host{};
  Z_rnnoise_instance_t instance{};
  std::unique_ptr<quiro_rnnoise::MemoryImage> image;
};

Template& TheTemplate() {
  // Never destroyed: states may outlive static destruction.
  static Template* const the_template = new Template();
  return *the_template;
}

// Makes `copy` an instance of its own in the state `original` is in: the
// same globals, its own table and a memory that starts as the image.
void Instantiate(Template& original, Z_rnnoise_instance_t* copy, Z_a_instance_t* host) {
  *copy = original.instance;
  copy->Z_a_instance = host;
  wasm_rt_memory_t* memory = QUIRO_RNNOISE_MEMORY(copy);
  original.image->Instantiate(memory);
  host->memory = memory;
  // The table's entries may be closures over the template; they become
  // closures over the copy.
  const wasm_rt_funcref_table_t* table = QUIRO_RNNOISE_TABLE(&original.instance);
  wasm_rt_funcref_table_t* own_table = QUIRO_RNNOISE_TABLE(copy);
  wasm_rt_allocate_funcref_table(own_table, table->size, table->max_size);
  for (std::uint32_t i = 0; i < table->size; ++i) {
    own_table->data[i] = table->data[i];
    if (own_table->data[i].module_instance == &original.instance) {
      own_table->data[i].module_instance = copy;
    }
  }
}

}  // namespace

struct DenoiseState {
  Z_a_instance_t host;
  Z_rnnoise_instance_t module;
  std::uint32_t state;   // the module's denoiser state, an address in its memory
  std::uint32_t input;   // kFrameSamples floats in module memory
  std::uint32_t output;  // kFrameSamples floats in module memory
};

extern "C" {

// Import "a"."a": grow the heap to at least `requested_bytes`; 1 on success.
u32 Z_aZ_a(Z_a_instance_t* host, u32 requested_bytes) {
  wasm_rt_memory_t* memory = host->memory;
  const std::uint64_t needed_pages = (requested_bytes + kWasmPageBytes - 1) / kWasmPageBytes;
  if (needed_pages <= memory->pages) return 1;
  const auto delta = static_cast<std::uint32_t>(needed_pages - memory->pages);
  return wasm_rt_grow_memory(memory, delta) == UINT32_MAX ? 0 : 1;
}

// Import "a"."b": copy `size` bytes within the module's memory.
void Z_aZ_b(Z_a_instance_t* host, u32 destination, u32 source, u32 size) {
  wasm_rt_memory_t* memory = host->memory;
  if (std::uint64_t{destination} + size > memory->size ||
      std::uint64_t{source} + size > memory->size) {
    wasm_rt_trap(WASM_RT_TRAP_OOB);
  }
  std::memmove(memory->data + destination, memory->data + source, size);
}

int rnnoise_get_frame_size(void) { return kFrameSamples; }

DenoiseState* rnnoise_create(RNNModel* model) {
  if (model != nullptr) quiro::Fail("only the built-in model is available");
  auto* st = static_cast<DenoiseState*>(quiro::CheckedZeroAlloc(sizeof(DenoiseState)));
  Instantiate(TheTemplate(), &st->module, &st->host);
  st->state = QUIRO_RNNOISE_CREATE(&st->module, 0);
  st->input = QUIRO_RNNOISE_MALLOC(&st->module, kFrameBytes);
  st->output = QUIRO_RNNOISE_MALLOC(&st->module, kFrameBytes);
  if (st->state == 0 || st->input == 0 || st->output == 0) {
    quiro::Fail("out of memory inside the denoiser module");
  }
  return st;
}

void rnnoise_destroy(DenoiseState* st) {
  if (st == nullptr) return;
  QUIRO_RNNOISE_FREE(&st->module, st->output);
  QUIRO_RNNOISE_FREE(&st->module, st->input);
  QUIRO_RNNOISE_DESTROY(&st->module, st->state);
  Z_rnnoise_free(&st->module);
  std::free(st);
}

// The runtime's memories never move, so the base taken before the call
// holds after it.
float rnnoise_process_frame(DenoiseState* st, float* out, const float* in) {
  std::uint8_t* memory = QUIRO_RNNOISE_MEMORY(&st->module)->data;
  std::memcpy(memory + st->input, in, kFrameBytes);
  const float probability =
      QUIRO_RNNOISE_PROCESS_FRAME(&st->module, st->state, st->output, st->input);
  std::memcpy(out, memory + st->output, kFrameBytes);
  return probability;
}

}  // extern "C"
