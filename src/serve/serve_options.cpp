/*
 * Parses the service's command line into Serve_options and writes times back as text.
 * Read_serve_options walks the items, and Read_option looks each dashed one up in kOptions and
 * calls the reader stored in its row. The readers share one convention: an empty string means
 * success, any other is the error text, to which Read_option puts the option's name in front. The
 * first error ends the reading and the options gathered so far are dropped.
 */
#include "serve/serve_options.h"

#include <sched.h>

#include <algorithm>
#include <charconv>

namespace {

constexpr std::uint64_t kMostMaxRequests = std::uint64_t{1} << 40;
constexpr std::chrono::milliseconds kLongestTime{3600 * 1000};
// Seconds, with at most three decimals ("5", "0.25"), above 0 and at most an
// hour.
std::optional<std::chrono::milliseconds> Read_seconds(std::string_view text) {
  // The digits of both parts are run together into one count of milliseconds, the fraction padded
  // with zeros to three places: "0.25" goes 0, 2, 25, 250, and "5" goes 5, 50, 500, 5000.
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? "" : text.substr(point + 1);
  // Four digits before the point and three after it keep the sum at 9999999 or less, so it cannot
  // overflow before the range is checked. An empty whole part refuses ".5".
  if (whole.empty() || whole.size() > 4 || fraction.size() > 3) return {};
  // Refuses "5.", which would otherwise read as 5 seconds.
  if (point != std::string_view::npos && fraction.empty()) return {};
  std::int64_t milliseconds = 0;
  for (const char c : whole) {
    if (c < '0' || c > '9') return {};
    milliseconds = milliseconds * 10 + (c - '0');
  }
  for (std::size_t place = 0; place < 3; ++place) {
    const char c = place < fraction.size() ? fraction[place] : '0';
    if (c < '0' || c > '9') return {};
    milliseconds = milliseconds * 10 + (c - '0');
  }
  const std::chrono::milliseconds time{milliseconds};
  // "0" and "0.000" consist of valid digits and are refused only here; "3600" passes and
  // "3600.001" does not.
  if (time <= std::chrono::milliseconds::zero() || time > kLongestTime) return {};
  return time;
}

constexpr std::string_view kSecondsWrong =
    "not seconds above 0 and at most 3600, with at most 3 decimals";

std::string Read_workers(std::string_view value, Serve_options& options) {
  const auto count = Read_count(value, kMostWorkers);
  if (!count) return "not a number of workers from 1 to 1024";
  options.workers = static_cast<unsigned>(*count);
  return "";
}

std::string Read_max_requests(std::string_view value, Serve_options& options) {
  const auto count = Read_count(value, kMostMaxRequests);
  if (!count) return "not a number of requests above 0";
  options.max_requests = *count;
  return "";
}

std::string Read_time(std::string_view value, std::chrono::milliseconds& time) {
  const auto read = Read_seconds(value);
  if (!read) return std::string(kSecondsWrong);
  time = *read;
  return "";
}

std::string Read_read_timeout(std::string_view value, Serve_options& options) {
  return Read_time(value, options.read_timeout);
}

std::string Read_keep_alive(std::string_view value, Serve_options& options) {
  return Read_time(value, options.keep_alive);
}

std::string Read_slow_log(std::string_view value, Serve_options& options) {
  // emplace() makes the optional hold zero so that there is a time to write to. After a wrong
  // value that zero stays behind, which does no harm because Read_serve_options returns no options
  // with an error.
  return Read_time(value, options.slow_log.emplace());
}

std::string Read_check_config(std::string_view, Serve_options& options) {
  options.check_config = true;
  return "";
}

constexpr Serve_option kOptions[] = {
    {"--workers", "N", "workers in the pool (default: the usable CPUs)", Read_workers},
    {"--max-requests", "N", "replace a worker after about N requests (100000)", Read_max_requests},
    {"--read-timeout", "SECONDS", "a request must arrive whole within this (10)",
     Read_read_timeout},
    {"--keep-alive", "SECONDS", "close a connection idle this long (5)", Read_keep_alive},
    {"--slow-log", "SECONDS", "log a request a worker holds longer, and its end", Read_slow_log},
    {"--check-config", "", "print the settings, or name the first bad one", Read_check_config},
};

const Serve_option* Find_option(std::string_view name) {
  for (const Serve_option& option : kOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// Reads one option, and its value after it, at `items[at]`; the error when
// either is wrong. An unknown name is said to be one before its value is
// looked for.
std::string Read_option(std::span<const std::string_view> items, std::size_t& at,
                        Serve_options& options) {
  const std::string name(items[at]);
  const Serve_option* option = Find_option(name);
  if (option == nullptr) return "unknown option " + name;
  if (option->value.empty()) return option->read("", options);
  if (at + 1 == items.size()) return name + " needs a value";
  // Moves `at` on to the value, so that the caller's loop steps past it. The value is taken
  // whatever it looks like: in "--workers --slow-log" the second item is read as the number and
  // refused.
  const std::string wrong = option->read(items[++at], options);
  return wrong.empty() ? "" : name + ": " + wrong;
}

}  // namespace

std::optional<std::uint64_t> Read_count(std::string_view text, std::uint64_t most) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars skips no spaces and takes no sign here, and it stops at the first character that is
  // no digit. Comparing `end` with the end of the text therefore refuses "12x", and a number too
  // large for 64 bits comes back as an error.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return {};
  if (value == 0 || value > most) return {};
  return value;
}

// An option given twice keeps its last value, while a second socket path is an error. An empty
// path is refused, so an empty socket_path in the result can only mean that none was given.
Serve_options_read Read_serve_options(std::span<const std::string_view> items) {
  Serve_options options;
  for (std::size_t at = 0; at < items.size(); ++at) {
    const std::string_view item = items[at];
    if (item.starts_with("-")) {
      std::string error = Read_option(items, at, options);
      if (!error.empty()) return {std::nullopt, std::move(error)};
    } else if (!options.socket_path.empty()) {
      return {std::nullopt, "more than one socket path"};
    } else if (item.empty()) {
      return {std::nullopt, "an empty socket path"};
    } else {
      options.socket_path = item;
    }
  }
  return {options, ""};
}

std::span<const Serve_option> Serve_option_table() { return kOptions; }

unsigned Workers_to_start(const Serve_options& options) {
  if (options.workers) return *options.workers;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  // Counts the CPUs in the process's affinity mask, not those of the machine: a process confined
  // to 2 of 16 CPUs starts 2 workers. When the mask cannot be read, one worker is started.
  if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&cpus)));
}

std::string Option_seconds_text(std::chrono::milliseconds time) {
  const auto count = time.count();
  std::string text = std::to_string(count / 1000);
  if (count % 1000 != 0) {
    // Adding 1000 and dropping the first digit keeps the leading zeros: 5 ms becomes 1005, then
    // "005", while 250 ms becomes "250" and then "25". The remainder is not zero here, so trimming
    // the zeros stops at some other digit.
    std::string fraction = std::to_string(1000 + count % 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text;
}

std::string Seconds_text(std::chrono::milliseconds time) {
  return Option_seconds_text(time) + " s";
}
