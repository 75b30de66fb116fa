// The request frames of --batch, read from bytes as they arrive: each rule
// that makes input malformed, the limits, and what more is asked for; and
// the reply frames, as a service's front reads its workers'.
#include "entry/protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

TEST(Frame, EveryPrefixOfARequestAsksForMore) {
  // The header takes 8 bytes and the items 9, 0 and 2, so the request is 19 bytes long.
  const std::string request = "3 9 0 2\napi_w_rawab";
  for (std::size_t length = 0; length < request.size(); ++length) {
    const Frame_read read = Read_frame(std::string_view(request).substr(0, length));
    ASSERT_EQ(read.kind, Frame_read::Kind::need_more) << length;
    // More than it has, so a caller that reads up to this number always moves on; and no more than
    // the request holds, or the caller would wait for bytes that may never come.
    EXPECT_GT(read.needed, length);
    EXPECT_LE(read.needed, request.size()) << length;
  }
  // What follows belongs to the next request.
  const std::string two_requests = request + "1 1\nx";
  const Frame_read read = Read_frame(two_requests);
  ASSERT_EQ(read.kind, Frame_read::Kind::request);
  EXPECT_EQ(read.consumed, request.size());
  // An item of length 0 keeps its place between the others.
  EXPECT_EQ(read.items, (std::vector<std::string_view>{"api_w_raw", "", "ab"}));
}

TEST(Frame, TheLimitsAreToldFromTheHeaderAlone) {
  struct Case {
    std::string header;
    Frame_read::Kind kind;
    std::size_t needed;  // for need_more
  };
  // 64 items of no bytes: the request is complete as soon as its header ends.
  std::string sixty_four = "64";
  for (int item = 0; item < 64; ++item) sixty_four += " 0";
  // The limit of 67108864 bytes, 64 MiB, is on the sum of the lengths; the header comes on top, 11
  // or 13 bytes here. Further digits can only make a number larger, so "65" or "1 67108865" is
  // malformed before a space or line end follows.
  const Case cases[] = {
      {"1 67108864\n", Frame_read::Kind::need_more, 11 + 67108864},
      {"2 67108863 1\n", Frame_read::Kind::need_more, 13 + 67108864},
      {"1 67108865\n", Frame_read::Kind::malformed, 0},
      {"1 67108865", Frame_read::Kind::malformed, 0},  // before the header ends
      {"2 67108864 1", Frame_read::Kind::malformed, 0},
      {"1 123456789", Frame_read::Kind::malformed, 0},
      {sixty_four + "\n", Frame_read::Kind::request, 0},
      {"65", Frame_read::Kind::malformed, 0},
  };
  for (const Case& test : cases) {
    const Frame_read read = Read_frame(test.header);
    EXPECT_EQ(read.kind, test.kind) << test.header;
    if (test.kind == Frame_read::Kind::need_more) {
      EXPECT_EQ(read.needed, test.needed) << test.header;
    }
  }
}

// Each breaks one rule; the reader tells which as soon as the bytes show it.
TEST(Frame, EachBrokenRuleIsToldByName) {
  struct Case {
    std::string input;
    std::string_view said;
  };
  // One byte over the limit, 67108865, the same sum as that of the two lengths 33554432 and
  // 33554433 below.
  const std::string big = std::to_string(64 * 1024 * 1024 + 1);
  // Where two rules could apply, the row fixes which one is told: "65 1 1" is too many items, not
  // too few lengths, and a lone "0" is a count of 0, not a leading zero. The 21-digit length does
  // not fit in 64 bits and must still be told as too large, not wrap round to a small number.
  const Case cases[] = {
      {"x\n", "the header is not numbers separated by single spaces"},
      {"x", "the header is not numbers separated by single spaces"},
      {"1  3\nabc", "the header is not numbers separated by single spaces"},
      {"1 3\r\nabc", "the header is not numbers separated by single spaces"},
      {"1 -3\nabc", "the header is not numbers separated by single spaces"},
      {"\n", "the header is not numbers separated by single spaces"},
      {" 1 3\nabc", "the header is not numbers separated by single spaces"},
      {"01 3\nabc", "a number in the header has a leading zero"},
      {"1 03\nabc", "a number in the header has a leading zero"},
      {"0\n", "a count of 0 items"},
      {"65 1 1\n", "more than 64 items"},
      {"2 3\nabc", "fewer lengths than the count of items"},
      {"1 3 3\nabc", "more lengths than the count of items"},
      {"1 " + big + "\n", "a request larger than 64 MiB"},
      {"2 33554432 33554433\n", "a request larger than 64 MiB"},
      {"1 999999999999999999999\n", "a request larger than 64 MiB"},
  };
  for (const Case& test : cases) {
    const Frame_read read = Read_frame(test.input);
    ASSERT_EQ(read.kind, Frame_read::Kind::malformed) << test.input;
    EXPECT_EQ(read.error, test.said) << test.input;
  }
}

TEST(Frame, AnInputThatEndsInsideARequestAsksForMore) {
  // The first input is one byte short: its lengths add up to 18 and 17 bytes follow the header. A
  // lone "2" may still be the start of a longer number.
  for (const std::string_view input : {"2 15 3\napi_func_sha224ab", "2 15", "2 15 3\n", "2"}) {
    EXPECT_EQ(Read_frame(input).kind, Frame_read::Kind::need_more) << input;
  }
}

TEST(ReplyFrame, EndsWhereItsLengthSaysAndNotBefore) {
  // The second number is the length of the body, so this frame is 4 + 5 = 9 bytes long.
  const std::string reply = "0 5\nhello";
  for (std::size_t length = 0; length < reply.size(); ++length) {
    EXPECT_EQ(Read_reply_frame(std::string_view(reply).substr(0, length)).kind,
              Reply_frame_read::Kind::need_more)
        << length;
  }
  // The frame that follows must not be counted as consumed.
  const Reply_frame_read whole = Read_reply_frame(reply + "0 0\n");
  ASSERT_EQ(whole.kind, Reply_frame_read::Kind::reply);
  EXPECT_EQ(whole.consumed, reply.size());
  // With a length of 0 the frame is complete at the line end.
  EXPECT_EQ(Read_reply_frame("2 0\n").consumed, 4u);
  // The two numbers are parted by exactly one space with none before or after them, and each has a
  // limit on its digits: four are too many for the first and sixteen for the second.
  for (const std::string_view wrong :
       {" 0\n", "0  1\n", "0 x\n", "a", "0 1 \n", "1234 0\n", "0 1234567890123456\n"}) {
    EXPECT_EQ(Read_reply_frame(wrong).kind, Reply_frame_read::Kind::malformed) << wrong;
  }
}

}  // namespace
