// wiki_query --serve: a front that holds every caller's connection
// (serve/front.h) before a pool of workers that answer (serve/worker.h), on
// one Unix stream socket. This process is the front and the workers'
// supervisor: it owns the listening socket, the connections and the
// workers' lives (serve/worker_pool.h): it starts each worker by executing
// the program's file (the one on disk now, so that a reload runs an
// upgraded program), restarts one that ends (backing off while they die at
// start), recycles each after its request limit, with jitter so that they
// are recycled apart, and turns signals into states: TERM or INT stops, HUP
// reloads.
#pragma once

#include <span>
#include <string_view>

// Runs the service on the items after --serve; returns the exit status: 0
// after a stop, 2 for a wrong command line, 1 when the socket cannot be had.
int Run_serve(std::span<const std::string_view> items);
