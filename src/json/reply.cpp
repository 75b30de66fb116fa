#include "json/reply.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "json/byte_blocks.h"
#include "json/utf8.h"

namespace {

// What the writer does with each byte value: 0 copies it as it stands, 1
// writes the escape of `Append_escape`, 2 starts a multi-byte character
// whose form must be checked.
enum Byte_class : unsigned char { plain = 0, escaped = 1, multi_byte = 2 };

constexpr std::array<Byte_class, 256> Make_byte_classes() {
  std::array<Byte_class, 256> classes{};
  for (std::size_t byte = 0; byte < 0x20; ++byte) classes[byte] = escaped;
  for (const char special : {'"', '\\', '<', '>', '&'}) {
    classes[static_cast<unsigned char>(special)] = escaped;
  }
  for (std::size_t byte = 0x80; byte < 0x100; ++byte) classes[byte] = multi_byte;
  return classes;
}
constexpr std::array<Byte_class, 256> kByteClasses = Make_byte_classes();

// The end of the run of plain bytes that starts at `at`.
const unsigned char* Skip_plain(const unsigned char* at, const unsigned char* end) {
  using byte_blocks::Block;
  return byte_blocks::Skip_unflagged(
      at, end,
      [](Block block) {
        return static_cast<Block>((block < 0x20) | (block >= 0x80) | (block == '"') |
                                  (block == '\\') | (block == '<') | (block == '>') |
                                  (block == '&'));
      },
      [](unsigned char byte) { return kByteClasses[byte] != plain; });
}

void Append_escape(unsigned char byte, std::string& out) {
  switch (byte) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    default: {
      // Control bytes and the HTML specials "<", ">" and "&".
      static constexpr char kLowerHex[] = "0123456789abcdef";
      const char escape[] = {'\\', 'u', '0', '0', kLowerHex[byte >> 4], kLowerHex[byte & 0x0F]};
      out.append(escape, sizeof escape);
      return;
    }
  }
}

// U+2028 LINE SEPARATOR and U+2029 PARAGRAPH SEPARATOR end lines in
// JavaScript, so a reply never carries them raw.
bool Is_line_separator(const unsigned char* at) {
  return at[0] == 0xE2 && at[1] == 0x80 && (at[2] == 0xA8 || at[2] == 0xA9);
}

// The end of the run of well-formed multi-byte characters, other than the
// line separators, that starts at `at`; `at` itself when none starts there.
const unsigned char* Skip_multi_byte(const unsigned char* at, const unsigned char* end) {
  const auto continues = [](unsigned char byte) { return (byte & 0xC0) == 0x80; };
  while (at != end && *at >= 0x80) {
    const unsigned char lead = *at;
    const std::ptrdiff_t left = end - at;
    // Most text: two-byte forms, and three-byte ones whose lead byte allows
    // any continuation (not E0 or ED) and starts no line separator (E2).
    if (lead >= 0xC2 && lead <= 0xDF && left >= 2 && continues(at[1])) {
      at += 2;
    } else if (lead >= 0xE1 && lead <= 0xEF && lead != 0xE2 && lead != 0xED && left >= 3 &&
               continues(at[1]) && continues(at[2])) {
      at += 3;
    } else {
      const std::size_t length = json_utf8::Sequence_length(at, end);
      if (length == 0 || (length == 3 && Is_line_separator(at))) break;
      at += length;
    }
  }
  return at;
}

struct Member_key_less {
  bool operator()(const std::pair<std::string, Json_value>& member, std::string_view key) const {
    return std::string_view(member.first) < key;
  }
};

}  // namespace

Json_value Json_value::Text(std::string text) {
  Json_value value;
  value.kind_ = Kind::text;
  value.text_ = std::move(text);
  return value;
}

Json_value Json_value::List() {
  Json_value value;
  value.kind_ = Kind::list;
  return value;
}

