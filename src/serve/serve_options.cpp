#include "serve/serve_options.h"

#include <charconv>

namespace {

constexpr std::uint64_t kMostMaxRequests = std::uint64_t{1} << 40;
constexpr std::chrono::milliseconds kLongestTime{3600 * 1000};
// Linux's largest (PID_MAX_LIMIT).
constexpr std::uint64_t kMostPid = std::uint64_t{1} << 22;

// Decimal digits only, from 1 to `most`.
std::optional<std::uint64_t> Read_count(std::string_view text, std::uint64_t most) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return {};
  if (value == 0 || value > most) return {};
  return value;
}

// Seconds, with at most three decimals ("5", "0.25"), above 0 and at most an
// hour.
std::optional<std::chrono::milliseconds> Read_seconds(std::string_view text) {
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? "" : text.substr(point + 1);
  if (whole.empty() || whole.size() > 4 || fraction.size() > 3) return {};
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
  if (time <= std::chrono::milliseconds::zero() || time > kLongestTime) return {};
  return time;
}

std::string Seconds_text(std::chrono::milliseconds time) {
  const auto count = time.count();
  std::string text = std::to_string(count / 1000);
  if (count % 1000 != 0) {
    std::string fraction = std::to_string(1000 + count % 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text;
}

// Reads one option and its value at `items[at]`; the error when it is wrong.
std::string Read_option(std::span<const std::string_view> items, std::size_t& at,
                        Serve_options& options) {
  const std::string_view name = items[at];
  if (at + 1 == items.size()) return std::string(name) + " needs a value";
  const std::string_view value = items[++at];
  const std::string wrong = std::string(name) + ": not ";
  if (name == "--workers") {
    const auto count = Read_count(value, kMostWorkers);
    if (!count) return wrong + "a number of workers from 1 to 1024";
    options.workers = static_cast<unsigned>(*count);
  } else if (name == "--max-requests") {
    const auto count = Read_count(value, kMostMaxRequests);
    if (!count) return wrong + "a number of requests above 0";
    options.max_requests = *count;
  } else if (name == "--read-timeout" || name == "--keep-alive") {
    const auto time = Read_seconds(value);
    if (!time) return wrong + "seconds above 0 and at most 3600, with at most 3 decimals";
    (name == "--read-timeout" ? options.read_timeout : options.keep_alive) = *time;
  } else {
    return "unknown option " + std::string(name);
  }
  return "";
}

}  // namespace

Serve_options_read Read_serve_options(std::span<const std::string_view> items) {
  Serve_options options;
  for (std::size_t at = 0; at < items.size(); ++at) {
    const std::string_view item = items[at];
    if (item.starts_with("--")) {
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

Worker_options_read Read_worker_options(std::span<const std::string_view> items) {
  if (items.empty()) return {std::nullopt, "no worker number"};
  const auto number = Read_count(items[0], kMostWorkers);
  if (!number) return {std::nullopt, "not a worker number"};
  std::span<const std::string_view> rest = items.subspan(1);
  pid_t supervisor = 0;
  if (!rest.empty() && rest[0] == "--supervisor") {
    const auto pid = rest.size() > 1 ? Read_count(rest[1], kMostPid) : std::nullopt;
    if (!pid) return {std::nullopt, "--supervisor: not a process id"};
    supervisor = static_cast<pid_t>(*pid);
    rest = rest.subspan(2);
  }
  Serve_options_read serve = Read_serve_options(rest);
  if (!serve.options) return {std::nullopt, std::move(serve.error)};
  if (!serve.options->socket_path.empty()) {
    return {std::nullopt, "a worker takes no socket path: its channel to the front is fd 3"};
  }
  return {Worker_options{static_cast<unsigned>(*number), supervisor, *serve.options}, ""};
}

std::vector<std::string> Worker_arguments(unsigned number, pid_t supervisor,
                                          std::uint64_t max_requests, const Serve_options& serve) {
  return {"--serve-worker", std::to_string(number),
          "--supervisor",   std::to_string(supervisor),
          "--max-requests", std::to_string(max_requests),
          "--read-timeout", Seconds_text(serve.read_timeout),
          "--keep-alive",   Seconds_text(serve.keep_alive)};
}
