/*
 * Finds where request and reply frames end in the bytes received so far, and writes reply headers.
 * The readers keep no state: after need_more the caller passes the same bytes again from the
 * start, with more behind them. Read_frame takes the header's numbers from Read_number, holds them
 * to the limits as they arrive, then cuts the items out as views, so the input must stay in place
 * while they are used.
 */
#include "entry/protocol.h"

namespace {

// The digits of kMostRequestBytes: no length needs more.
constexpr std::size_t kMostLengthDigits = 8;

bool Is_digit(char c) { return c >= '0' && c <= '9'; }

// One decimal number of the header, starting at `at`.
struct Number_read {
  enum class Kind { number, need_more, malformed } kind = Kind::need_more;
  std::size_t value = 0;  // so far, when it may go on
  std::size_t end = 0;    // the byte after the last digit
  std::string_view error;
};

Number_read Read_number(std::string_view input, std::size_t at, std::size_t most,
                        std::string_view too_big) {
  Number_read read;
  std::size_t end = at;
  while (end < input.size() && Is_digit(input[end])) {
    // Tested only when a second digit follows, so a lone 0 passes as the length of an empty item
    // while "05" is refused.
    if (end > at && input[at] == '0') {
      return {Number_read::Kind::malformed, 0, 0, "a number in the header has a leading zero"};
    }
    read.value = read.value * 10 + static_cast<std::size_t>(input[end] - '0');
    ++end;
    // Checked after each digit, so the value never exceeds ten times `most` plus nine and cannot
    // overflow. With a limit of 64, "65" is refused at its 5, before any separator arrives.
    if (end - at > kMostLengthDigits || read.value > most) {
      return {Number_read::Kind::malformed, 0, 0, too_big};
    }
  }
  if (end == input.size()) return read;  // the number may go on
  if (end == at) {
    return {Number_read::Kind::malformed, 0, 0,
            "the header is not numbers separated by single spaces"};
  }
  read.kind = Number_read::Kind::number;
  read.end = end;
  return read;
}

Frame_read Need_more(std::size_t needed) {
  Frame_read read;
  read.kind = Frame_read::Kind::need_more;
  read.needed = needed;
  return read;
}

}  // namespace

Frame_read Read_frame(std::string_view input) {
  const Number_read count = Read_number(input, 0, kMostItems, "more than 64 items");
  if (count.kind == Number_read::Kind::malformed) return Frame_read::Malformed(count.error);
  // Just one byte more, as the header's length is unknown until its newline is there.
  if (count.kind == Number_read::Kind::need_more) return Need_more(input.size() + 1);
  if (count.value == 0) return Frame_read::Malformed("a count of 0 items");

  std::vector<std::size_t> lengths;
  lengths.reserve(count.value);
  std::size_t total = 0;
  std::size_t at = count.end;
  while (lengths.size() < count.value) {
    // This byte exists: Read_number reports a number only when something follows its last digit.
    if (input[at] != ' ') {
      return Frame_read::Malformed(input[at] == '\n'
                                       ? "fewer lengths than the count of items"
                                       : "the header is not numbers separated by single spaces");
    }
    const Number_read length =
        Read_number(input, at + 1, kMostRequestBytes, "a request larger than 64 MiB");
    if (length.kind == Number_read::Kind::malformed) return Frame_read::Malformed(length.error);
    // A length only grows as its digits arrive.
    total += length.value;
    // Comes before the need_more test, so that even an unfinished length can break the limit.
    // Neither addend is above the limit, so the sum cannot overflow.
    if (total > kMostRequestBytes) return Frame_read::Malformed("a request larger than 64 MiB");
    if (length.kind == Number_read::Kind::need_more) return Need_more(input.size() + 1);
    lengths.push_back(length.value);
    at = length.end;
  }
  if (input[at] != '\n') {
    return Frame_read::Malformed(input[at] == ' '
                                     ? "more lengths than the count of items"
                                     : "the header is not numbers separated by single spaces");
  }

  const std::size_t header_bytes = at + 1;
  // Now the exact size is known: "3 9 31 20\n" is 10 bytes and announces 60, so 70 are needed.
  if (input.size() - header_bytes < total) return Need_more(header_bytes + total);
  Frame_read read;
  read.kind = Frame_read::Kind::request;
  read.consumed = header_bytes + total;
  read.items.reserve(lengths.size());
  std::size_t start = header_bytes;
  for (const std::size_t length : lengths) {
    read.items.push_back(input.substr(start, length));
    start += length;
  }
  return read;
}

Reply_frame_read Read_reply_frame(std::string_view input) {
  // An exit status, a space, a length, a newline; nothing needs more.
  constexpr std::size_t kMostStatusDigits = 3;
  // Keeps the length below 10^15, so a 64-bit size_t cannot overflow in the sums below.
  constexpr std::size_t kMostReplyLengthDigits = 15;
  std::size_t at = 0;
  // Advances `at` past no more than `most` digits and returns how many; one digit too many then
  // fails the separator test.
  const auto digits = [&](std::size_t most) {
    const std::size_t start = at;
    while (at < input.size() && Is_digit(input[at]) && at - start < most) ++at;
    return at - start;
  };
  // A mismatch at the end of the input is only a frame cut short; with a byte present it is
  // malformed.
  const auto ended_or = [&](Reply_frame_read::Kind kind) {
    return Reply_frame_read{at == input.size() ? Reply_frame_read::Kind::need_more : kind, 0};
  };
  if (digits(kMostStatusDigits) == 0 || at == input.size() || input[at] != ' ') {
    return ended_or(Reply_frame_read::Kind::malformed);
  }
  const std::size_t length_start = ++at;
  if (digits(kMostReplyLengthDigits) == 0 || at == input.size() || input[at] != '\n') {
    return ended_or(Reply_frame_read::Kind::malformed);
  }
  std::size_t length = 0;
  for (std::size_t digit = length_start; digit < at; ++digit) {
    length = length * 10 + static_cast<std::size_t>(input[digit] - '0');
  }
  // `at` is on the newline: for "0 30\n" it is 4, so the frame takes 4 + 1 + 30 = 35 bytes.
  const std::size_t consumed = at + 1 + length;
  if (input.size() < consumed) return {Reply_frame_read::Kind::need_more, 0};
  return {Reply_frame_read::Kind::reply, consumed};
}

std::string Reply_frame_header(int status, std::size_t length) {
  return std::to_string(status) + " " + std::to_string(length) + "\n";
}
