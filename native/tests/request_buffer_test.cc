/*
 * Tests BufferNew, BufferResize and BufferFree. A zero length gives the fixed placeholder pointer
 * instead of memory, and new bytes start as zeros. Resizing keeps the bytes both lengths share. A
 * negative length ends the process with a report naming request_buffer.cc.
 */
#include "request_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "failure_report.h"
#include "fatal.h"

namespace quiro::bridge {
namespace {

using quiro::testing::ReportPattern;

TEST(RequestBufferTest, LengthZeroIsThePlaceholder) {
  std::uint8_t* empty = BufferNew(0);
  // No memory is allocated for length zero; the placeholder is the non-null address 1.
  EXPECT_EQ(empty, reinterpret_cast<std::uint8_t*>(1));
  BufferFree(empty, 0);  // Must not touch the placeholder.
}

TEST(RequestBufferTest, ResizeKeepsOldBytesAndZeroFillsNewOnes) {
  std::uint8_t* block = BufferNew(10);
  EXPECT_EQ(std::vector<std::uint8_t>(block, block + 10), std::vector<std::uint8_t>(10, 0));
  std::memset(block, 0xAB, 10);
  // Growing from 10 to 20 keeps bytes 0 to 9 at 0xAB and zero-fills bytes 10 to 19.
  block = BufferResize(block, 10, 20);
  std::vector<std::uint8_t> expected(10, 0xAB);
  expected.resize(20, 0);
  EXPECT_EQ(std::vector<std::uint8_t>(block, block + 20), expected);
  block = BufferResize(block, 20, 4);
  EXPECT_EQ(std::vector<std::uint8_t>(block, block + 4), std::vector<std::uint8_t>(4, 0xAB));
  // Shrinking to zero gives back the same placeholder that BufferNew(0) returns.
  EXPECT_EQ(BufferResize(block, 4, 0), kEmptyBuffer);
  // The placeholder with old length 0 can be grown like a fresh block; its three bytes come back
  // zeroed.
  block = BufferResize(kEmptyBuffer, 0, 3);
  EXPECT_EQ(std::vector<std::uint8_t>(block, block + 3), std::vector<std::uint8_t>(3, 0));
  BufferFree(block, 3);
}

TEST(RequestBufferDeathTest, NegativeLengthStopsTheProcess) {
  EXPECT_DEATH(BufferNew(-1), ReportPattern("request_buffer\\.cc", "negative buffer length -1"));
  std::uint8_t* block = BufferNew(4);
  // The length is checked before the block is touched, so -3 stops the process and the block is
  // still freed afterwards.
  EXPECT_DEATH(BufferResize(block, 4, -3),
               ReportPattern("request_buffer\\.cc", "negative buffer length -3"));
  BufferFree(block, 4);
}

}  // namespace
}  // namespace quiro::bridge
