// The command line of the service, wiki_query --serve, whose options its
// workers get too (serve/worker_handoff.h): they may come in any order.
//
//   wiki_query --serve [SOCKET] [--workers N] [--max-requests N]
//                      [--read-timeout SECONDS] [--keep-alive SECONDS]
//                      [--slow-log SECONDS] [--check-config]
//
// The options are one table (serve_options.cpp), from which they are read
// and --help lists them: adding one is its line there and its field here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

inline constexpr std::uint64_t kDefaultMaxRequests = 100000;
inline constexpr std::chrono::milliseconds kDefaultReadTimeout{10000};
inline constexpr std::chrono::milliseconds kDefaultKeepAlive{5000};
inline constexpr unsigned kMostWorkers = 1024;

struct Serve_options {
  // Empty when the socket comes from the service manager (socket activation).
  std::string socket_path;
  // None: as many as the CPUs the process may run on.
  std::optional<unsigned> workers;
  // A worker is replaced after about this many requests.
  std::uint64_t max_requests = kDefaultMaxRequests;
  // A request must arrive whole within this time from its first byte.
  std::chrono::milliseconds read_timeout = kDefaultReadTimeout;
  // A connection that waits this long for its next request is closed.
  std::chrono::milliseconds keep_alive = kDefaultKeepAlive;
  // A request that runs longer is logged; none: no slow log.
  std::optional<std::chrono::milliseconds> slow_log;
  // Check the settings and print them instead of serving.
  bool check_config = false;
};

// One option: how --help names it and how it is read. A flag has no value.
struct Serve_option {
  std::string_view name;
  std::string_view value;  // "N", "SECONDS"; empty for a flag
  std::string_view summary;
  // Sets the option from its value; the error, after the name, when the
  // value is wrong ("not a number of ...").
  std::string (*read)(std::string_view value, Serve_options& options);
};
std::span<const Serve_option> Serve_option_table();

// The workers a pool of these options starts: --workers, or as many as the
// CPUs the process may run on.
unsigned Workers_to_start(const Serve_options& options);

// "5", "0.25": seconds as the options are written.
std::string Option_seconds_text(std::chrono::milliseconds time);
// "5 s", "0.25 s": a time as the log and --check-config tell it.
std::string Seconds_text(std::chrono::milliseconds time);

// Decimal digits only, from 1 to `most`: a count or a process id.
std::optional<std::uint64_t> Read_count(std::string_view text, std::uint64_t most);

struct Serve_options_read {
  std::optional<Serve_options> options;
  std::string error;  // when there are none
};

// Reads the items after --serve. An item that starts with "-" is an option,
// and one that is not in the table is refused as unknown, whatever follows it.
Serve_options_read Read_serve_options(std::span<const std::string_view> items);
