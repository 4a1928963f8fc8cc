/*
 * Tests WireReader and WireWriter on the little-endian wire format. Fields sit back to back, and a
 * list is an int32 count followed by its elements; text is written the same way as its bytes. A
 * count of zero or less reads as an empty list. Any read past the given length stops the process
 * with "malformed request". ReleaseExact hands over the written bytes and leaves the writer empty;
 * a writer sized up front never moves its block.
 */
#include "wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "failure_report.h"

namespace quiro::bridge {
namespace {

using quiro::testing::ReportPattern;

TEST(WireReaderTest, ReadsFieldsInOrderLittleEndian) {
  // Byte 0 is the uint8, bytes 1 to 4 hold int32 2, and bytes 5 to 8 hold float 1.0 (0x3F800000).
  // The trailing 0xFF is never read, so the cursor ends at 9.
  const std::uint8_t body[] = {0x01, 0x02, 0, 0, 0, 0, 0, 0x80, 0x3F, 0xFF};
  WireReader reader(body, sizeof body);
  EXPECT_EQ(reader.Read<std::uint8_t>(), 0x01);
  EXPECT_EQ(reader.Read<std::int32_t>(), 2);
  EXPECT_EQ(reader.Read<float>(), 1.0f);
  EXPECT_EQ(reader.cursor(), 9u);
}

TEST(WireReaderTest, CountOfZeroOrLessIsAnEmptyList) {
  struct Case {
    std::int32_t count;
  };
  // INT32_MIN is included so that the most negative count is also treated as empty rather than as
  // a huge length.
  for (const Case c : {Case{.count = 0}, Case{.count = -5}, Case{.count = INT32_MIN}}) {
    SCOPED_TRACE(c.count);
    std::uint8_t body[8] = {};
    std::memcpy(body, &c.count, 4);
    WireReader reader(body, sizeof body);
    EXPECT_TRUE(reader.ReadList<float>().empty());
    EXPECT_EQ(reader.cursor(), 4u);  // The next field follows the count directly.
  }
}

TEST(WireReaderTest, ListReadsTheCountedElements) {
  const std::int32_t count = 2;
  const std::int16_t samples[] = {-32768, 32767};
  std::uint8_t body[8];
  std::memcpy(body, &count, 4);
  std::memcpy(body + 4, samples, 4);
  WireReader reader(body, sizeof body);
  EXPECT_EQ(reader.ReadList<std::int16_t>(), (List<std::int16_t>{-32768, 32767}));
}

TEST(WireReaderDeathTest, ReadsPastTheBufferStopTheProcess) {
  struct Case {
    const char* name;
    std::int32_t count;
    std::size_t buffer_length;
  };
  // The largest count must not wrap when multiplied by the element size.
  for (const Case c : {Case{"field", 0, 3}, Case{"list", 2, 8}, Case{"huge list", INT32_MAX, 64}}) {
    SCOPED_TRACE(c.name);
    // The vector holds at least four bytes so the count can be copied even when the reader is told
    // the buffer has only 3. Case "list" needs 4 + 2 × 4 = 12 bytes but has 8. INT32_MAX × 4
    // floats would wrap in 32 bits.
    std::vector<std::uint8_t> body(std::max<std::size_t>(c.buffer_length, 4), 0);
    std::memcpy(body.data(), &c.count, 4);
    EXPECT_DEATH(
        {
          WireReader reader(body.data(), c.buffer_length);
          reader.ReadList<float>();
        },
        ReportPattern("wire\\.cc", "malformed request"));
  }
}

TEST(WireWriterTest, ReleaseExactGivesTheWrittenBytes) {
  WireWriter writer;
  writer.Write(std::uint8_t{1});
  writer.WriteText("ab");
  writer.WriteList(List<std::int16_t>{-1});
  std::uint8_t* bytes = writer.ReleaseExact();
  // 13 bytes: 1 for the uint8, 4 + 2 for the text, and 4 + 2 for the one-element list, where -1 is
  // 0xFFFF.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + 13),
            (std::vector<std::uint8_t>{1, 2, 0, 0, 0, 'a', 'b', 1, 0, 0, 0, 0xFF, 0xFF}));
  EXPECT_EQ(writer.size(), 0u);
  // The released bytes belong to the caller and are freed with std::free.
  std::free(bytes);
}

// A message written to the size given up front stays in its first block.
TEST(WireWriterTest, AMessageOfTheExpectedSizeIsNeverMoved) {
  // Expected size 17: a uint8, a count of 4 bytes, two floats and one more float.
  WireWriter writer(1 + 4 + 2 * 4 + 4);
  const std::uint8_t* block = writer.data();
  writer.Write(std::uint8_t{0});
  writer.WriteList(List<float>{1.0f, -1.0f});
  writer.Write(0.5f);
  std::uint8_t* bytes = writer.ReleaseExact();
  // The same address comes back, so the block was never reallocated while it was being written.
  EXPECT_EQ(bytes, block);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + 17),
            (std::vector<std::uint8_t>{0, 2, 0, 0, 0, 0, 0, 0x80, 0x3F, 0, 0, 0x80, 0xBF, 0, 0, 0,
                                       0x3F}));
  std::free(bytes);
}

}  // namespace
}  // namespace quiro::bridge
