// Request maps and language files: what the decoder takes from an item, and
// that a broken item gives nothing at all.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "json/request_decoder.h"
#include "json/text_map.h"

// Shows a map in failure messages as its members rather than its bytes.
static void PrintTo(const Text_map& map, std::ostream* out) {
  *out << "{";
  // The brackets make an empty text or one with white space at its ends visible in the message.
  for (const auto& [key, value] : map) *out << " [" << key << "]=[" << value << "]";
  *out << " }";
}

namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// Builds the expected side in the decoder's own result type, so that a test can compare whole maps
// and an extra or missing member fails as well as a wrong text.
Text_map Map_of(const Members& members) {
  Text_map map;
  for (const auto& [key, value] : members) map.set(key, value);
  return map;
}

// Copies a language table into a Text_map, so that both kinds of decode are compared with the same
// Members lists.
Text_map Map_of(const Text_table& table) {
  Text_map map;
  for (const auto& [key, value] : table.members()) map.set(std::string(key), std::string(value));
  return map;
}

// The item is a std::string because one broken item holds a NUL byte, which its explicit length of
// 10 keeps in the text.
struct Decode_case {
  const char* name;
  std::string item;
  Members expected;
};

// Runs each item through both overloads of the decoder. The noting one is compared with the plain
// one's result, so collecting the non-string members must not change what is decoded.
void Expect_request_maps(const std::vector<Decode_case>& cases) {
  for (const Decode_case& c : cases) {
    const Text_map decoded = Decode_request_map(c.item);
    EXPECT_EQ(decoded, Map_of(c.expected)) << c.name;
    std::vector<Non_string_member> non_strings;
    EXPECT_EQ(Decode_request_map(c.item, non_strings), decoded) << c.name << " (noting)";
  }
}

// A member that is not a string keeps its key with an empty text instead of vanishing. Keys inside
// a nested value do not surface: "e":{"f":"g"} gives e alone, without f.
TEST(RequestMap, TakesStringMembersAndBlanksOtherValues) {
  Expect_request_maps({
      {"plain", R"({"name":"Main page","rev":"3"})", {{"name", "Main page"}, {"rev", "3"}}},
      {"empty object", "{}", {}},
      {"number 50 versus string 50", R"({"num":50,"s_num":"50"})", {{"num", ""}, {"s_num", "50"}}},
      {"every other kind blanks the key and decoding goes on",
       R"({"a":true,"b":false,"c":null,"d":[1,"x",{}],"e":{"f":"g"},"h":-0.5e+3,"i":"kept"})",
       {{"a", ""}, {"b", ""}, {"c", ""}, {"d", ""}, {"e", ""}, {"h", ""}, {"i", "kept"}}},
      {"last repeated key wins",
       R"({"ip":"1","ip":"2","ip_render":"x"})",
       {{"ip", "2"}, {"ip_render", "x"}}},
      {"a later non-string blanks an earlier string", R"({"ip":"1","ip":7})", {{"ip", ""}}},
      {"keys are case-sensitive", R"({"Name":"a","name":"b"})", {{"Name", "a"}, {"name", "b"}}},
      {"white space around and inside",
       " \t\r\n{ \"a\" :\n\"b\" , \"c\":[ ] }\n\t ",
       {{"a", "b"}, {"c", ""}}},
      {"empty key", R"({"":"v"})", {{"", "v"}}},
  });
}

// A fault discards even the members read before it. In the item that ends in "x":[1,2 the name was
// already complete, yet the expected map is empty.
TEST(RequestMap, AnythingButOneValidObjectGivesTheEmptyMap) {
  Expect_request_maps({
      {"missing closing brace", R"({"name":"a","rev":"1")", {}},
      {"missing closing quote", R"({"name":"a)", {}},
      {"empty text", "", {}},
      {"only white space", " \n ", {}},
      {"text after the value", R"({"name":"a"} x)", {}},
      {"second object", R"({"name":"a"}{})", {}},
      {"trailing comma", R"({"name":"a",})", {}},
      {"single quotes", R"({'name':'a'})", {}},
      {"unquoted key", R"({name:"a"})", {}},
      {"missing colon", R"({"name" "a"})", {}},
      {"fault in a later nested value", R"({"name":"a","x":[1,2)", {}},
      {"raw tab inside a string", "{\"name\":\"a\tb\"}", {}},
      {"raw newline inside a key", "{\"na\nme\":\"a\"}", {}},
      {"unknown escape", R"({"name":"\x41"})", {}},
      {"short unicode escape", R"({"name":"\u12"})", {}},
      {"bad hex after a high surrogate", R"({"name":"\ud83d\u12G4"})", {}},
      {"byte-order mark", "\xEF\xBB\xBF{}", {}},
      {"invalid UTF-8 outside strings", "{\"a\":\"b\"\xFF}", {}},
      {"NUL outside strings", std::string("{\"a\":\"b\"\0}", 10), {}},
      {"form feed is not white space", "\f{}", {}},
      {"array", R"(["name","a"])", {}},
      {"string", R"("name")", {}},
      {"number", "50", {}},
      {"true", "true", {}},
      {"null", "null", {}},
  });
}