Json_value Json_value::Map() {
  Json_value value;
  value.kind_ = Kind::map;
  return value;
}

Json_value Json_value::Text_list(const std::vector<std::string>& texts) {
  Json_value list = List();
  list.items_.reserve(texts.size());
  for (const std::string& text : texts) list.items_.push_back(Text(text));
  return list;
}

Json_value Json_value::Text_map_of(std::vector<std::pair<std::string, std::string>> members) {
  Json_value map = Map();
  for (auto& [key, text] : members) map.set(std::move(key), Text(std::move(text)));
  return map;
}

Json_value& Json_value::push_back(Json_value item) {
  if (kind_ != Kind::list) *this = List();
  items_.push_back(std::move(item));
  return *this;
}

Json_value& Json_value::set(std::string key, Json_value value) {
  if (kind_ != Kind::map) *this = Map();
  // Members stay sorted by key, so encoding needs no sort and a repeated key
  // is found and replaced.
  const auto place = std::lower_bound(members_.begin(), members_.end(), key, Member_key_less{});
  if (place != members_.end() && place->first == key) {
    place->second = std::move(value);
  } else {
    members_.emplace(place, std::move(key), std::move(value));
  }
  return *this;
}

void Append_json_string(std::string_view text, std::string& out) {
  const auto* at = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = at + text.size();
  const auto* run = at;  // start of the bytes not yet appended
  const auto flush_run = [&] {
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(at - run));
  };
  out.push_back('"');
  for (;;) {
    // Plain bytes and well-formed characters stay in the run, which is
    // copied whole when something must be written in its place.
    at = Skip_plain(at, end);
    if (at == end) break;
    if (kByteClasses[*at] == multi_byte) {
      const unsigned char* characters_end = Skip_multi_byte(at, end);
      if (characters_end != at) {
        at = characters_end;
        continue;
      }
    }
    flush_run();
    if (kByteClasses[*at] == escaped) {
      Append_escape(*at, out);
      ++at;
    } else if (json_utf8::Sequence_length(at, end) == 3) {
      out.append(at[2] == 0xA8 ? "\\u2028" : "\\u2029");  // only they end a run of characters
      at += 3;
    } else {
      out.append("\\ufffd");
      ++at;
    }
    run = at;
  }
  flush_run();
  out.push_back('"');
}

void Append_json(const Json_value& value, std::string& out) {
  switch (value.kind_) {
    case Json_value::Kind::null:
      out.append("null");
      return;
    case Json_value::Kind::text:
      Append_json_string(value.text_, out);
      return;
    case Json_value::Kind::list: {
      out.push_back('[');
      bool first = true;
      for (const Json_value& item : value.items_) {
        if (!first) out.push_back(',');
        first = false;
        Append_json(item, out);
      }
      out.push_back(']');
      return;
    }
    case Json_value::Kind::map: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.members_) {
        if (!first) out.push_back(',');
        first = false;
        Append_json_string(key, out);
        out.push_back(':');
        Append_json(member, out);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string Encode_json(const Json_value& value) {
  std::string encoded;
  Append_json(value, encoded);
  return encoded;
}

void Json_writer::separate() {
  if (after_key_) {
    after_key_ = false;
  } else if (!first_in_container_) {
    out_.push_back(',');
  }
  first_in_container_ = false;
}

void Json_writer::open(char bracket) {
  separate();
  out_.push_back(bracket);
  first_in_container_ = true;
}

void Json_writer::close(char bracket) {
  out_.push_back(bracket);
  first_in_container_ = false;
}

void Json_writer::key(std::string_view key) {
  separate();
  Append_json_string(key, out_);
  out_.push_back(':');
  after_key_ = true;
}

void Json_writer::text(std::string_view text) {
  separate();
  Append_json_string(text, out_);
}

void Json_writer::text(const Encoded_text& text) {
  separate();
  out_.append(text.json());
}

void Json_writer::null() {
  separate();
  out_.append("null");
}
