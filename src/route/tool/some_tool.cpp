#include "route/tool/some_tool.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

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
