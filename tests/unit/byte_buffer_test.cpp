// The buffer that requests and replies grow in: it holds what was put in,
// in order, across growth (on the heap and in pages of its own), reads into
// its room and drops from the front, and its room grows with what it holds,
// not with what it is asked for.
#include "platform/byte_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(ByteBuffer, KeepsItsBytesInOrderAsItGrowsAndDrops) {
  Byte_buffer buffer;
  std::string expected;
  for (int piece = 0; piece < 2000; ++piece) {
    const std::string bytes(static_cast<std::size_t>(piece % 37 + 1),
                            static_cast<char>('a' + piece % 26));
    ASSERT_TRUE(buffer.append(bytes));
    expected += bytes;
    if (piece % 100 == 99) {
      buffer.drop_front(500);
      expected.erase(0, 500);
    }
  }
  EXPECT_EQ(buffer.view(), expected);
  // Doubling: never more than twice what it holds, plus the last piece.
  EXPECT_LE(buffer.capacity(), 2 * buffer.size() + 2 * 37 + 1000);

  char* room = buffer.room(4096);
  ASSERT_NE(room, nullptr);
  EXPECT_GE(buffer.room_size(), 4096u);
  std::memcpy(room, "tail", 4);
  buffer.grew(4);
  expected += "tail";
  EXPECT_EQ(buffer.view(), expected);

  buffer.drop_front(buffer.size() + 10);
  EXPECT_TRUE(buffer.empty());
  buffer.release();
  EXPECT_EQ(buffer.capacity(), 0u);
}

TEST(ByteBuffer, AMovedBufferTakesTheBytesAndLeavesNone) {
  Byte_buffer first;
  ASSERT_TRUE(first.append("reply"));
  Byte_buffer second = std::move(first);
  EXPECT_EQ(second.view(), "reply");
  EXPECT_TRUE(first.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty by design
  first = std::move(second);
  EXPECT_EQ(first.view(), "reply");
}

TEST(ByteBuffer, KeepsItsBytesAcrossTheMoveToPagesOfItsOwnAndBack) {
  Byte_buffer buffer;
  std::string expected;
  // From the heap to pages of its own (1 MiB and more), then remapped.
  for (int piece = 0; piece < 5000; ++piece) {
    const std::string bytes(1000, static_cast<char>('a' + piece % 26));
    char* room = buffer.room(bytes.size());
    ASSERT_NE(room, nullptr);
    std::memcpy(room, bytes.data(), bytes.size());
    buffer.grew(bytes.size());
    expected += bytes;
  }
  EXPECT_EQ(buffer.view(), expected);
  buffer.drop_front(expected.size() - 3000);
  expected.erase(0, expected.size() - 3000);
  buffer.shrink_to_fit();
  EXPECT_EQ(buffer.view(), expected);
  EXPECT_EQ(buffer.capacity(), 3000u);
}

}  // namespace
