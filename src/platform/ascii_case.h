// Letter case as SQL keywords and identifiers have it: ASCII letters only,
// whatever the locale, so that a text compares the same on every machine.
#pragma once

#include <string>
#include <string_view>

inline std::string Ascii_lower_case(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}
