#include "json/request_decoder.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include "json/byte_blocks.h"
#include "json/utf8.h"

namespace {

// What a member value that is not a string does to the map being decoded.
enum class Other_values {
  empty_text,  // request maps: any valid JSON value reads as the empty text
  null_only,   // language files: null reads as the empty text, anything else fails
};

bool Is_digit(unsigned char byte) { return byte >= '0' && byte <= '9'; }

int Hex_digit_value(unsigned char byte) {
  if (byte >= '0' && byte <= '9') return byte - '0';
  if (byte >= 'a' && byte <= 'f') return byte - 'a' + 10;
  if (byte >= 'A' && byte <= 'F') return byte - 'A' + 10;
  return -1;
}

// The end of the run from `at` that a string takes as it stands: no quote,
// backslash or control byte, and, unless `multi_byte_too`, ASCII only.
template <bool multi_byte_too>
const unsigned char* Skip_string_run(const unsigned char* at, const unsigned char* end) {
  using byte_blocks::Block;
  return byte_blocks::Skip_unflagged(
      at, end,
      [](Block block) {
        const Block stops = static_cast<Block>((block < 0x20) | (block == '"') | (block == '\\'));
        if constexpr (multi_byte_too) return stops;
        return static_cast<Block>(stops | (block >= 0x80));
      },
      [](unsigned char byte) {
        return byte < 0x20 || byte == '"' || byte == '\\' || (!multi_byte_too && byte >= 0x80);
      });
}

bool Is_high_surrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool Is_low_surrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// A strict reader over one JSON text. Every read either consumes a whole
// well-formed piece and returns true, or returns false at the first fault;
// after a false the reader's position is meaningless and decoding stops.
class Json_reader {
 public:
  explicit Json_reader(std::string_view text)
      : at_(reinterpret_cast<const unsigned char*>(text.data())), end_(at_ + text.size()) {}

  bool at_end() const { return at_ == end_; }
  // The next byte, or 0 at the end (0 never starts a JSON token).
  unsigned char peek() const { return at_ == end_ ? 0 : *at_; }

  void skip_white_space() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\n' || *at_ == '\r')) ++at_;
  }

  bool consume(unsigned char expected) {
    if (peek() != expected) return false;
    ++at_;
    return true;
  }

  // Reads the string at the reader, resolving escapes and replacing each
  // byte that is not valid UTF-8 and each unpaired surrogate with U+FFFD.
  bool read_string(std::string& text) {
    text.clear();
    if (!consume('"')) return false;
    const unsigned char* run = at_;  // bytes copied as they stand
    while ((at_ = Skip_string_run<false>(at_, end_)) != end_) {
      const unsigned char byte = *at_;
      if (byte == '"' || byte == '\\' || byte < 0x20) {
        text.append(reinterpret_cast<const char*>(run), at_ - run);
        if (byte < 0x20) return false;
        ++at_;
        if (byte == '"') return true;
        if (!read_escape(text)) return false;
        run = at_;
      } else if (const std::size_t length = json_utf8::Sequence_length(at_, end_); length != 0) {
        at_ += length;
      } else {
        text.append(reinterpret_cast<const char*>(run), at_ - run);
        text.append(json_utf8::kReplacement);
        run = ++at_;
      }
    }
    return false;  // no closing quote
  }

  // Checks a string without decoding it: only its escapes and control bytes
  // can make it malformed.
  bool skip_string() {
    if (!consume('"')) return false;
    while ((at_ = Skip_string_run<true>(at_, end_)) != end_) {
      const unsigned char byte = *at_++;
      if (byte == '"') return true;
      if (byte < 0x20) return false;
      if (byte == '\\') {
        if (at_ == end_) return false;
        const unsigned char kind = *at_++;
        if (kind == 'u') {
          char32_t unit = 0;
          if (!read_hex4(unit)) return false;
        } else if (!Is_simple_escape(kind)) {
          return false;
        }
      }
    }
    return false;
  }