// A nested value reads as empty text whatever it holds, but its syntax still decides whether the
// item as a whole is accepted.
TEST(RequestMap, NestedValuesMustBeStrictJson) {
  struct Nested_case {
    const char* value;
    bool valid;
  };
  const Nested_case cases[] = {
      {"0", true},
      {"-0", true},
      {"12.5e-3", true},
      {"1E+2", true},
      {"[\"\\u00e9\\n\"]", true},
      {"[[],{}]", true},
      {"{\"k\":[null]}", true},
      {"01", false},
      {"-", false},
      {"1.", false},
      {".5", false},
      {"1e", false},
      {"+1", false},
      {"0x10", false},
      {"NaN", false},
      {"tru", false},
      {"True", false},
      {"nul", false},
      {"nullx", false},
      {"[1,]", false},
      {"[,1]", false},
      {"{\"k\"}", false},
      {"{\"k\":}", false},
      {"{1:2}", false},
      {"[1 2]", false},
      {"[\"a\\q\"]", false},
      {"[}", false},
  };
  for (const Nested_case& c : cases) {
    // The value sits between two string members: before shows whether earlier members survive, and
    // after shows that decoding resumes at the right place behind the value. The row [1,] becomes
    // {"before":"b","x":[1,],"after":"a"} and must give nothing, not even before.
    const std::string item = std::string(R"({"before":"b","x":)") + c.value + R"(,"after":"a"})";
    const Text_map expected =
        c.valid ? Map_of({{"before", "b"}, {"x", ""}, {"after", "a"}}) : Text_map();
    EXPECT_EQ(Decode_request_map(item), expected) << c.value;
  }
}

// A decoder that called itself for each level would need 200000 stack frames here and could
// exhaust the stack, so the nesting has to be tracked in another way. Arrays and objects are both
// tried.
TEST(RequestMap, DeepNestingIsDecodedWithoutRecursion) {
  const std::size_t depth = 200000;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  EXPECT_EQ(Decode_request_map(R"({"deep":)" + deep + R"(,"name":"a"})"),
            Map_of({{"deep", ""}, {"name", "a"}}));
  // One closing bracket short: 200000 opened and 199999 closed, so the final brace arrives while
  // the outermost array is still open and the item is broken.
  const std::string unclosed = std::string(depth, '[') + std::string(depth - 1, ']');
  EXPECT_TRUE(Decode_request_map(R"({"deep":)" + unclosed + "}").empty());
  std::string objects;
  // Each round opens one more object as the value of the key k; the innermost value is 1, followed
  // by as many closing braces as were opened.
  for (std::size_t i = 0; i < depth; ++i) objects += R"({"k":)";
  // Appended, not "1" + ...: GCC 12 warns falsely (-Wrestrict) on a literal
  // prepended to a temporary string.
  objects += '1';
  objects += std::string(depth, '}');
  EXPECT_EQ(Decode_request_map(R"({"deep":)" + objects + "}"), Map_of({{"deep", ""}}));
}

