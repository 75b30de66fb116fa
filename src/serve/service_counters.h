// What the service's front counts of the requests it sees, exactly: per
// route, the requests and their latency in four histograms (the whole
// request, the wait for a worker, the database, the program's own work),
// the outcomes by cause and the connections. Histograms keep a count per
// bucket and are summed into cumulative buckets only when reported.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

// Upper bounds of the latency buckets, in seconds; the last bucket is +Inf.
inline constexpr std::array<double, 15> kLatencyBounds = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
// The same in nanoseconds, as requests are counted.
inline constexpr std::array<std::uint64_t, 15> kLatencyBoundsNs = {
    500000,    1000000,   2500000,    5000000,    10000000,   25000000,    50000000,   100000000,
    250000000, 500000000, 1000000000, 2500000000, 5000000000, 10000000000, 30000000000};

struct Latency_histogram {
  std::array<std::uint64_t, kLatencyBounds.size() + 1> in_bucket{};
  std::uint64_t count = 0;
  std::uint64_t sum_ns = 0;

  void add(std::uint64_t nanoseconds) {
    std::size_t bucket = 0;
    while (bucket < kLatencyBoundsNs.size() && nanoseconds > kLatencyBoundsNs[bucket]) ++bucket;
    ++in_bucket[bucket];
    ++count;
    sum_ns += nanoseconds;
  }
  void add(std::chrono::steady_clock::duration duration) {
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
    add(nanoseconds > 0 ? static_cast<std::uint64_t>(nanoseconds) : 0);
  }
  // The requests at or below bucket `index`'s bound.
  std::uint64_t cumulative(std::size_t index) const;
};

enum class Request_part : std::size_t { whole, wait, database, work };
inline constexpr std::array<std::string_view, 4> kRequestPartNames = {"whole", "wait", "database",
                                                                      "work"};

// The routes by their table's order, then one for every name that is no
// route's (--version, a misspelt route): labels from a bounded set.
inline constexpr std::size_t kOtherRoute = 8;
inline constexpr std::size_t kRouteLabels = kOtherRoute + 1;
// The route's label index of a request's first item.
std::size_t Route_label_of(std::string_view name);
std::string_view Route_label_name(std::size_t index);

struct Route_counters {
  std::uint64_t requests = 0;
  std::array<Latency_histogram, kRequestPartNames.size()> parts;
};

// How a request that arrived ended.
enum class Outcome : std::size_t {
  answered,        // a reply with bytes
  answered_empty,  // the route's own empty reply (nothing found, no such route, ...)
  deadline,        // the worker ended it at the deadline: the caller's connection closed
  memory,          // the worker ran out of memory: the same
  source_lost,     // a data source was lost mid-request: the reply withheld
  worker_lost,     // the worker died mid-request (a signal, a crash): the connection closed
  malformed,       // the frame broke the protocol: the connection closed
  caller_gone,     // the caller closed its connection before its reply
};
inline constexpr std::array<std::string_view, 8> kOutcomeNames = {
    "answered",    "answered_empty", "deadline",  "memory",
    "source_lost", "worker_lost",    "malformed", "caller_gone"};

struct Service_counters {
  std::array<Route_counters, kRouteLabels> routes;
  std::array<std::uint64_t, kOutcomeNames.size()> outcomes{};
  std::uint64_t status_requests = 0;
  std::uint64_t connections_accepted = 0;
  // Turns in which callers stayed in the listen queue because the front
  // held its most connections; accepts the system refused.
  std::uint64_t connection_limit_reached = 0;
  std::uint64_t accept_failures = 0;
  std::size_t most_waiting = 0;

  void count(Outcome outcome) { ++outcomes[static_cast<std::size_t>(outcome)]; }
};
