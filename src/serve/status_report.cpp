/*
 * Turns one Service_status snapshot into the bytes of a status answer. Render_status picks one of
 * three renderers, each of which walks the same snapshot and builds a string, so a new counter has
 * to be added to each by hand. All three read through the counters pointer, so it must be set
 * before rendering. Request times arrive as nanosecond sums and leave as seconds or mean
 * milliseconds. Routes, outcomes and request parts are matched to their names by index alone, so
 * the order of those arrays must stay in step.
 */
#include "serve/status_report.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <vector>

#include "json/reply.h"
#include "json/utf8.h"

namespace {

// Six significant digits: 0.25 gives 0.25 and 1234567 gives 1.23457e+06. Counts go through the
// integer overload instead, which keeps every digit.
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

// An unsigned int converts equally well to double or to 64 bits, which would make the call
// ambiguous; hence the std::uint64_t{...} around such arguments at the calls.
std::string Number(std::uint64_t value) { return std::to_string(value); }

// Nine significant digits, so 1500000000 ns gives 1.5, while a longer sum loses its last
// nanosecond digits: 1234567890123 ns gives 1234.56789.
std::string Seconds(std::uint64_t nanoseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(nanoseconds) / 1e9);
  return text;
}

std::string Utc_time(std::int64_t seconds) {
  const std::time_t when = static_cast<std::time_t>(seconds);
  std::tm parts{};
  ::gmtime_r(&when, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// A name from outside (a file, a host) on one line of text.
std::string Cleaned(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // A newline in a name would otherwise start a line of its own in the report. The comparison is
    // on unsigned bytes because a signed char of 0x80 and up is negative and would count as below
    // 0x20, which would turn UTF-8 text into question marks.
    out += byte < 0x20 || byte == 0x7f ? '?' : c;
  }
  return out;
}

// ---- Text, for a person.

std::string Duration_text(double seconds) {
  // The fraction is dropped, and the value must not be negative, since casting -1 or less to an
  // unsigned type is undefined. 93784.9 becomes 93784, which prints as 1d 02h 03m 04s.
  const auto whole = static_cast<std::uint64_t>(seconds);
  char text[64];
  std::snprintf(text, sizeof text, "%" PRIu64 "d %02" PRIu64 "h %02" PRIu64 "m %02" PRIu64 "s",
                whole / 86400, whole / 3600 % 24, whole / 60 % 60, whole % 60);
  return text;
}

// The mean over the histogram's requests; a count of 0 gives a dash instead of a division by zero.
// A sum of 3000000 ns over 2 requests gives 1.500.
std::string Milliseconds(const Latency_histogram& histogram) {
  if (histogram.count == 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.3f",
                static_cast<double>(histogram.sum_ns) / 1e6 / static_cast<double>(histogram.count));
  return text;
}

std::string As_text(const Service_status& status) {
  const Service_counters& counters = *status.counters;
  std::string out;
  char line[512];
  out += "wiki_query " + status.version + " on " + Cleaned(status.socket) + ", program " +
         Cleaned(status.program) + "\n";
  out += "started " + Utc_time(status.start_time) + ", up " + Duration_text(status.uptime_seconds) +
         "; " + Cleaned(status.state) + "\n";
  std::size_t busy = 0, idle = 0, starting = 0;
  // Each comparison adds 0 or 1. A retiring worker adds to none of the three, so the counts can
  // sum to less than the rows listed below.
  for (const Worker_status& worker : status.workers) {
    busy += worker.state == "busy";
    idle += worker.state == "idle";
    starting += worker.state == "starting";
  }
  std::snprintf(line, sizeof line, "workers: %u configured, %zu busy, %zu idle, %zu starting\n",
                status.workers_configured, busy, idle, starting);
  out += line;
  for (const Worker_status& worker : status.workers) {
    std::snprintf(line, sizeof line, "  %3u pid %-8d %-8s %10" PRIu64 " requests  rss %7.1f MiB",
                  worker.number, static_cast<int>(worker.pid), std::string(worker.state).c_str(),
                  worker.requests, static_cast<double>(worker.rss_bytes) / 1048576.0);
    out += line;
    if (worker.state == "busy") {
      std::snprintf(line, sizeof line, "  %s for %.3f s (%s)", std::string(worker.route).c_str(),
                    worker.busy_seconds, std::string(worker.step).c_str());
      out += line;
    }
    out += "\n";
  }
  std::snprintf(line, sizeof line,
                "connections: %zu open (at most %zu), %" PRIu64
                " accepted, the limit reached %" PRIu64 " times, %" PRIu64 " accepts failed\n",
                status.connections_open, status.connections_most, counters.connections_accepted,
                counters.connection_limit_reached, counters.accept_failures);
  out += line;
  std::uint64_t requests = 0;
  for (const Route_counters& route : counters.routes) requests += route.requests;
  std::snprintf(line, sizeof line,
                "requests: %" PRIu64
                " in all, %zu in flight, %zu waiting for a worker (at most %zu "
                "waited), %" PRIu64 " status requests\n",
                requests, status.in_flight, status.waiting, counters.most_waiting,
                counters.status_requests);
  out += line;
  out += "  route                  requests  mean ms: whole     wait  database     work\n";
  for (std::size_t index = 0; index < kRouteLabels; ++index) {
    const Route_counters& route = counters.routes[index];
    // A route without requests has no row here, whereas the JSON and Prometheus forms write it
    // with zeros.
    if (route.requests == 0) continue;
    // Parts 0 to 3 are the whole request, the wait, the database and the work, in the order of the
    // table's heading. They are printed as strings since a mean may be a dash.
    std::snprintf(line, sizeof line, "  %-20s %10" PRIu64 " %15s %8s %9s %8s\n",
                  std::string(Route_label_name(index)).c_str(), route.requests,
                  Milliseconds(route.parts[0]).c_str(), Milliseconds(route.parts[1]).c_str(),
                  Milliseconds(route.parts[2]).c_str(), Milliseconds(route.parts[3]).c_str());
    out += line;
  }
  out += "outcomes:";
  for (std::size_t index = 0; index < kOutcomeNames.size(); ++index) {
    out += ' ';
    out += kOutcomeNames[index];
    out += ' ';
    out += Number(counters.outcomes[index]);
  }
  out += "\n";
  const Worker_ends& ends = status.ends;
  std::snprintf(line, sizeof line,
                "workers ended: request limit %" PRIu64 ", replaced %" PRIu64 ", deadline %" PRIu64
                ", memory %" PRIu64 ", signal %" PRIu64 ", exit status %" PRIu64
                "; reloads %" PRIu64 " (%" PRIu64 " failed)\n",
                ends.request_limit, ends.replaced, ends.deadline, ends.memory, ends.signal,
                ends.exit_status, status.reloads, status.failed_reloads);
  out += line;
  out += "data sources:" + std::string(status.sources.empty() ? " none yet" : "") + "\n";
  for (const Source_status& source : status.sources) {
    std::snprintf(
        line, sizeof line,
        "  %s: %" PRIu64 " kept, %" PRIu64 " logins, %" PRIu64 " retries, %" PRIu64 " lost\n",
        Cleaned(source.name).c_str(), source.kept, source.logins, source.retries, source.lost);
    out += line;
  }
  return out;
}

// ---- JSON.

void Member(std::string& out, std::string_view key, const std::string& raw_value) {
  // out must already begin with an opening brace: a last byte of { means an empty object and no
  // comma, and no finished value ends in one. raw_value goes in as it is, so text has to pass
  // through Json_text first. From { two calls make {"kept":3 and then {"kept":3,"logins":1, and
  // the caller adds the closing brace.
  if (out.back() != '{') out += ',';
  Append_json_string(key, out);
  out += ':';
  out += raw_value;
}

std::string Json_text(std::string_view text) {
  std::string out;
  Append_json_string(text, out);
  return out;
}

// Writes the buckets as pairs of an upper bound and a cumulative count. The bucket after the last
// bound gets the quoted text +Inf, because JSON has no number for infinity, so a reader must
// accept a string there.
std::string Json_histogram(const Latency_histogram& histogram) {
  std::string out = "{";
  std::string buckets = "[";
  for (std::size_t index = 0; index < histogram.in_bucket.size(); ++index) {
    if (index != 0) buckets += ',';
    const std::string bound =
        index < kLatencyBounds.size() ? Number(kLatencyBounds[index]) : "\"+Inf\"";
    buckets += "[" + bound + "," + Number(histogram.cumulative(index)) + "]";
  }
  buckets += "]";
  Member(out, "buckets", buckets);
  Member(out, "count", Number(histogram.count));
  Member(out, "sum_seconds", Seconds(histogram.sum_ns));
  return out + "}";
}

// Every inner object or array is built in a string of its own and added to its parent as a raw
// value once complete, its closing bracket put on at that moment.
std::string As_json(const Service_status& status) {
  const Service_counters& counters = *status.counters;
  std::string out = "{";
  std::string pool = "{";
  Member(pool, "socket", Json_text(status.socket));
  Member(pool, "program", Json_text(status.program));
  Member(pool, "version", Json_text(status.version));
  Member(pool, "start_time", Json_text(Utc_time(status.start_time)));
  Member(pool, "uptime_seconds", Number(status.uptime_seconds));
  Member(pool, "workers_configured", Number(std::uint64_t{status.workers_configured}));
  Member(pool, "state", Json_text(status.state));
  Member(out, "pool", pool + "}");
  std::string workers = "[";
  for (const Worker_status& worker : status.workers) {
    std::string one = "{";
    Member(one, "number", Number(std::uint64_t{worker.number}));
    Member(one, "pid", Number(static_cast<std::uint64_t>(worker.pid)));
    Member(one, "state", Json_text(worker.state));
    Member(one, "requests", Number(worker.requests));
    if (worker.state == "busy") {
      Member(one, "route", Json_text(worker.route));
      Member(one, "busy_seconds", Number(worker.busy_seconds));
      Member(one, "step", Json_text(worker.step));
    }
    Member(one, "rss_bytes", Number(worker.rss_bytes));
    // A length above 1 means something already follows the opening bracket, so a comma is due; an
    // empty list comes out as [].
    workers += (workers.size() > 1 ? "," : "") + one + "}";
  }
  Member(out, "workers", workers + "]");
  std::string connections = "{";
  Member(connections, "open", Number(std::uint64_t{status.connections_open}));
  Member(connections, "most", Number(std::uint64_t{status.connections_most}));
  Member(connections, "accepted", Number(counters.connections_accepted));
  Member(connections, "limit_reached", Number(counters.connection_limit_reached));
  Member(connections, "accept_failures", Number(counters.accept_failures));
  Member(out, "connections", connections + "}");
  std::string requests = "{";
  std::uint64_t total = 0;
  std::string routes = "{";
  // Routes at zero are written too, so the keys are the same in every answer. total grows along
  // the way and is written after the loop.
  for (std::size_t index = 0; index < kRouteLabels; ++index) {
    const Route_counters& route = counters.routes[index];
    total += route.requests;
    std::string one = "{";
    Member(one, "requests", Number(route.requests));
    for (std::size_t part = 0; part < kRequestPartNames.size(); ++part) {
      Member(one, std::string(kRequestPartNames[part]) + "_seconds",
             Json_histogram(route.parts[part]));
    }
    Member(routes, Route_label_name(index), one + "}");
  }
  Member(requests, "total", Number(total));
  Member(requests, "in_flight", Number(std::uint64_t{status.in_flight}));
  Member(requests, "waiting", Number(std::uint64_t{status.waiting}));
  Member(requests, "most_waiting", Number(std::uint64_t{counters.most_waiting}));
  Member(requests, "status_requests", Number(counters.status_requests));
  Member(requests, "routes", routes + "}");
  Member(out, "requests", requests + "}");
  std::string outcomes = "{";
  for (std::size_t index = 0; index < kOutcomeNames.size(); ++index) {
    Member(outcomes, kOutcomeNames[index], Number(counters.outcomes[index]));
  }
  Member(out, "outcomes", outcomes + "}");
  std::string ends = "{";
  Member(ends, "request_limit", Number(status.ends.request_limit));
  Member(ends, "replaced", Number(status.ends.replaced));
  Member(ends, "deadline", Number(status.ends.deadline));
  Member(ends, "memory", Number(status.ends.memory));
  Member(ends, "signal", Number(status.ends.signal));
  Member(ends, "exit_status", Number(status.ends.exit_status));
  Member(out, "worker_ends", ends + "}");
  Member(out, "reloads", Number(status.reloads));
  Member(out, "failed_reloads", Number(status.failed_reloads));
  std::string sources = "[";
  for (const Source_status& source : status.sources) {
    std::string one = "{";
    Member(one, "source", Json_text(source.name));
    Member(one, "kept", Number(source.kept));
    Member(one, "logins", Number(source.logins));
    Member(one, "retries", Number(source.retries));
    Member(one, "lost", Number(source.lost));
    sources += (sources.size() > 1 ? "," : "") + one + "}";
  }
  Member(out, "sources", sources + "]");
  return out + "}\n";
}

// ---- Prometheus's text format (0.0.4), which the textfile collector of
// prometheus-node-exporter and promtool read.

// A label value as the format wants it: escaped, and valid UTF-8 (a data
// source's name comes from a request; one bad byte would make the collector
// drop the whole file).
std::string Label_value(std::string_view text) {
  std::string out;
  const auto* at = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = at + text.size();
  while (at < end) {
    const unsigned char byte = *at;
    if (byte >= 0x80) {
      // Zero means that no valid sequence starts here: that single byte becomes the replacement
      // character and reading goes on at the next, so one bad byte does not swallow good text
      // after it. A valid sequence is copied whole.
      const std::size_t length = json_utf8::Sequence_length(at, end);
      if (length == 0) {
        out += json_utf8::kReplacement;
        ++at;
      } else {
        out.append(reinterpret_cast<const char*>(at), length);
        at += length;
      }
      continue;
    }
    // A quote would end the label value early and a raw newline would end the sample's line, so
    // a"b becomes a\"b and a newline becomes a backslash and an n.
    if (byte == '\\' || byte == '"') out += '\\';
    if (byte == '\n') {
      out += "\\n";
    } else {
      out += static_cast<char>(byte);
    }
    ++at;
  }
  return out;
}

// Gathers the output line by line. The format wants a family's heading before its samples and all
// its samples together, so call family first and then write every sample of it before the next
// family.
class Metrics {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += "# HELP " + std::string(name) + " " + std::string(help) + "\n# TYPE " +
            std::string(name) + " " + std::string(type) + "\n";
  }
  // labels is the finished inside of the braces, with values already escaped, as in route="x";
  // when it is empty the braces are left out.
  void sample(std::string_view name, std::string_view labels, const std::string& value) {
    out_ += name;
    if (!labels.empty()) {
      out_ += '{';
      out_ += labels;
      out_ += '}';
    }
    out_ += ' ';
    out_ += value;
    out_ += '\n';
  }
  // Writes one series in the format's histogram form. labels must not be empty, since le is joined
  // to it with a comma. in_bucket holds separate counts but the format wants running totals:
  // counts of 2, 0 and 5 come out as 2, 2 and 7.
  void histogram(std::string_view name, const std::string& labels,
                 const Latency_histogram& histogram) {
    const std::string base(name);
    const std::string bucket = base + "_bucket";
    // The buckets' labels, the same for every series: written once.
    static const std::vector<std::string> kBounds = [] {
      std::vector<std::string> bounds;
      for (const double bound : kLatencyBounds) bounds.push_back(Number(bound));
      bounds.push_back("+Inf");
      return bounds;
    }();
    std::uint64_t cumulative = 0;
    for (std::size_t index = 0; index < histogram.in_bucket.size(); ++index) {
      cumulative += histogram.in_bucket[index];
      sample(bucket, labels + ",le=\"" + kBounds[index] + "\"", Number(cumulative));
    }
    sample(base + "_sum", labels, Seconds(histogram.sum_ns));
    sample(base + "_count", labels, Number(histogram.count));
  }
  // Moves the text out and so ends the object's use; call it last.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

std::string As_prometheus(const Service_status& status) {
  const Service_counters& counters = *status.counters;
  Metrics m;
  // Rendering at all means the service answered, so the value is fixed at 1; the 0 comes from the
  // client.
  m.family("wiki_query_up", "gauge", "Whether the service answered its status request.");
  m.sample("wiki_query_up", "", "1");
  m.family("wiki_query_info", "gauge", "The service's program version.");
  m.sample("wiki_query_info", "version=\"" + Label_value(status.version) + "\"", "1");
  m.family("wiki_query_start_time_seconds", "gauge",
           "When the service started, in seconds since 1970.");
  // The integer overload matters here: as a double, 1712345678 would be rounded to 1.71235e+09,
  // more than an hour off.
  m.sample("wiki_query_start_time_seconds", "",
           Number(static_cast<std::uint64_t>(status.start_time)));
  m.family("wiki_query_workers_configured", "gauge", "The workers the pool keeps.");
  m.sample("wiki_query_workers_configured", "", Number(std::uint64_t{status.workers_configured}));
  m.family("wiki_query_workers", "gauge", "The workers by state.");
  // A fixed list rather than the states found, so a state with no worker still has a sample of 0
  // instead of vanishing. Unlike the text form's summary line, it also counts retiring workers.
  for (const std::string_view state : {"busy", "idle", "starting", "retiring"}) {
    std::uint64_t count = 0;
    for (const Worker_status& worker : status.workers) count += worker.state == state;
    m.sample("wiki_query_workers", "state=\"" + std::string(state) + "\"", Number(count));
  }
  m.family("wiki_query_worker_resident_memory_bytes", "gauge", "Each worker's resident memory.");
  for (const Worker_status& worker : status.workers) {
    // The number is the only label, so two workers that shared one would give the same series
    // twice, which the format does not allow. Retiring workers, counted above, get no sample here.
    if (worker.state == "retiring") continue;
    m.sample("wiki_query_worker_resident_memory_bytes",
             "worker=\"" + std::to_string(worker.number) + "\"", Number(worker.rss_bytes));
  }
  m.family("wiki_query_connections_open", "gauge", "Callers' connections held now.");
  m.sample("wiki_query_connections_open", "", Number(std::uint64_t{status.connections_open}));
  m.family("wiki_query_connections_accepted_total", "counter", "Callers' connections accepted.");
  m.sample("wiki_query_connections_accepted_total", "", Number(counters.connections_accepted));
  m.family("wiki_query_connection_limit_reached_total", "counter",
           "Times callers were left in the listen queue at the connection limit.");
  m.sample("wiki_query_connection_limit_reached_total", "",
           Number(counters.connection_limit_reached));
  m.family("wiki_query_accept_failures_total", "counter",
           "Connections the system failed to accept.");
  m.sample("wiki_query_accept_failures_total", "", Number(counters.accept_failures));
  m.family("wiki_query_requests_total", "counter", "Requests that arrived whole, by route.");
  for (std::size_t index = 0; index < kRouteLabels; ++index) {
    m.sample("wiki_query_requests_total", "route=\"" + std::string(Route_label_name(index)) + "\"",
             Number(counters.routes[index].requests));
  }
  m.family("wiki_query_requests_in_flight", "gauge", "Requests a worker answers now.");
  m.sample("wiki_query_requests_in_flight", "", Number(std::uint64_t{status.in_flight}));
  m.family("wiki_query_requests_waiting", "gauge", "Requests waiting for a worker now.");
  m.sample("wiki_query_requests_waiting", "", Number(std::uint64_t{status.waiting}));
  m.family("wiki_query_requests_waiting_most", "gauge",
           "The most requests that ever waited for a worker at once.");
  m.sample("wiki_query_requests_waiting_most", "", Number(std::uint64_t{counters.most_waiting}));
  m.family("wiki_query_status_requests_total", "counter", "Status requests answered.");
  m.sample("wiki_query_status_requests_total", "", Number(counters.status_requests));
  // Both arrays run parallel to kRequestPartNames and to a route's parts: entry 0 the whole, 1 the
  // wait, 2 the database, 3 the work. A new part needs an entry in each, or the loop below reads
  // past their end.
  static constexpr std::string_view kHistograms[] = {
      "wiki_query_request_duration_seconds", "wiki_query_request_wait_seconds",
      "wiki_query_request_database_seconds", "wiki_query_request_work_seconds"};
  static constexpr std::string_view kHelps[] = {
      "The whole request, from its arrival to its reply.", "The wait for a worker.",
      "The time in the database: connecting, preparing, running queries, reading rows.",
      "The program's own work: the worker's time less the database's."};
  for (std::size_t part = 0; part < kRequestPartNames.size(); ++part) {
    m.family(kHistograms[part], "histogram", kHelps[part]);
    for (std::size_t index = 0; index < kRouteLabels; ++index) {
      m.histogram(kHistograms[part], "route=\"" + std::string(Route_label_name(index)) + "\"",
                  counters.routes[index].parts[part]);
    }
  }
  m.family("wiki_query_outcomes_total", "counter",
           "How requests ended: answered, or empty by cause.");
  for (std::size_t index = 0; index < kOutcomeNames.size(); ++index) {
    m.sample("wiki_query_outcomes_total", "outcome=\"" + std::string(kOutcomeNames[index]) + "\"",
             Number(counters.outcomes[index]));
  }
  m.family("wiki_query_worker_ends_total", "counter", "Workers that ended, by cause.");
  const std::pair<std::string_view, std::uint64_t> ends[] = {
      {"request_limit", status.ends.request_limit},
      {"replaced", status.ends.replaced},
      {"deadline", status.ends.deadline},
      {"memory", status.ends.memory},
      {"signal", status.ends.signal},
      {"exit_status", status.ends.exit_status}};
  for (const auto& [cause, count] : ends) {
    m.sample("wiki_query_worker_ends_total", "cause=\"" + std::string(cause) + "\"", Number(count));
  }
  m.family("wiki_query_reloads_total", "counter", "Reloads begun.");
  m.sample("wiki_query_reloads_total", "", Number(status.reloads));
  m.family("wiki_query_reload_failures_total", "counter",
           "Reloads whose new workers died at start.");
  m.sample("wiki_query_reload_failures_total", "", Number(status.failed_reloads));
  const std::pair<std::string_view, std::string_view> source_families[] = {
      {"wiki_query_source_connections_kept", "Connections kept between requests now."},
      {"wiki_query_source_logins_total", "Connections opened: a server login or a file opened."},
      {"wiki_query_source_retries_total", "Requests run again on a fresh connection."},
      {"wiki_query_source_lost_total", "Connections lost mid-request."}};
  // Each family goes over all sources before the next begins, since the format wants its samples
  // together. The index picks both the name and the entry of values, so the two lists must keep
  // the same order; kept, at 0, is the one that can fall and so is a gauge.
  for (std::size_t family = 0; family < 4; ++family) {
    m.family(source_families[family].first, family == 0 ? "gauge" : "counter",
             source_families[family].second);
    for (const Source_status& source : status.sources) {
      const std::uint64_t values[] = {source.kept, source.logins, source.retries, source.lost};
      m.sample(source_families[family].first, "source=\"" + Label_value(source.name) + "\"",
               Number(values[family]));
    }
  }
  return m.take();
}

}  // namespace

// Matches exactly, with upper and lower case apart; the client uses the empty result to refuse a
// --format before it connects.
std::optional<Status_format> Status_format_named(std::string_view name) {
  if (name == "text") return Status_format::text;
  if (name == "json") return Status_format::json;
  if (name == "prometheus") return Status_format::prometheus;
  return std::nullopt;
}

std::string Render_status(const Service_status& status, Status_format format) {
  switch (format) {
    case Status_format::text:
      return As_text(status);
    case Status_format::json:
      return As_json(status);
    case Status_format::prometheus:
      return As_prometheus(status);
  }
  // Reached only with a value outside the enumeration, such as one cast from a number.
  return "";
}
