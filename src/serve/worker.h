// A worker of wiki_query --serve, started by the front with its end of a
// channel as kWorkerChannelFd (serve/worker_handoff.h): the co-process's loop
// (entry/batch.h) fed by the channel instead of standard input. The front
// hands it one whole request at a time, framed as --batch frames it, and
// takes its reply frame, byte for byte what a one-shot run would write; it
// keeps database connections and SQLite handles between requests as
// --batch does, so a data source sees at most one connection per worker.
//
// A request that passes the deadline or runs out of memory ends the worker
// without a reply: the front closes that caller's connection.
//
// The worker exits, status 0, after its request limit (the front replaces
// it then), when its channel ends (the front retires it: a reload, a stop),
// or on SIGTERM once the request in flight is answered.
#pragma once

#include <span>
#include <string_view>

// Runs a worker on the items after --serve-worker; returns its exit status.
int Run_serve_worker(std::span<const std::string_view> items);
