// The service's status as its front answers a status request: a snapshot of
// the pool, its workers, the connections, the requests and their outcomes
// and the data sources, written as text for a person, as JSON, or in
// Prometheus's text format for its textfile collector and promtool.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serve/service_counters.h"

// The request that asks for the status: its first item holds a NUL byte,
// which no command line can carry, so no route, present or future, has it,
// and a worker would refuse it; the second item names the format.
inline constexpr std::string_view kStatusRequestName{"\0status", 7};

enum class Status_format { text, json, prometheus };
std::optional<Status_format> Status_format_named(std::string_view name);

struct Worker_status {
  unsigned number = 0;
  pid_t pid = 0;
  std::string_view state;  // "starting", "idle", "busy", "retiring"
  std::uint64_t requests = 0;
  std::string_view route;  // while busy
  double busy_seconds = 0;
  std::string_view step;  // while busy: what its board says it is doing
  std::uint64_t rss_bytes = 0;
};

struct Source_status {
  std::string name;
  std::uint64_t kept = 0;
  std::uint64_t logins = 0;
  std::uint64_t retries = 0;
  std::uint64_t lost = 0;
};

struct Worker_ends {
  std::uint64_t request_limit = 0;
  std::uint64_t replaced = 0;  // a reload's or a stop's
  std::uint64_t deadline = 0;
  std::uint64_t memory = 0;
  std::uint64_t signal = 0;
  std::uint64_t exit_status = 0;  // a failure: died at start, a crash
};

struct Service_status {
  std::string socket;
  std::string program;
  std::string version;
  std::int64_t start_time = 0;  // seconds since 1970
  double uptime_seconds = 0;
  unsigned workers_configured = 0;
  std::vector<Worker_status> workers;
  std::size_t connections_open = 0;
  std::size_t connections_most = 0;
  std::size_t in_flight = 0;
  std::size_t waiting = 0;
  const Service_counters* counters = nullptr;
  Worker_ends ends;
  std::uint64_t reloads = 0;
  std::uint64_t failed_reloads = 0;
  std::string state;  // the pool's one-line state, as the service manager is told
  std::vector<Source_status> sources;
};

std::string Render_status(const Service_status& status, Status_format format);
