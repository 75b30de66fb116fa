#include "json/request_decoder.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include "json/byte_blocks.h"
#include "json/utf8.h"
#include "platform/wipe.h"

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
      : begin_(reinterpret_cast<const unsigned char*>(text.data())),
        at_(begin_),
        end_(at_ + text.size()) {}

  bool at_end() const { return at_ == end_; }
  // How many bytes of the text lie before the reader.
  std::size_t offset() const { return static_cast<std::size_t>(at_ - begin_); }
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

  const unsigned char* const begin_;
  const unsigned char* at_;
  const unsigned char* const end_;
};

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

// Wipes a scratch text on every way out of the function that holds it.
struct Wiped_on_return {
  explicit Wiped_on_return(std::string& text) : text_(text) {}
  Wiped_on_return(const Wiped_on_return&) = delete;
  Wiped_on_return& operator=(const Wiped_on_return&) = delete;
  ~Wiped_on_return() { Wipe(text_); }

 private:
  std::string& text_;
};

// Where the value of one key was read from: that of the last member with the
// key, as the last of repeated keys wins.
struct Value_trace {
  std::string_view key;
  std::optional<Source_span> span;

  void note(std::string_view member_key, std::size_t start, std::size_t end, bool is_string) {
    if (member_key != key) return;
    // A string's text lies between its quotes.
    span = is_string ? Source_span{start + 1, end - start - 2} : Source_span{start, end - start};
  }
};

// What a request's decoding notes beside its map, each when asked: the
// members that were not strings (for the log) and where one key's value came
// from (to hide it).
struct Request_notes {
  std::vector<Non_string_member>* non_strings = nullptr;
  Value_trace* trace = nullptr;
};

// Where an object's members go: all of them into a map (a request, a whole
// language file), or the texts of a few keys each into its place.
class Every_member {
 public:
  explicit Every_member(Text_map& map, Request_notes notes = {}) : map_(map), notes_(notes) {}
  bool keeps(std::string_view) const { return true; }
  void set(std::string&& key, std::string&& text) { map_.set(std::move(key), std::move(text)); }
  // Told of each member's value, the bytes [start, end) of the input; the
  // last of repeated keys decides.
  void note(const std::string& key, std::size_t start, std::size_t end, unsigned char first) {
    if (notes_.trace != nullptr) notes_.trace->note(key, start, end, first == '"');
    if (notes_.non_strings == nullptr) return;
    std::erase_if(*notes_.non_strings,
                  [&key](const Non_string_member& noted) { return noted.key == key; });
    if (first != '"') notes_.non_strings->push_back({key, Kind_of_value(first)});
  }

 private:
  Text_map& map_;
  Request_notes notes_;
};

class Kept_members {
 public:
  Kept_members(std::span<const std::string_view> keys, std::span<std::string> texts)
      : keys_(keys), texts_(texts) {}
  bool keeps(std::string_view key) const {
    return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
  }
  void note(const std::string&, std::size_t, std::size_t, unsigned char) {}
  // Only for a kept key.
  void set(std::string&& key, std::string&& text) {
    texts_[static_cast<std::size_t>(std::find(keys_.begin(), keys_.end(), key) - keys_.begin())] =
        std::move(text);
  }

 private:
  std::span<const std::string_view> keys_;
  std::span<std::string> texts_;
};

// Checks a member value that is not read: one that is left out, or one that
// is not a string. It fails where reading it would.
inline bool Skip_member_value(Json_reader& reader, Other_values other_values) {
  if (reader.peek() == '"') return reader.skip_string();
  return other_values == Other_values::empty_text ? reader.skip_value()
                                                  : reader.skip_literal("null");
}

// Decodes the object at the reader into `members` (one of the two above);
// the reader ends just after its closing brace. False on any fault, with
// `members` holding what came before it. Out of line, with the value skip
// above inlined into it: so GCC keeps the loop over a language file's
// thousands of members in registers (inlined into its callers, each member
// cost about 15 instructions more, a tenth).
template <typename Members>
[[gnu::noinline]] bool Read_text_object(Json_reader& reader, Other_values other_values,
                                        Members& members) {
  if (!reader.consume('{')) return false;
  reader.skip_white_space();
  if (reader.consume('}')) return true;
  std::string key;
  std::string value;
  // What the last member left in them, a password perhaps, goes with them.
  const Wiped_on_return wiped_key(key);
  const Wiped_on_return wiped_value(value);
  for (;;) {
    reader.skip_white_space();
    if (!reader.read_string(key)) return false;
    reader.skip_white_space();
    if (!reader.consume(':')) return false;
    reader.skip_white_space();
    const bool keep = members.keeps(key);
    const std::size_t value_start = reader.offset();
    const unsigned char first = reader.peek();
    if (keep && first == '"') {
      if (!reader.read_string(value)) return false;
    } else {
      value.clear();  // what a value other than a string reads as
      if (!Skip_member_value(reader, other_values)) return false;
    }
    if (keep) {
      members.note(key, value_start, reader.offset(), first);
      members.set(std::move(key), std::move(value));
    }
    reader.skip_white_space();
    if (reader.consume('}')) return true;
    if (!reader.consume(',')) return false;
  }
}

// A language file's first value into `members`.
template <typename Members>
bool Read_language_object(std::string_view file_content, Members members) {
  Json_reader reader(file_content);
  reader.skip_white_space();
  return Read_text_object(reader, Other_values::null_only, members);
}

// A request map, with what `notes` asks noted; none for a broken item.
std::optional<Text_map> Read_request_map(std::string_view item, Request_notes notes) {
  Json_reader reader(item);
  reader.skip_white_space();
  // A broken item reads as the empty map. Any other first byte makes an
  // invalid text or a value that is not an object.
  if (reader.peek() != '{') return std::nullopt;
  Text_map members;
  Every_member all(members, notes);
  if (!Read_text_object(reader, Other_values::empty_text, all)) return std::nullopt;
  reader.skip_white_space();
  if (!reader.at_end()) return std::nullopt;  // text after the value
  return members;
}

}  // namespace

Text_map Decode_request_map(std::string_view item) {
  std::optional<Text_map> members = Read_request_map(item, {});
  return members ? std::move(*members) : Text_map();
}

Text_map Decode_request_map(std::string_view item, std::vector<Non_string_member>& non_strings) {
  non_strings.clear();
  std::optional<Text_map> members = Read_request_map(item, {.non_strings = &non_strings});
  if (!members || members->empty()) non_strings.clear();
  return members ? std::move(*members) : Text_map();
}

Traced_request_map Decode_request_map(std::string_view item, std::string_view traced_key) {
  Value_trace trace{traced_key, std::nullopt};
  std::optional<Text_map> members = Read_request_map(item, {.trace = &trace});
  if (!members) return {};
  return {.map = std::move(*members), .whole_object = true, .traced = trace.span};
}

std::optional<Text_map> Decode_language_map(std::string_view file_content) {
  Text_map members;
  if (!Read_language_object(file_content, Every_member(members))) return std::nullopt;
  return members;
}

bool Decode_language_texts(std::string_view file_content, std::span<const std::string_view> keys,
                           std::span<std::string> texts) {
  if (texts.size() != keys.size()) return false;
  for (std::string& text : texts) text.clear();
  return Read_language_object(file_content, Kept_members(keys, texts));
}
