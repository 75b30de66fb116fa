/*
 * Builds a worker's command line in Worker_arguments and reads it back in Read_worker_options,
 * which takes the number first, then the optional supervisor pair, and hands what is left to
 * Read_serve_options.
 */
#include "serve/worker_handoff.h"

namespace {

// Linux's largest (PID_MAX_LIMIT).
constexpr std::uint64_t kMostPid = std::uint64_t{1} << 22;

}  // namespace

Worker_options_read Read_worker_options(std::span<const std::string_view> items) {
  if (items.empty()) return {std::nullopt, "no worker number"};
  const auto number = Read_count(items[0], kMostWorkers);
  if (!number) return {std::nullopt, "not a worker number"};
  std::span<const std::string_view> rest = items.subspan(1);
  pid_t supervisor = 0;
  // Recognised only right after the number. The size test turns a missing process id into an error
  // before two items are skipped.
  if (!rest.empty() && rest[0] == "--supervisor") {
    const auto pid = rest.size() > 1 ? Read_count(rest[1], kMostPid) : std::nullopt;
    if (!pid) return {std::nullopt, "--supervisor: not a process id"};
    supervisor = static_cast<pid_t>(*pid);
    rest = rest.subspan(2);
  }
  Serve_options_read serve = Read_serve_options(rest);
  if (!serve.options) return {std::nullopt, std::move(serve.error)};
  if (!serve.options->socket_path.empty()) {
    return {std::nullopt, "a worker takes no socket path: its channel to the front is fd " +
                              std::to_string(kWorkerChannelFd)};
  }
  return {Worker_options{static_cast<unsigned>(*number), supervisor, *serve.options}, ""};
}

// The request limit comes apart from the service's options because the pool varies it per worker:
// with 1000 configured, one worker may be told 940, the number its link holds too.
std::vector<std::string> Worker_arguments(unsigned number, pid_t supervisor,
                                          std::uint64_t max_requests, const Serve_options& serve) {
  std::vector<std::string> arguments{"--serve-worker", std::to_string(number),
                                     "--supervisor",   std::to_string(supervisor),
                                     "--max-requests", std::to_string(max_requests),
                                     "--read-timeout", Option_seconds_text(serve.read_timeout),
                                     "--keep-alive",   Option_seconds_text(serve.keep_alive)};
  // Left out when unset, since there is no value to pass.
  if (serve.slow_log) {
    arguments.push_back("--slow-log");
    arguments.push_back(Option_seconds_text(*serve.slow_log));
  }
  return arguments;
}
