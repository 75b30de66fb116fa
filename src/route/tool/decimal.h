// Decimal numbers as the wiki writes them in its settings and requests (a
// level, a page number, a list's length), read without locale or white space.
#pragma once

#include <cstdint>
#include <string_view>

// A decimal integer as the wiki writes numbers in text: an optional "+" or
// "-", then one or more digits 0-9, and nothing else.
struct Parsed_int64 {
  bool well_formed = false;  // the text has that form
  bool in_range = false;     // and its value fits a signed 64-bit integer
  std::int64_t value = 0;    // the value, clamped to the 64-bit bounds; 0 if not well formed
};
Parsed_int64 Parse_decimal_int64(std::string_view text);
