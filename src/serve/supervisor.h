// wiki_query --serve: the supervisor of a pool of workers on one Unix
// stream socket. It owns the listening socket and the workers' lives and
// nothing else: it starts each worker by executing the program's file (the
// one on disk now, so that a reload runs an upgraded program), restarts one
// that ends (backing off while they die at start), gives each a request
// limit with jitter so that they are recycled apart, and turns signals into
// states: TERM or INT stops, HUP reloads. The workers answer (serve/worker.h).
#pragma once

#include <span>
#include <string_view>

// Runs the service on the items after --serve; returns the exit status: 0
// after a stop, 2 for a wrong command line, 1 when the socket cannot be had.
int Run_serve(std::span<const std::string_view> items);
