// The command line of the service, wiki_query --serve, and of the workers its
// supervisor starts (--serve-worker): the options may come in any order.
//
//   wiki_query --serve [SOCKET] [--workers N] [--max-requests N]
//                      [--read-timeout SECONDS] [--keep-alive SECONDS]
//                      [--slow-log SECONDS] [--check-config]
//
// The options are one table (serve_options.cpp), from which they are read
// and --help lists them: adding one is its line there and its field here.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

struct Serve_options_read {
  std::optional<Serve_options> options;
  std::string error;  // when there are none
};

// Reads the items after --serve. An item that starts with "-" is an option,
// and one that is not in the table is refused as unknown, whatever follows it.
Serve_options_read Read_serve_options(std::span<const std::string_view> items);

// The items a worker is started with, and how it reads them back: the
// worker's number first, then its supervisor's process id, then the options
// it needs (no socket: its channel to the front is fd 3).
//
//   wiki_query --serve-worker NUMBER [--supervisor PID] [options]
struct Worker_options {
  unsigned number = 0;
  // Told by Worker_ready_signal() when the worker waits for requests; 0: none.
  pid_t supervisor = 0;
  Serve_options serve;
};
struct Worker_options_read {
  std::optional<Worker_options> options;
  std::string error;
};
Worker_options_read Read_worker_options(std::span<const std::string_view> items);
std::vector<std::string> Worker_arguments(unsigned number, pid_t supervisor,
                                          std::uint64_t max_requests, const Serve_options& serve);

// A worker queues this signal to its supervisor once it waits for
// requests, so that a reload retires the worker it replaces only then.
inline int Worker_ready_signal() { return SIGRTMIN; }
