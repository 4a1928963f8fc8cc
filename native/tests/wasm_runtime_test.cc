// The runtime under the translated RNNoise module lives inside a process
// with its own crash handling: it must leave signal handling alone, and a
// trap must end the process with a report rather than jump anywhere. Its
// memories grow within their limit, fault past their size, and memories
// made from one image start alike and stay apart.

#include "wasm_runtime.h"

#include <gtest/gtest.h>
#include <rnnoise.h>
#include <signal.h>
#include <wasm-rt.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "failure_report.h"

namespace {

struct sigaction CurrentAction(int signal) {
  struct sigaction action {};
  sigaction(signal, nullptr, &action);
  return action;
}

TEST(WasmRuntimeTest, CreatingStatesInstallsNoSignalHandler) {
  for (int signal : {SIGSEGV, SIGBUS}) {
    SCOPED_TRACE(signal);
    const struct sigaction before = CurrentAction(signal);
    DenoiseState* state = rnnoise_create(nullptr);
    float in[480] = {}, out[480];
    rnnoise_process_frame(state, out, in);
    rnnoise_destroy(state);
    const struct sigaction after = CurrentAction(signal);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    EXPECT_EQ(after.sa_flags, before.sa_flags);
  }
}

// wasm_rt_trap is what the translated code calls on every trap; it stops the
// process through libquiro's failure path.
TEST(WasmRuntimeDeathTest, TrapStopsTheProcessWithAReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(wasm_rt_trap(WASM_RT_TRAP_INT_OVERFLOW),
               quiro::testing::ReportPattern("wasm_runtime\\.cc",
                                             "trap in the denoiser module: Integer overflow on "
                                             "divide or truncation\n$"));
}

constexpr std::uint32_t kPage = 65536;

TEST(WasmMemoryTest, GrowsWithinItsLimitAndNoFurther) {
  wasm_rt_memory_t memory;
  wasm_rt_allocate_memory(&memory, 1, 3);
  EXPECT_EQ(memory.size, kPage);
  EXPECT_EQ(wasm_rt_grow_memory(&memory, 1), 1u);
  EXPECT_EQ(memory.pages, 2u);
  EXPECT_EQ(memory.size, 2 * kPage);
  EXPECT_EQ(memory.data[2 * kPage - 1], 0) << "a new page starts as zeros";
  memory.data[2 * kPage - 1] = 1;  // and is writable
  EXPECT_EQ(wasm_rt_grow_memory(&memory, 2), UINT32_MAX) << "grew past its limit";
  EXPECT_EQ(memory.pages, 2u);
  EXPECT_EQ(wasm_rt_grow_memory(&memory, 1), 2u);
  wasm_rt_free_memory(&memory);
}

// Bounds are checked by guard pages: an access past the size faults.
TEST(WasmMemoryDeathTest, AccessPastTheSizeFaults) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  wasm_rt_memory_t memory;
  wasm_rt_allocate_memory(&memory, 1, 2);
  volatile std::uint8_t* data = memory.data;
  EXPECT_EXIT(data[memory.size] = 1, ::testing::KilledBySignal(SIGSEGV), "");
  wasm_rt_free_memory(&memory);
}

struct Byte {
  std::uint32_t offset;
  std::uint8_t value;
};

// Bytes in the first page, the middle and the last page of two.
const std::vector<Byte> kImaged = {{0, 7}, {kPage + 4095, 9}, {2 * kPage - 1, 11}};

bool HoldsTheImage(const wasm_rt_memory_t& memory) {
  std::vector<std::uint8_t> expected(2 * kPage, 0);
  for (const Byte& byte : kImaged) expected[byte.offset] = byte.value;
  return memory.size == 2 * kPage && std::equal(expected.begin(), expected.end(), memory.data);
}

TEST(WasmMemoryTest, MemoriesFromAnImageStartAsItAndStayApart) {
  wasm_rt_memory_t original;
  wasm_rt_allocate_memory(&original, 2, 4);
  for (const Byte& byte : kImaged) original.data[byte.offset] = byte.value;
  const quiro_rnnoise::MemoryImage image(original);
  wasm_rt_free_memory(&original);

  wasm_rt_memory_t first, second;
  image.Instantiate(&first);
  image.Instantiate(&second);
  EXPECT_TRUE(HoldsTheImage(first));
  EXPECT_EQ(first.max_pages, 4u);
  for (const Byte& byte : kImaged) first.data[byte.offset] = 0xff;
  EXPECT_TRUE(HoldsTheImage(second)) << "a write to one memory showed in another";
  wasm_rt_memory_t third;
  image.Instantiate(&third);
  EXPECT_TRUE(HoldsTheImage(third)) << "a write to a memory changed the image";
  EXPECT_EQ(wasm_rt_grow_memory(&third, 1), 2u);
  EXPECT_EQ(third.data[2 * kPage], 0);
  for (wasm_rt_memory_t* memory : {&first, &second, &third}) wasm_rt_free_memory(memory);
}

}  // namespace
