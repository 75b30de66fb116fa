#include "route/tool/some_tool.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstdint>
#include <limits>

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

bool Is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool Is_url_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// The replacement for one byte that HTML must not see as it is, or empty.
std::string_view Html_entity(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&#34;";
    case '\'':
      return "&#39;";
    case '\0':
      return "\xEF\xBF\xBD";  // U+FFFD
    default:
      return "";
  }
}

}  // namespace

std::string Sha224(std::string_view data) {
  std::uint8_t digest[SHA224_DIGEST_LENGTH];
  // The TLS library reads the CPU's features here, not in every process
  // (cmake/tls_library.cmake); without them it would take its plain code.
  CRYPTO_library_init();
  SHA224(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), digest);

  std::string hex(2 * sizeof digest, '\0');
  for (std::size_t i = 0; i < sizeof digest; ++i) {
    hex[2 * i] = kLowerHex[digest[i] >> 4];
    hex[2 * i + 1] = kLowerHex[digest[i] & 0x0F];
  }
  return hex;
}

std::string HTML_escape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    const std::string_view entity = Html_entity(c);
    if (entity.empty()) {
      escaped.push_back(c);
    } else {
      escaped.append(entity);
    }
  }
  return escaped;
}

std::string Url_parser(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (Is_url_unreserved(byte)) {
      escaped.push_back(c);
    } else if (byte == ' ') {
      escaped.push_back('+');
    } else {
      escaped.push_back('%');
      escaped.push_back(kUpperHex[byte >> 4]);
      escaped.push_back(kUpperHex[byte & 0x0F]);
    }
  }
  return escaped;
}

Parsed_int64 Parse_decimal_int64(std::string_view text) {
  Parsed_int64 parsed;
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return parsed;

  // The magnitude grows up to 2^63, the largest that a negative value needs;
  // past that the number is out of range whatever its sign.
  constexpr std::uint64_t kMagnitudeLimit = std::uint64_t{1} << 63;
  std::uint64_t magnitude = 0;
  bool too_large = false;
  for (const char c : text) {
    if (!Is_ascii_digit(c)) return parsed;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (kMagnitudeLimit - digit) / 10) too_large = true;
    if (!too_large) magnitude = magnitude * 10 + digit;
  }

  parsed.well_formed = true;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (negative) {
    parsed.in_range = !too_large;
    parsed.value =
        (too_large || magnitude == kMagnitudeLimit) ? kMin : -static_cast<std::int64_t>(magnitude);
  } else {
    parsed.in_range = !too_large && magnitude < kMagnitudeLimit;
    parsed.value = parsed.in_range ? static_cast<std::int64_t>(magnitude) : kMax;
  }
  return parsed;
}