  // Checks any JSON value. Nesting is tracked on a stack of open brackets
  // rather than by recursion, so no depth of nesting can exhaust the stack.
  bool skip_value() {
    std::string open_brackets;
    for (;;) {
      skip_white_space();
      const std::size_t depth = open_brackets.size();
      if (!skip_scalar_or_open(open_brackets)) return false;
      if (open_brackets.size() > depth) continue;  // its first element follows
      // A value is complete: close every container that ends here.
      for (;;) {
        if (open_brackets.empty()) return true;
        skip_white_space();
        const bool in_object = open_brackets.back() == '{';
        if (consume(in_object ? '}' : ']')) {
          open_brackets.pop_back();
          continue;
        }
        if (!consume(',')) return false;
        if (in_object && !skip_member_name()) return false;
        break;  // the next element's value follows
      }
    }
  }

  bool skip_literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - at_) < word.size()) return false;
    if (std::string_view(reinterpret_cast<const char*>(at_), word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

 private:
  static bool Is_simple_escape(unsigned char kind) {
    switch (kind) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return true;
      default:
        return false;
    }
  }

  bool read_hex4(char32_t& unit) {
    if (end_ - at_ < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = Hex_digit_value(at_[i]);
      if (digit < 0) return false;
      unit = unit * 16 + static_cast<char32_t>(digit);
    }
    at_ += 4;
    return true;
  }

  // The reader stands just after a backslash.
  bool read_escape(std::string& text) {
    if (at_ == end_) return false;
    const unsigned char kind = *at_++;
    switch (kind) {
      case '"':
      case '\\':
      case '/':
        text.push_back(static_cast<char>(kind));
        return true;
      case 'b':
        text.push_back('\b');
        return true;
      case 'f':
        text.push_back('\f');
        return true;
      case 'n':
        text.push_back('\n');
        return true;
      case 'r':
        text.push_back('\r');
        return true;
      case 't':
        text.push_back('\t');
        return true;
      case 'u':
        return read_unicode_escape(text);
      default:
        return false;
    }
  }

  // The reader stands after "\u". A high surrogate takes the low one of a
  // directly following "\u" escape; a surrogate without its partner is U+FFFD.
  bool read_unicode_escape(std::string& text) {
    char32_t unit = 0;
    if (!read_hex4(unit)) return false;
    while (Is_high_surrogate(unit)) {
      if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') {
        text.append(json_utf8::kReplacement);
        return true;
      }
      at_ += 2;
      char32_t next = 0;
      if (!read_hex4(next)) return false;
      if (Is_low_surrogate(next)) {
        json_utf8::Append_code_point(0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00), text);
        return true;
      }
      text.append(json_utf8::kReplacement);
      unit = next;  // the second escape stands on its own
    }
    if (Is_low_surrogate(unit)) {
      text.append(json_utf8::kReplacement);
    } else {
      json_utf8::Append_code_point(unit, text);
    }
    return true;
  }

  bool skip_number() {
    consume('-');
    if (consume('0')) {
      // no further digits after a leading zero
    } else if (Is_digit(peek())) {
      skip_digits();
    } else {
      return false;
    }
    if (consume('.')) {
      if (!Is_digit(peek())) return false;
      skip_digits();
    }
    if (consume('e') || consume('E')) {
      if (!consume('+')) consume('-');
      if (!Is_digit(peek())) return false;
      skip_digits();
    }
    return true;
  }

  void skip_digits() {
    while (Is_digit(peek())) ++at_;
  }

  // After "{" or ",": white space, a string, white space, ":".
  bool skip_member_name() {
    skip_white_space();
    if (!skip_string()) return false;
    skip_white_space();
    return consume(':');
  }

  // Reads a scalar, or an empty container, or opens a container whose first
  // element follows (pushing its bracket).
  bool skip_scalar_or_open(std::string& open_brackets) {
    switch (peek()) {
      case '"':
        return skip_string();
      case 't':
        return skip_literal("true");
      case 'f':
        return skip_literal("false");
      case 'n':
        return skip_literal("null");
      case '[':
      case '{': {
        const unsigned char bracket = *at_++;
        skip_white_space();
        if (consume(bracket == '[' ? ']' : '}')) return true;
        open_brackets.push_back(static_cast<char>(bracket));
        return bracket == '[' || skip_member_name();
      }
      default:
        return skip_number();
    }
  }

  const unsigned char* at_;
  const unsigned char* const end_;
};

