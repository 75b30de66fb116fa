// Replies: the compact encoding, the escapes that let a reply sit inside
// HTML, and that decoding an encoded map gives the map back.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "json/reply.h"
#include "json/request_decoder.h"
#include "json/text_map.h"

namespace {

TEST(ReplyString, EscapesWhatJsonAndHtmlNeed) {
  struct Escape_case {
    const char* name;
    // A std::string, since a text may hold a NUL byte: the control-byte row gives its length, 6,
    // because construction from a plain literal would stop at the NUL.
    std::string text;
    std::string json;
  };
  // Some literals are split in two because a hex escape takes in every hex digit after it: "\xFFb"
  // would be read as one escape, not as the byte 0xFF and a "b".
  const Escape_case cases[] = {
      {"bold tag", "<b>bold</b>", R"("\u003cb\u003ebold\u003c/b\u003e")"},
      {"ampersand", "a&b", R"("a\u0026b")"},
      {"quote and backslash", "say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
      {"short control escapes", "a\tb\nc\rd", R"("a\tb\nc\rd")"},
      {"other control bytes in lower-case hex", std::string("\x1B\b\f\x01\x1F\0", 6),
       R"("\u001b\u0008\u000c\u0001\u001f\u0000")"},
      {"slash and DEL unchanged", "a/b\x7F", "\"a/b\x7F\""},
      {"line and paragraph separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")"},
      {"other non-ASCII as UTF-8", "caf\xC3\xA9 \xE2\x80\xA7 \xF0\x9F\x98\x80 \xEF\xBF\xBD",
       "\"caf\xC3\xA9 \xE2\x80\xA7 \xF0\x9F\x98\x80 \xEF\xBF\xBD\""},
      {"lone 0xFF",
       "a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"truncated sequence, once per byte", "\xE2\x82", R"("\ufffd\ufffd")"},
      {"truncated sequence at the start of more text",
       "\xF0\x9F\x98"
       "ok",
       R"("\ufffd\ufffd\ufffdok")"},
      {"stray continuation byte", "\x80", R"("\ufffd")"},
      {"overlong form", "\xC0\xBC", R"("\ufffd\ufffd")"},
      {"encoded surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"empty", "", R"("")"},
  };
  for (const Escape_case& c : cases) {
    // The output starts non-empty to show that the encoder appends and leaves what is already
    // there alone.
    std::string out = "prefix";
    Append_json_string(c.text, out);
    EXPECT_EQ(out, "prefix" + c.json) << c.name;
  }
}

// The encoder copies runs that need no escape many bytes at a time: each
// kind of byte is escaped wherever it falls in a run, at its start, inside it
// or as its last byte, and runs of multi-byte characters stay whole.
TEST(ReplyString, EscapesAtEveryPlaceInLongRuns) {
  struct Piece {
    std::string text;
    std::string json;
  };
  const Piece pieces[] = {
      {"<", R"(\u003c)"},
      {"&", R"(\u0026)"},
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"\n", R"(\n)"},
      {std::string("\0", 1), R"(\u0000)"},
      {"\x1F", R"(\u001f)"},
      {"\x7F", "\x7F"},
      {"\xFF", R"(\ufffd)"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x80\xA8", R"(\u2028)"},
      {"\xE2\x80\xA9\xE2\x80\xA8", R"(\u2029\u2028)"},
      {"\xF0\x9F\x8C\xB1\xEC\x9C\x84", "\xF0\x9F\x8C\xB1\xEC\x9C\x84"},
      {"\xEC\x9C", R"(\ufffd\ufffd)"},
  };
  // Four characters of three bytes each, so a piece placed behind this run starts 12 bytes further
  // on, straight after a multi-byte character when no "a" stands between them.
  const std::string korean_run = "\xEC\x9C\x84\xED\x82\xA4\xEB\xAC\xB8\xEC\x84\x9C";
  for (const Piece& piece : pieces) {
    // Forty starting offsets move the piece through every position of a 32-byte block and past its
    // end. The lengths after it make it the last byte of the text (0), or leave a tail just under,
    // equal to or well over 16 bytes.
    for (std::size_t before = 0; before < 40; ++before) {
      for (const std::size_t after : {0, 1, 15, 16, 33}) {
        const std::string plain_before(before, 'a');
        const std::string plain_after(after, 'z');
        std::string out;
        Append_json_string(plain_before + piece.text + plain_after, out);
        // ASSERT rather than EXPECT, so the first mismatch ends the test instead of printing
        // thousands of similar failures.
        ASSERT_EQ(out, "\"" + plain_before + piece.json + plain_after + "\"")
            << piece.json << " after " << before << " bytes, before " << after;
        // The same behind a run of multi-byte characters.
        out.clear();
        Append_json_string(korean_run + plain_before + piece.text, out);
        ASSERT_EQ(out, "\"" + korean_run + plain_before + piece.json + "\"") << piece.json;
      }
    }
  }
  // A long run of each kind alone.
  std::string out;
  // Nothing here needs an escape, so the output is the 100000 bytes and two quotes. The Korean
  // text below is 120000 bytes and also comes out unchanged, while 1000 "<" grow sixfold, to 6000
  // bytes between the quotes.
  Append_json_string(std::string(100000, 'a'), out);
  EXPECT_EQ(out, "\"" + std::string(100000, 'a') + "\"");
  std::string korean_text;
  for (int i = 0; i < 10000; ++i) korean_text += korean_run;
  out.clear();
  Append_json_string(korean_text, out);
  EXPECT_EQ(out, "\"" + korean_text + "\"");
  out.clear();
  Append_json_string(std::string(1000, '<'), out);
  std::string escaped_brackets;
  for (int i = 0; i < 1000; ++i) escaped_brackets += R"(\u003c)";
  EXPECT_EQ(out, "\"" + escaped_brackets + "\"");
}

TEST(ReplyValue, EncodesCompactlyWithMembersInByteOrder) {
  // The keys are set out of order on purpose. "data" sorts before "date" at the fourth byte, and
  // "ip" before "ip_render" as its prefix. The key that starts with 0xC3 comes last only if bytes
  // compare as unsigned: as a signed char it would be negative and come first.
  Json_value post = Json_value::Map();
  post.set("date", Json_value::Text("2024"))
      .set("data", Json_value::Text("x"))
      .set("ip_render", Json_value::Text("r"))
      .set("ip", Json_value::Text("i"))
      .set("\xC3\xA9", Json_value::Text("non-ASCII key sorts after ASCII"))
      .set("Z", Json_value::Text("capitals first"));
  EXPECT_EQ(Encode_json(post),
            R"({"Z":"capitals first","data":"x","date":"2024","ip":"i","ip_render":"r",)"
            "\"\xC3\xA9\":\"non-ASCII key sorts after ASCII\"}");
}

TEST(ReplyValue, ReplacesARepeatedKey) {
  // The last value given for a key wins and the key is written once, both when a map is built from
  // pairs and when set meets a key already there. The new value may have another shape: the text
  // "2" gives way to an empty list.
  Json_value map = Json_value::Text_map_of({{"b", "1"}, {"a", "2"}, {"b", "3"}});
  EXPECT_EQ(Encode_json(map), R"({"a":"2","b":"3"})");
  map.set("a", Json_value::List());
  EXPECT_EQ(Encode_json(map), R"({"a":[],"b":"3"})");
}

TEST(ReplyValue, EncodesEachShape) {
  Json_value list_of_lists = Json_value::List();
  list_of_lists.push_back(Json_value::Text_list({"1", "<a>"}))
      .push_back(Json_value::List())
      .push_back(Json_value::Text_list({"x"}));
  Json_value reply = Json_value::Map();
  // A null member is written as null, not left out. list_of_lists has a row of its own below, so
  // putting it into the map must leave it whole.
  reply.set("data", list_of_lists).set("never", Json_value()).set("empty", Json_value::Map());
  Json_value grown;  // a null value becomes a list on its first item
  grown.push_back(Json_value::Text("t"));

  struct Shape_case {
    const char* name;
    Json_value value;
    std::string json;
  };
  const Shape_case cases[] = {
      {"null list", Json_value(), "null"},
      {"empty list", Json_value::List(), "[]"},
      {"empty map", Json_value::Map(), "{}"},
      {"text", Json_value::Text("50"), R"("50")"},
      {"list of texts", Json_value::Text_list({"a", "b"}), R"(["a","b"])"},
      {"list of lists", list_of_lists, R"([["1","\u003ca\u003e"],[],["x"]])"},
      {"map of lists, null and maps", reply,
       R"({"data":[["1","\u003ca\u003e"],[],["x"]],"empty":{},"never":null})"},
      {"null grown into a list", grown, R"(["t"])"},
  };
  for (const Shape_case& c : cases) EXPECT_EQ(Encode_json(c.value), c.json) << c.name;
}

// A random text of valid UTF-8 that leans on the characters the writer
// escapes.
std::string Random_text(std::mt19937& random) {
  // Besides the escaped characters, the table holds the edges of the UTF-8 forms: 0x7F is the last
  // one-byte code, 0xFFFF the last of three bytes, 0x10000 the first of four and 0x10FFFF the last
  // of all. 0xD7FF and 0xE000 stand on either side of the surrogates.
  static const char32_t kInteresting[] = {
      '"',  '\\',   '/',    '<',    '>',    '&',     '\n',    '\t',     0x00,   0x1B,  0x7F,
      0xE9, 0x2028, 0x2029, 0xFFFD, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF, 0xD7FF, 0xE000};
  // Length 0 is included, so empty keys and empty values turn up too.
  std::uniform_int_distribution<int> length_of(0, 12);
  std::uniform_int_distribution<int> pick(0, 3);
  std::uniform_int_distribution<std::size_t> interesting(0, std::size(kInteresting) - 1);
  std::uniform_int_distribution<char32_t> any(0, 0x10FFFF);
  std::string text;
  for (int i = length_of(random); i > 0; --i) {
    // One character in four comes from the whole code range, the others from the table, since a
    // draw over the whole range would seldom hit a character that is escaped.
    char32_t code = pick(random) == 0 ? any(random) : kInteresting[interesting(random)];
    if (code >= 0xD800 && code <= 0xDFFF) code = 'x';  // no surrogates in UTF-8
    // Encode by hand to stay independent of the code under test.
    if (code < 0x80) {
      text.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      // For example 0xE9: its top bits give 0xC0 | 3 = 0xC3 and its low six bits 0x80 | 0x29 =
      // 0xA9.
      text += {static_cast<char>(0xC0 | (code >> 6)), static_cast<char>(0x80 | (code & 0x3F))};
    } else if (code < 0x10000) {
      // For example 0x2028 becomes 0xE2 0x80 0xA8.
      text +=
          {static_cast<char>(0xE0 | (code >> 12)), static_cast<char>(0x80 | ((code >> 6) & 0x3F)),
           static_cast<char>(0x80 | (code & 0x3F))};
    } else {
      // For example 0x1F600 becomes 0xF0 0x9F 0x98 0x80.
      text +=
          {static_cast<char>(0xF0 | (code >> 18)), static_cast<char>(0x80 | ((code >> 12) & 0x3F)),
           static_cast<char>(0x80 | ((code >> 6) & 0x3F)), static_cast<char>(0x80 | (code & 0x3F))};
    }
  }
  return text;
}

TEST(ReplyValue, DecodingAnEncodedMapGivesItBack) {
  std::mt19937 random(20240611);
  for (int round = 0; round < 500; ++round) {
    std::vector<std::pair<std::string, std::string>> members;
    Text_map expected;
    // Maps of 0 to 4 members, 100 rounds of each size.
    for (int i = round % 5; i > 0; --i) {
      members.emplace_back(Random_text(random), Random_text(random));
      // The expected map is filled in the same order from the same pairs, so if a key is drawn
      // twice the later value wins on both sides.
      expected.set(members.back().first, members.back().second);
    }
    const std::string encoded = Encode_json(Json_value::Text_map_of(members));
    EXPECT_EQ(Decode_request_map(encoded), expected) << encoded;
    // These characters may appear in a reply only as escapes, and the encoding adds no line breaks
    // of its own.
    EXPECT_EQ(encoded.find_first_of("<>&\n"), std::string::npos) << encoded;
  }
}

// A random value of every shape, built as a tree and written through the
// writer at once; map keys come sorted, as the writer's callers give them.
Json_value Random_value(std::mt19937& random, int depth, Json_writer& writer) {
  // At depth 0 only null and text can be drawn, which ends the recursion.
  std::uniform_int_distribution<int> shape(0, depth > 0 ? 3 : 1);
  std::uniform_int_distribution<int> count(0, 4);
  switch (shape(random)) {
    case 0:
      writer.null();
      return Json_value();
    case 1: {
      std::string text = Random_text(random);
      if (count(random) == 0) text += "\xFF\xE2\x82";  // invalid UTF-8 too
      // Sometimes encoded ahead, as a value that a reply repeats.
      if (count(random) < 2) {
        // Both ways of writing a text must give the same bytes, since the tree built alongside
        // keeps no trace of which was used.
        writer.text(Encoded_text(text));
      } else {
        writer.text(text);
      }
      return Json_value::Text(text);
    }
    case 2: {
      Json_value list = Json_value::List();
      // The writer puts out its bytes as it is called, so the bracket must be opened before the
      // items are drawn: each nested call writes its own item.
      writer.begin_array();
      for (int i = count(random); i > 0; --i)
        list.push_back(Random_value(random, depth - 1, writer));
      writer.end_array();
      return list;
    }
    default: {
      // The set sorts the keys and drops repeats. The tree would replace a repeated key, but the
      // writer has already written the first one and cannot take it back.
      std::set<std::string> keys;
      for (int i = count(random); i > 0; --i) keys.insert(Random_text(random));
      Json_value map = Json_value::Map();
      writer.begin_object();
      for (const std::string& key : keys) {
        // The key goes out before the call below, which writes the value that belongs to it.
        writer.key(key);
        map.set(key, Random_value(random, depth - 1, writer));
      }
      writer.end_object();
      return map;
    }
  }
}

TEST(ReplyWriter, WritesWhatTheEncoderWritesForTheSameValue) {
  std::mt19937 random(20260501);
  for (int round = 0; round < 500; ++round) {
    std::string written;
    Json_writer writer(written);
    // This call fills the written text as a side effect, so it must come before the comparison.
    const Json_value value = Random_value(random, 3, writer);
    EXPECT_EQ(written, Encode_json(value));
  }
  // Here member is mixed with key and a separate value. The comma before "c" must appear although
  // the value before it is an empty array.
  std::string members;
  Json_writer writer(members);
  writer.begin_object();
  writer.member("a", "1");
  writer.key("b");
  writer.begin_array();
  writer.end_array();
  writer.member("c", "<");
  writer.end_object();
  EXPECT_EQ(members, R"({"a":"1","b":[],"c":"\u003c"})");
}

}  // namespace
