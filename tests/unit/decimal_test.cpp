// Decimal numbers as the wiki writes them: the form, the 64-bit range and
// the value clamped to it.
#include "route/tool/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

using namespace std::string_literals;

// A row expects all three fields at once, which gives three outcomes: in range, with both flags
// true and the exact value; beyond a limit, still well formed but clamped to the nearer limit;
// malformed, with both flags false and the value 0.
TEST(ParseDecimalInt64, Table) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    // A std::string and not a char pointer, since the row "5\0"s holds a NUL byte at which a
    // pointer's text would end, leaving a well-formed 5.
    std::string text;
    bool well_formed;
    bool in_range;
    std::int64_t value;
  };
  // 18446744073709551616 is 2^64, which would wrap to 0 in 64-bit arithmetic but must clamp to
  // kMax. The last row has too many digits before its x; the bad form wins, so the value is 0 and
  // not kMax.
  const Case cases[] = {
      {"0", true, true, 0},
      {"7", true, true, 7},
      {"+7", true, true, 7},
      {"-7", true, true, -7},
      {"007", true, true, 7},
      {"-0", true, true, 0},
      {"+0000000000000000000000000001", true, true, 1},
      {"9223372036854775807", true, true, kMax},
      {"-9223372036854775808", true, true, kMin},
      {"9223372036854775808", true, false, kMax},
      {"-9223372036854775809", true, false, kMin},
      {"99999999999999999999999", true, false, kMax},
      {"-99999999999999999999999", true, false, kMin},
      {"18446744073709551616", true, false, kMax},
      {"", false, false, 0},
      {"+", false, false, 0},
      {"-", false, false, 0},
      {"+-5", false, false, 0},
      {"--5", false, false, 0},
      {" 5", false, false, 0},
      {"5 ", false, false, 0},
      {"abc", false, false, 0},
      {"4.5", false, false, 0},
      {"1e3", false, false, 0},
      {"1_000", false, false, 0},
      {"0x10", false, false, 0},
      {"5\0"s, false, false, 0},
      {"\xd9\xa3", false, false, 0},  // a digit outside ASCII
      {"99999999999999999999x", false, false, 0},
  };
  for (const Case& c : cases) {
    const Parsed_int64 parsed = Parse_decimal_int64(c.text);
    EXPECT_EQ(parsed.well_formed, c.well_formed) << '"' << c.text << '"';
    EXPECT_EQ(parsed.in_range, c.in_range) << '"' << c.text << '"';
    EXPECT_EQ(parsed.value, c.value) << '"' << c.text << '"';
  }
}

}  // namespace
