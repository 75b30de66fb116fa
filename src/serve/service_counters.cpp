/*
 * Sums latency buckets for reports and maps route names to a bounded set of label indexes and
 * back. Both mappings follow the order of the route table and stop at kOtherRoute, so an index
 * from one names the same route in the other.
 */
#include "serve/service_counters.h"

#include <algorithm>

#include "route/routes.h"

namespace {

constexpr bool Bounds_agree() {
  if (kLatencyBounds.size() != kLatencyBoundsNs.size()) return false;
  for (std::size_t index = 0; index < kLatencyBounds.size(); ++index) {
    // Adding 0.5 rounds to the nearest nanosecond; a plain cast would cut a product that lands
    // just below its whole number.
    if (static_cast<std::uint64_t>(kLatencyBounds[index] * 1e9 + 0.5) != kLatencyBoundsNs[index]) {
      return false;
    }
  }
  return true;
}
static_assert(Bounds_agree(), "the bounds in seconds and in nanoseconds differ");

}  // namespace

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
