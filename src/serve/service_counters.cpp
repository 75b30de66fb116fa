#include "serve/service_counters.h"

#include <algorithm>

#include "route/routes.h"

void Latency_histogram::add(std::uint64_t nanoseconds) {
  const double seconds = static_cast<double>(nanoseconds) / 1e9;
  const auto bound = std::lower_bound(kLatencyBounds.begin(), kLatencyBounds.end(), seconds);
  ++in_bucket[static_cast<std::size_t>(bound - kLatencyBounds.begin())];
  ++count;
  sum_ns += nanoseconds;
}

void Latency_histogram::add(std::chrono::steady_clock::duration duration) {
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
  add(static_cast<std::uint64_t>(std::max<decltype(nanoseconds)>(nanoseconds, 0)));
}

std::uint64_t Latency_histogram::cumulative(std::size_t index) const {
  std::uint64_t total = 0;
  for (std::size_t bucket = 0; bucket <= index && bucket < in_bucket.size(); ++bucket) {
    total += in_bucket[bucket];
  }
  return total;
}

std::size_t Route_label_of(std::string_view name) {
  const std::span<const Route> routes = Routes();
  for (std::size_t index = 0; index < routes.size() && index < kOtherRoute; ++index) {
    if (routes[index].name == name) return index;
  }
  return kOtherRoute;
}

std::string_view Route_label_name(std::size_t index) {
  const std::span<const Route> routes = Routes();
  return index < routes.size() && index < kOtherRoute ? routes[index].name : "other";
}
