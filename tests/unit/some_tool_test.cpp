// The text tools: the digest, HTML and URL escaping.
#include "route/tool/some_tool.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

// Each case compares the digest text exactly, so the result must be lower-case hex: 224 bits make
// 56 digits.
TEST(Sha224, KnownAnswers) {
  struct Case {
    // Held as std::string so that a case can carry a NUL: "a\0b"s keeps three bytes, where a plain
    // literal would be cut to "a".
    std::string data;
    const char* hex;
  };
  const Case cases[] = {
      // FIPS 180-4 examples.
      {"abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
      {"", "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
      {std::string(1000000, 'a'), "20794655980c91d8bbb4c1ea97618a4bf03f42581948b2ee4ee7ad67"},
      // Bytes that are not UTF-8 are digested as they are.
      {"\xff\xfe\x80", "653c4b48d0fd16d923dd129a1ea70ffc0d5a14717ba6de37686853aa"},
      // A NUL byte does not end the text.
      {"a\0b"s, "ae34ddad87465d32c8b179d811015ee23ef83620db929564d68d2991"},
      // Case and trailing white space are part of the text.
      {"ABC", "107c5072b799c4771f328304cfe1ebb375eb6ea7f35a3aa753836fad"},
      {"abc\n", "f5c93b6f06f7c56d7ea720c121e3b1fb6730e5cf5f18d776bf0f2d88"},
      {"abc ", "612a84b78938bc7876dfa088376d8e9698464ae5c42651defe8468dd"},
  };
  for (const Case& c : cases) {
    // A failure prints the length instead of the data, because one case is a million bytes long.
    EXPECT_EQ(Sha224(c.data), c.hex) << "length " << c.data.size();
  }
}

// The six are <, >, &, both quotes and NUL, which becomes U+FFFD. Entities are not recognised:
// "&amp;" turns into "&amp;amp;", so escaping twice changes the text.
TEST(HtmlEscape, ReplacesTheSixCharactersOnly) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  // One expected text is split before its "b", since a hex escape takes in every hex digit after
  // it and "\xBDb" would be a single escape.
  const Case cases[] = {
      {"", ""},
      {"plain text / 100% \\ `x`", "plain text / 100% \\ `x`"},
      {"<b>A&B</b>", "&lt;b&gt;A&amp;B&lt;/b&gt;"},
      {"\"quoted\" 'single'", "&#34;quoted&#34; &#39;single&#39;"},
      {"&amp;", "&amp;amp;"},
      {"a\0b"s,
       "a\xEF\xBF\xBD"
       "b"},
      {"\0"s, "\xEF\xBF\xBD"},
      {"é \xff\x01", "é \xff\x01"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HTML_escape(c.text), c.escaped) << c.text;
  }
}

// Escaping goes byte by byte with upper-case hex, so "é" gives %C3%A9. A space becomes "+", which
// is why a real plus must become %2B.
TEST(UrlParser, EscapesAQueryComponent) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  const Case cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"user:Page bot", "user%3APage+bot"},
      {":/+%&=?#", "%3A%2F%2B%25%26%3D%3F%23"},
      {"é", "%C3%A9"},
      {"a\0b"s, "a%00b"},
      {"\x7f\xff\t", "%7F%FF%09"},
      {"::1", "%3A%3A1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Url_parser(c.text), c.escaped) << c.text;
  }
}

}  // namespace
