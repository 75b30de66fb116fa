#include "json/reply.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "json/utf8.h"

namespace {

// How the writer treats each byte value below 0x80: written as it stands, or
// replaced by the escape in `Append_escape`.
constexpr std::array<bool, 128> Make_plain_ascii() {
  std::array<bool, 128> plain{};
  for (std::size_t byte = 0x20; byte < 0x80; ++byte) plain[byte] = true;
  for (const char special : {'"', '\\', '<', '>', '&'}) {
    plain[static_cast<unsigned char>(special)] = false;
  }
  return plain;
}
constexpr std::array<bool, 128> kPlainAscii = Make_plain_ascii();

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
  const auto flush_run = [&] { out.append(reinterpret_cast<const char*>(run), at - run); };
  out.push_back('"');
  while (at != end) {
    const unsigned char byte = *at;
    if (byte < 0x80) {
      if (kPlainAscii[byte]) {
        ++at;
        continue;
      }
      flush_run();
      Append_escape(byte, out);
      run = ++at;
      continue;
    }
    const std::size_t length = json_utf8::Sequence_length(at, end);
    if (length == 0) {
      flush_run();
      out.append("\\ufffd");
      run = ++at;
    } else if (length == 3 && Is_line_separator(at)) {
      flush_run();
      out.append(at[2] == 0xA8 ? "\\u2028" : "\\u2029");
      run = at += 3;
    } else {
      at += length;
    }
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

void Json_writer::null() {
  separate();
  out_.append("null");
}
