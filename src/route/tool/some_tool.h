// Small text tools shared by the routes and lookups.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// SHA-224 of the bytes as given, as 56 lower-case hexadecimal digits.
std::string Sha224(std::string_view data);

// Escapes & < > " ' for HTML; a NUL byte becomes U+FFFD.
std::string HTML_escape(std::string_view text);

// Escapes a URL query component: A-Z a-z 0-9 - . _ ~ stay, a space becomes
// "+", every other byte becomes %XX (upper-case hexadecimal).
std::string Url_parser(std::string_view text);

// A decimal integer as the wiki writes numbers in text: an optional "+" or
// "-", then one or more digits 0-9, and nothing else.
struct Parsed_int64 {
  bool well_formed = false;  // the text has that form
  bool in_range = false;     // and its value fits a signed 64-bit integer
  std::int64_t value = 0;    // the value, clamped to the 64-bit bounds; 0 if not well formed
};
Parsed_int64 Parse_decimal_int64(std::string_view text);
