// libFuzzer entry for the JSON codec: any bytes are decoded as a request map
// and as a language file, and each decoded map is encoded again; the bytes are
// also encoded as one string and compared with a plain encoder kept here.
// Aborts when the encoding is not safe to place in HTML, does not decode back
// to the map it came from, or differs from the plain encoder's.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reply.h"
#include "json/request_decoder.h"
#include "json/text_map.h"
#include "json/text_table.h"

namespace {

void Require(bool holds) {
  if (!holds) std::abort();
}

// The code point of the well-formed UTF-8 sequence at the front of `text`
// and its length; length 0 when none starts there. Written plainly, apart from
// the product's tables, to check them.
struct Decoded {
  char32_t code = 0;
  std::size_t length = 0;
};

Decoded Decode_front(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t code = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return {};
  }
  if (text.size() < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) != 0x80) return {};
    code = (code << 6) | (byte & 0x3F);
  }
  const char32_t lowest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < lowest[length] || code > 0x10FFFF) return {};
  if (code >= 0xD800 && code <= 0xDFFF) return {};
  return {code, length};
}

bool Is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const Decoded front = Decode_front(text);
    if (front.length == 0) return false;
    text.remove_prefix(front.length);
  }
  return true;
}

// The reply rules for a JSON string, one character at a time.
std::string Reference_json_string(std::string_view text) {
  std::string out = "\"";
  char escape[8];
  while (!text.empty()) {
    const Decoded front = Decode_front(text);
    if (front.length == 0) {
      out += "\\ufffd";
      text.remove_prefix(1);
      continue;
    }
    const char32_t code = front.code;
    if (code == '"') {
      out += "\\\"";
    } else if (code == '\\') {
      out += "\\\\";
    } else if (code == '\n') {
      out += "\\n";
    } else if (code == '\r') {
      out += "\\r";
    } else if (code == '\t') {
      out += "\\t";
    } else if (code < 0x20 || code == '<' || code == '>' || code == '&' || code == 0x2028 ||
               code == 0x2029) {
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(code));
      out += escape;
    } else {
      out += text.substr(0, front.length);
    }
    text.remove_prefix(front.length);
  }
  return out + "\"";
}

Text_map As_map(const Text_table& table) {
  Text_map map;
  for (const auto& [key, text] : table.members()) map.set(std::string(key), std::string(text));
  return map;
}

std::string Encode_map(const Text_map& map) {
  Json_value value = Json_value::Map();
  for (const auto& [key, text] : map) value.set(key, Json_value::Text(text));
  return Encode_json(value);
}

void Check_round_trip(const Text_map& map) {
  for (const auto& [key, text] : map) {
    Require(Is_valid_utf8(key));
    Require(Is_valid_utf8(text));
  }
  const std::string encoded = Encode_map(map);
  Require(Is_valid_utf8(encoded));
  for (const char byte : encoded) {
    Require(byte != '<' && byte != '>' && byte != '&');
    Require(static_cast<unsigned char>(byte) >= 0x20);
  }
  Require(Decode_request_map(encoded) == map);
  Require(Decode_request_map(" \t\r\n" + encoded + "\n") == map);
  const std::optional<Text_table> as_language = Decode_language_map(encoded + "trailing");
  Require(as_language.has_value() && As_map(*as_language) == map);
  Require(as_language->size() == map.size());
  for (const auto& [key, text] : map) Require(as_language->get(key) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const Text_map request = Decode_request_map(input);
  Check_round_trip(request);
  // Noting the members that were not strings changes nothing of the map;
  // each noted key is in it, once, and reads as empty.
  std::vector<Non_string_member> non_strings;
  Require(Decode_request_map(input, non_strings) == request);
  for (std::size_t i = 0; i < non_strings.size(); ++i) {
    Require(request.get(non_strings[i].key).empty());
    for (std::size_t j = i + 1; j < non_strings.size(); ++j) {
      Require(non_strings[i].key != non_strings[j].key);
    }
  }

  const std::optional<Text_table> language = Decode_language_map(input);
  // Keeping a few keys fails where the whole decode fails, and keeps their
  // texts as it has them.
  constexpr std::string_view kKept[] = {"tool", "render", ""};
  const std::optional<Text_table> kept = Decode_language_map(input, kKept);
  Require(kept.has_value() == language.has_value());
  if (kept) {
    for (const std::string_view key : kKept) Require(kept->get(key) == language->get(key));
    Require(kept->size() <= std::size(kKept));
  }
  if (language) {
    const Text_map language_map = As_map(*language);
    Check_round_trip(language_map);
    // Both read the same first value; the request map only adds that nothing
    // may follow it and that other kinds of values read as empty text.
    if (!request.empty()) Require(request == language_map);
  }

  // The encoder against the rules written plainly, on the bytes as they came
  // and behind each of the offsets that put them elsewhere in its blocks.
  for (std::size_t shift = 0; shift < 17; ++shift) {
    const std::string shifted = std::string(shift, 'a') + std::string(input);
    std::string encoded;
    Append_json_string(shifted, encoded);
    Require(encoded == Reference_json_string(shifted));
  }

  // Any text, once encoded as a string member, comes back with only its
  // invalid bytes replaced.
  Json_value wrapped = Json_value::Map();
  wrapped.set("text", Json_value::Text(std::string(input)));
  const Text_map unwrapped = Decode_request_map(Encode_json(wrapped));
  Require(unwrapped.size() == 1);
  if (Is_valid_utf8(input)) Require(unwrapped.get("text") == input);
  return 0;
}
