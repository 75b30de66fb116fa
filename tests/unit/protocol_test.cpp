// The request frames of --batch, read from bytes as they arrive. (The rules
// that make input malformed are tested end to end: tests/e2e/batch_test.cpp.)
#include "entry/protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Frame, EveryPrefixOfARequestAsksForMore) {
  const std::string request = "3 9 0 2\napi_w_rawab";
  for (std::size_t length = 0; length < request.size(); ++length) {
    const Frame_read read = Read_frame(std::string_view(request).substr(0, length));
    ASSERT_EQ(read.kind, Frame_read::Kind::need_more) << length;
    EXPECT_GT(read.needed, length);
    EXPECT_LE(read.needed, request.size()) << length;
  }
  // What follows belongs to the next request.
  const std::string two_requests = request + "1 1\nx";
  const Frame_read read = Read_frame(two_requests);
  ASSERT_EQ(read.kind, Frame_read::Kind::request);
  EXPECT_EQ(read.consumed, request.size());
  EXPECT_EQ(read.items, (std::vector<std::string_view>{"api_w_raw", "", "ab"}));
}

TEST(Frame, TheLimitsAreToldFromTheHeaderAlone) {
  struct Case {
    std::string header;
    Frame_read::Kind kind;
    std::size_t needed;  // for need_more
  };
  std::string sixty_four = "64";
  for (int item = 0; item < 64; ++item) sixty_four += " 0";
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

}  // namespace
