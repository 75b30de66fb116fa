// What the supervisor and a worker it starts agree on: the worker's command
// line, the descriptor its channel to the front comes on, and the signal by
// which it says it waits for requests.
//
//   wiki_query --serve-worker NUMBER [--supervisor PID] [options]
//
// The worker's number comes first, then its supervisor's process id, then
// the service's options it needs (no socket: its channel is
// kWorkerChannelFd).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "serve/serve_options.h"

// Where a worker finds its channel to the front: the other end of a socket
// pair, connected, not listening.
inline constexpr int kWorkerChannelFd = 3;

// A worker queues this signal to its supervisor once it waits for
// requests, so that a reload retires the worker it replaces only then.
inline int Worker_ready_signal() { return SIGRTMIN; }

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