// Every member, or only those of a few keys.
class Kept_keys {
 public:
  Kept_keys() = default;
  explicit Kept_keys(std::span<const std::string_view> keys) : keys_(keys), every_key_(false) {}
  bool keeps(std::string_view key) const {
    return every_key_ || std::find(keys_.begin(), keys_.end(), key) != keys_.end();
  }

 private:
  std::span<const std::string_view> keys_;
  bool every_key_ = true;
};

// Checks a member value that is not read: one that is left out, or one that
// is not a string. It fails where reading it would.
bool Skip_member_value(Json_reader& reader, Other_values other_values) {
  if (reader.peek() == '"') return reader.skip_string();
  return other_values == Other_values::empty_text ? reader.skip_value()
                                                  : reader.skip_literal("null");
}

// What a value that is not a string is, by its first byte.
std::string_view Kind_of_value(unsigned char first) {
  switch (first) {
    case '{':
      return "an object";
    case '[':
      return "an array";
    case 't':
    case 'f':
      return "true or false";
    case 'n':
      return "null";
    default:
      return "a number";
  }
}

// The last of repeated keys decides.
void Note_member(std::vector<Non_string_member>& non_strings, const std::string& key,
                 std::string_view kind_if_not_string) {
  std::erase_if(non_strings, [&key](const Non_string_member& noted) { return noted.key == key; });
  if (!kind_if_not_string.empty()) non_strings.push_back({key, kind_if_not_string});
}

// Decodes the object at the reader into a map of texts (a Text_map or a
// Text_table); the reader ends just after its closing brace. No map on any
// fault. `non_strings`, when given, gets the members that were not strings.
template <typename Members>
std::optional<Members> Read_text_object(Json_reader& reader, Other_values other_values,
                                        const Kept_keys& kept = Kept_keys(),
                                        std::vector<Non_string_member>* non_strings = nullptr) {
  if (!reader.consume('{')) return std::nullopt;
  Members members;
  reader.skip_white_space();
  if (reader.consume('}')) return members;
  std::string key;
  std::string value;
  for (;;) {
    reader.skip_white_space();
    if (!reader.read_string(key)) return std::nullopt;
    reader.skip_white_space();
    if (!reader.consume(':')) return std::nullopt;
    reader.skip_white_space();
    const bool keep = kept.keeps(key);
    const unsigned char first = reader.peek();
    if (non_strings != nullptr)
      Note_member(*non_strings, key, first == '"' ? "" : Kind_of_value(first));
    if (keep && first == '"') {
      if (!reader.read_string(value)) return std::nullopt;
    } else {
      value.clear();  // what a value other than a string reads as
      if (!Skip_member_value(reader, other_values)) return std::nullopt;
    }
    if (keep) members.set(std::move(key), std::move(value));
    reader.skip_white_space();
    if (reader.consume('}')) return members;
    if (!reader.consume(',')) return std::nullopt;
  }
}

}  // namespace

namespace {

Text_map Decode_request_item(std::string_view item, std::vector<Non_string_member>* non_strings) {
  Json_reader reader(item);
  reader.skip_white_space();
  // A broken item reads as the empty map. Any other first byte makes an
  // invalid text or a value that is not an object.
  if (reader.peek() != '{') return Text_map();
  std::optional<Text_map> members =
      Read_text_object<Text_map>(reader, Other_values::empty_text, Kept_keys(), non_strings);
  if (!members) return Text_map();
  reader.skip_white_space();
  if (!reader.at_end()) return Text_map();  // text after the value
  return std::move(*members);
}

}  // namespace

Text_map Decode_request_map(std::string_view item) { return Decode_request_item(item, nullptr); }

Text_map Decode_request_map(std::string_view item, std::vector<Non_string_member>& non_strings) {
  non_strings.clear();
  Text_map map = Decode_request_item(item, &non_strings);
  if (map.empty()) non_strings.clear();
  return map;
}

std::optional<Text_table> Decode_language_map(std::string_view file_content) {
  Json_reader reader(file_content);
  reader.skip_white_space();
  return Read_text_object<Text_table>(reader, Other_values::null_only);
}

std::optional<Text_table> Decode_language_map(std::string_view file_content,
                                              std::span<const std::string_view> kept_keys) {
  Json_reader reader(file_content);
  reader.skip_white_space();
  return Read_text_object<Text_table>(reader, Other_values::null_only, Kept_keys(kept_keys));
}
