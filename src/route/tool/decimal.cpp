/*
 * Reads an optional sign, then gathers the digits into an unsigned magnitude, and applies sign and
 * clamping only at the end.
 */
#include "route/tool/decimal.h"

#include <limits>

namespace {

bool Is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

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
    // Tests before multiplying, so nothing wraps. After 922337203685477580 a digit 8 gives exactly
    // 2^63 and passes; a 9 lowers the bound to 922337203685477579 and is too large. The loop still
    // runs on, as a later non-digit makes the text malformed.
    if (magnitude > (kMagnitudeLimit - digit) / 10) too_large = true;
    if (!too_large) magnitude = magnitude * 10 + digit;
  }

  parsed.well_formed = true;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (negative) {
    parsed.in_range = !too_large;
    // A magnitude of 2^63 does not fit the signed type before negation, so kMin is given directly.
    parsed.value =
        (too_large || magnitude == kMagnitudeLimit) ? kMin : -static_cast<std::int64_t>(magnitude);
  } else {
    parsed.in_range = !too_large && magnitude < kMagnitudeLimit;
    parsed.value = parsed.in_range ? static_cast<std::int64_t>(magnitude) : kMax;
  }
  return parsed;
}
