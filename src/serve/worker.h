// A worker of wiki_query --serve, started by the supervisor with the
// listening socket as fd 3: the co-process's loop (entry/batch.h), fed by
// accept() instead of standard input. It answers one connection at a time,
// each request of it framed as --batch frames it and byte for byte what a
// one-shot run would write, and keeps database connections and SQLite handles
// between requests as --batch does.
//
// A connection's life: a request must arrive whole within the read time-out
// from its first byte; a connection idle for the keep-alive time is closed;
// a malformed frame is logged and its connection closed, and the worker goes
// on. A request that passes the deadline or runs out of memory ends the
// worker: its connection is closed without a reply.
//
// The worker exits, status 0, after its request limit (it is replaced: the
// supervisor recycles workers so), or on SIGTERM once the request in flight
// is answered (a stop, or a reload that replaces it).
#pragma once

#include <span>
#include <string_view>

// Runs a worker on the items after --serve-worker; returns its exit status.
int Run_serve_worker(std::span<const std::string_view> items);
