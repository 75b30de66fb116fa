// The front of wiki_query --serve, in the supervisor's process: one event
// loop (serve/readiness.h) that owns the listening socket, every caller's
// connection (serve/connection.h) and the workers' channels
// (serve/worker_pool.h), with signals read as events (signalfd) and the
// connections' time-outs as its timers. It reads each request whole, queues
// it with the others that arrived whole, first come first served across all
// connections, hands it to an idle worker, takes the worker's whole reply
// and only then writes it to the caller, without blocking, within one time
// budget. So a connection costs a buffer, never a worker: idle, slow and
// slowly reading callers hold none, and a worker that dies mid-request
// leaves its caller with no byte of a reply.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstddef>
#include <string>

#include "entry/protocol.h"
#include "platform/listening_socket.h"
#include "serve/serve_options.h"

// Connections held at once; past it, new ones wait in the listen queue.
inline constexpr std::size_t kMostConnections = 8192;
// The request bytes held for all connections together: past it, no caller
// is read from (backpressure) until requests answered make room. Two of the
// largest requests fit.
inline constexpr std::size_t kMostHeldRequestBytes = 2 * kMostRequestBytes;
// The reply bytes held (being received from workers or written to callers):
// past it, no request is handed to a worker until replies written, or cut
// off at their time budget, make room.
inline constexpr std::size_t kMostHeldReplyBytes = std::size_t{128} * 1024 * 1024;

struct Front_settings {
  Serve_options options;
  std::string executable;
  unsigned workers = 1;
  std::size_t most_connections = kMostConnections;
  // The signals read as events; the mask and descriptor limit that workers
  // get back.
  sigset_t handled{};
  sigset_t original_mask{};
  rlimit original_files{};
};

// Serves until SIGTERM or SIGINT, then answers every request that arrived
// whole (the callers still in the listen queue accepted first) and closes
// the rest; returns the exit status.
int Run_front(const Front_settings& settings, Listening_socket socket);
