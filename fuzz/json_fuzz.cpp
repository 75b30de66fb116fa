// libFuzzer entry for the JSON codec: any bytes are decoded as a request map
// and as a language file, and each decoded map is encoded again. Aborts when
// the encoding is not safe to place in HTML, or does not decode back to the
// map it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "json/reply.h"
#include "json/request_decoder.h"
#include "json/text_map.h"

namespace {

void Require(bool holds) {
  if (!holds) std::abort();
}

bool Is_valid_utf8(std::string_view text) {
  const auto* at = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = at + text.size();
  while (at != end) {
    const unsigned char lead = *at;
    std::size_t length = 1;
    char32_t code = lead;
    if (lead >= 0x80) {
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
        return false;
      }
      if (static_cast<std::size_t>(end - at) < length) return false;
      for (std::size_t i = 1; i < length; ++i) {
        if ((at[i] & 0xC0) != 0x80) return false;
        code = (code << 6) | (at[i] & 0x3F);
      }
      const char32_t lowest[] = {0, 0, 0x80, 0x800, 0x10000};
      if (code < lowest[length] || code > 0x10FFFF) return false;
      if (code >= 0xD800 && code <= 0xDFFF) return false;
    }
    at += length;
  }
  return true;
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
  const std::optional<Text_map> as_language = Decode_language_map(encoded + "trailing");
  Require(as_language.has_value() && *as_language == map);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const Text_map request = Decode_request_map(input);
  Check_round_trip(request);

  const std::optional<Text_map> language = Decode_language_map(input);
  if (language) {
    Check_round_trip(*language);
    // Both read the same first value; the request map only adds that nothing
    // may follow it and that other kinds of values read as empty text.
    if (!request.empty()) Require(request == *language);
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
