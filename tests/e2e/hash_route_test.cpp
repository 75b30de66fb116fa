// "api_func_sha224": the digest of call_arg item 0 in a 67-byte JSON reply.
#include <gtest/gtest.h>

#include <string>

#include "support/run_program.h"

namespace {

// The digest route is run on fixed texts, and the whole output is compared with a known SHA-224
// value wrapped in the reply's JSON object. The texts include an empty one and bytes that are not
// valid UTF-8, since the digest is over raw bytes.
std::string Reply_for(const char* hex) { return std::string("{\"data\":\"") + hex + "\"}"; }

TEST(HashRoute, RepliesWithTheDigestOfItemZero) {
  struct Case {
    std::string data;
    const char* hex;
  };
  const Case cases[] = {
      {"abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {"", "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
      {"abc\n", "f5c93b6f06f7c56d7ea720c121e3b1fb6730e5cf5f18d776bf0f2d88"},
      // A JSON text is digested as the bytes it is, never parsed.
      {"{\"a\":\"b\"}", "8f845bbd20c71e63332b4239fabcc3727a02d64606f51e3a8ec27275"},
      {"\xff\xfe\x80", "653c4b48d0fd16d923dd129a1ea70ffc0d5a14717ba6de37686853aa"},
  };
  for (const Case& c : cases) {
    const Program_run run = Run_wiki_query({"api_func_sha224", c.data});
    EXPECT_EQ(run.out, Reply_for(c.hex)) << c.data;
    // 9 bytes of opening, 56 hex digits and 2 bytes of closing make 67, so no newline follows the
    // reply.
    EXPECT_EQ(run.out.size(), 67u);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
  }
}

TEST(HashRoute, ItemsAfterItemZeroChangeNothing) {
  const Program_run alone = Run_wiki_query({"api_func_sha224", "some text"});
  const Program_run with_more = Run_wiki_query({"api_func_sha224", "some text", "{}", "x"});
  // Pinning the first run to a known digest keeps two equally wrong replies from passing the
  // comparison below.
  EXPECT_EQ(alone.out, Reply_for("aab0c2c13d5d0c5112eccc3b1b16a406cafcf82485f7b75751b2cb7a"));
  EXPECT_EQ(with_more.out, alone.out);
  EXPECT_EQ(with_more.status, 0);
}

}  // namespace