// The replacement is U+FFFD, the bytes EF BF BD. An unpaired surrogate escape gives one, while raw
// bytes that are not UTF-8 give one for each byte: the cut-off E2 82 gives two and F4 90 80 80
// gives four.
TEST(RequestMap, StringsResolveEscapesAndReplaceWhatIsNotUtf8) {
  struct String_case {
    const char* name;
    std::string json;  // the string value, quotes included
    std::string text;
  };
  // Some literals are split after a hex escape because the next character, b or A, is itself a hex
  // digit and would be read as part of the escape. For the surrogate pair, d83d and de00 combine
  // as 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, which is F0 9F 98 80 in UTF-8.
  const String_case cases[] = {
      {"short escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"unicode escapes", R"("\u0041\u00e9\u20AC\u0000")",
       std::string("A\xC3\xA9\xE2\x82\xAC\0", 7)},
      {"surrogate pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"high surrogate alone", R"("a\ud83db")",
       "a\xEF\xBF\xBD"
       "b"},
      {"high surrogate at the end", R"("\ud83d")", "\xEF\xBF\xBD"},
      {"low surrogate alone", R"("\ude00")", "\xEF\xBF\xBD"},
      {"two high surrogates then a low", R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"high surrogate then a plain escape", R"("\ud83d\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {"high surrogate then a short escape", R"("\ud83d\n")", "\xEF\xBF\xBD\n"},
      {"raw UTF-8 kept", "\"caf\xC3\xA9 \xF0\x9F\x98\x80 \x7F\"",
       "caf\xC3\xA9 \xF0\x9F\x98\x80 \x7F"},
      {"lone 0xFF",
       "\"a\xFF"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},
      {"stray continuation byte", "\"\x80\"", "\xEF\xBF\xBD"},
      {"truncated three-byte sequence, one per byte", "\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"truncated sequence before ASCII",
       "\"\xE2\x82"
       "A\"",
       "\xEF\xBF\xBD\xEF\xBF\xBD"
       "A"},
      {"overlong slash", "\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong three-byte", "\"\xE0\x80\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"encoded surrogate", "\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"above U+10FFFF", "\"\xF4\x90\x80\x80\"",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"highest code point kept", "\"\xF4\x8F\xBF\xBF\"", "\xF4\x8F\xBF\xBF"},
  };
  for (const String_case& c : cases) {
    EXPECT_EQ(Decode_request_map(R"({"v":)" + c.json + "}").get("v"), c.text) << c.name;
    // The same string as a key: it must be found under its decoded text, so keys follow the same
    // escape and replacement rules as values.
    EXPECT_EQ(Decode_request_map("{" + c.json + R"(:"v"})").get(c.text), "v") << c.name << " (key)";
  }
}

// For the operator's log: which members read as empty because they were not
// strings, by the last of repeated keys; nothing of a broken item.
TEST(RequestMap, NotesTheMembersThatWereNotStrings) {
  // The noted pairs are a key and the wording for its kind, expected in the order the members have
  // in the item.
  const struct {
    const char* name;
    std::string item;
    std::vector<std::pair<std::string, std::string>> noted;
  } cases[] = {
      {"each kind",
       R"({"a":1,"s":"x","b":true,"c":false,"d":null,"e":[1],"f":{"g":"h"},"h":-0.5})",
       {{"a", "a number"},
        {"b", "true or false"},
        {"c", "true or false"},
        {"d", "null"},
        {"e", "an array"},
        {"f", "an object"},
        {"h", "a number"}}},
      {"a later string wins", R"({"port":3306,"port":"3306"})", {}},
      {"a later non-string wins", R"({"port":"3306","port":3306})", {{"port", "a number"}}},
      {"only strings", R"({"name":"wiki"})", {}},
      {"broken item", R"({"port":3306)", {}},
      {"not an object", "[1]", {}},
      {"text after the value", R"({"port":3306} x)", {}},
  };
  for (const auto& c : cases) {
    // The list starts with an entry from an earlier use. The decoder must clear it even for a
    // broken item, or the rows that expect no notes would find this one.
    std::vector<Non_string_member> non_strings{{"left over", "from before"}};
    (void)Decode_request_map(c.item, non_strings);
    // Copied into plain pairs, which EXPECT_EQ can compare as a whole and print on failure.
    std::vector<std::pair<std::string, std::string>> noted;
    for (const Non_string_member& member : non_strings) {
      noted.emplace_back(member.key, std::string(member.kind));
    }
    EXPECT_EQ(noted, c.noted) << c.name;
  }
}

// A lookup needs the exact key: neither a prefix of a stored key nor another case of it matches.
// By get alone, a missing key cannot be told from one stored with an empty text.
TEST(RequestMap, MissingKeysReadAsEmptyText) {
  const Text_map map = Decode_request_map(R"({"name":"a"})");
  EXPECT_EQ(map.get("name"), "a");
  EXPECT_EQ(map.get("nam"), "");
  EXPECT_EQ(map.get("NAME"), "");
}

// The rules differ from those for request maps: text after the object is ignored, null is the one
// non-string value accepted, and a failure gives no table at all instead of an empty one.
TEST(LanguageMap, TakesTheFirstValueAndIgnoresWhatFollows) {
  struct Language_case {
    const char* name;
    std::string file;
    // No value means the decode must fail; an empty Members list means it succeeds with nothing in
    // it, as for {}.
    std::optional<Members> expected;
  };
  const Language_case cases[] = {
      {"plain", R"({"tool":"Tool","render":"<b>Render</b>"})",
       Members{{"tool", "Tool"}, {"render", "<b>Render</b>"}}},
      {"leading white space and trailing newline", "\n  {\"tool\":\"T\"}\n",
       Members{{"tool", "T"}}},
      {"trailing garbage ignored", "{\"tool\":\"T\"} garbage \xFF {", Members{{"tool", "T"}}},
      {"null member reads as empty text", R"({"tool":null,"render":"R"})",
       Members{{"tool", ""}, {"render", "R"}}},
      {"later repeated key wins", R"({"tool":"A","tool":"B"})", Members{{"tool", "B"}}},
      {"empty object", "{}", Members{}},
      {"number member", R"({"tool":"T","n":1})", std::nullopt},
      {"true member", R"({"tool":true})", std::nullopt},
      {"array member", R"({"tool":["T"]})", std::nullopt},
      {"object member", R"({"tool":{}})", std::nullopt},
      {"empty file", "", std::nullopt},
      {"not an object", R"(["tool","T"])", std::nullopt},
      {"cut short", R"({"tool":"T")", std::nullopt},
      {"syntax error inside the value", R"({"tool" "T"})", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{}", std::nullopt},
      {"key written with escapes", R"({"\u0074ool":"T","r\u0065nder":null})",
       Members{{"tool", "T"}, {"render", ""}}},
      {"bad escape in another member", R"({"tool":"T","x":"\q"})", std::nullopt},
      {"control byte in another member", "{\"x\":\"a\x01\",\"tool\":\"T\"}", std::nullopt},
      {"cut short in another member", R"({"tool":"T","x":"a)", std::nullopt},
  };
  // A decode that keeps one key fails where the whole decode fails, and
  // keeps that key's last text.
  constexpr std::string_view kKept[] = {"tool"};
  for (const Language_case& c : cases) {
    const std::optional<Text_table> decoded = Decode_language_map(c.file);
    // The second argument names the keys to keep. Members outside it are still checked, so a bad
    // escape in x fails this decode too, though x would be dropped.
    const std::optional<Text_table> kept = Decode_language_map(c.file, kKept);
    // These two must stop the test on a mismatch, because the checks below dereference all three
    // optionals after testing only decoded.
    ASSERT_EQ(decoded.has_value(), c.expected.has_value()) << c.name;
    ASSERT_EQ(kept.has_value(), c.expected.has_value()) << c.name;
    if (decoded) {
      EXPECT_EQ(Map_of(*decoded), Map_of(*c.expected)) << c.name;
      // The size counts distinct keys: the file with tool given twice must report 1.
      EXPECT_EQ(decoded->size(), Map_of(*c.expected).size()) << c.name;
      // The expected result of the keeping decode is the full expectation cut down to tool; for
      // the empty object that leaves nothing, which is still a success.
      Members only_kept;
      for (const auto& [key, text] : *c.expected) {
        if (key == "tool") only_kept.emplace_back(key, text);
      }
      EXPECT_EQ(Map_of(*kept), Map_of(only_kept)) << c.name;
    }
  }
}

TEST(LanguageMap, DecodesStringsLikeRequestMaps) {
  const std::optional<Text_table> decoded =
      Decode_language_map("{\"tool\":\"\\u003cb\\u003e\xFF\\ud83d\"}");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->get("tool"), "<b>\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace

// The index grows many times over; repeated keys keep their last text, and
// keys that differ only in length or by a prefix stay apart.
TEST(LanguageMap, FindsEveryKeyOfALargeFile) {
  // Two rounds write the same 3000 keys with different texts: k7 is first "0/7" and later "1/7".
  // With the empty key that makes 6001 members but 3001 distinct keys.
  std::string file = "{";
  for (int round = 0; round < 2; ++round) {
    for (int key = 0; key < 3000; ++key) {
      file += "\"k" + std::to_string(key) + "\":\"" + std::to_string(round) + "/" +
              std::to_string(key) + "\",";
    }
  }
  // The empty key comes last and without a comma, which also closes the list properly after the
  // comma that the loop leaves behind.
  file += "\"\":\"empty key\"}";
  const std::optional<Text_table> decoded = Decode_language_map(file);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->size(), 3001u);
  for (int key = 0; key < 3000; ++key) {
    // Appended, not "k" + ...: GCC 12 warns falsely (-Wrestrict) on a literal
    // prepended to a temporary string.
    std::string name = "k";
    name += std::to_string(key);
    // Only the second round's text is right; a "0/" here would mean that the earlier member was
    // found. The assertion ends the test at the first wrong key instead of reporting up to 3000 of
    // them.
    ASSERT_EQ(decoded->get(name), "1/" + std::to_string(key)) << key;
  }
  EXPECT_EQ(decoded->get(""), "empty key");
  // k is the start of every numbered key, and k30000 extends the stored k300; a lookup that
  // compared only the shared part would find a text for them.
  EXPECT_EQ(decoded->get("k"), "");
  EXPECT_EQ(decoded->get("k30000"), "");
}
