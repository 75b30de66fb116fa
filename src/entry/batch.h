// wiki_query --batch: a co-process that answers requests framed on standard
// input (entry/protocol.h), one at a time and in order, each reply framed
// with the exit status and the length of what a one-shot run would have
// written, until standard input ends. The loop reads from and writes to any
// file descriptors, so that a service's worker answers a connection with it.
#pragma once

#include <chrono>

#include "entry/channel.h"
#include "platform/request_guard.h"
#include "sql/connection_pool.h"

// A connection kept between requests is closed once it has waited this long
// for the next request.
inline constexpr std::chrono::seconds kIdleConnection{60};

// While the input is awaited: the pool's connections idle for
// kIdleConnection are closed, and the wait goes on.
Input_wait Closing_idle_connections(sql::Connection_pool& pool);

// Answers every request of `input` with `writer`, lending the connections of
// `pool` from one request to the next; each request within `deadline`.
// Returns 0 at the end of the input or when the reader goes away, 2 for input
// that breaks the framing; either is told on standard error.
int Answer_requests(Frame_input& input, const Reply_writer& writer, sql::Connection_pool& pool,
                    std::chrono::milliseconds deadline = kRequestDeadline);

// Runs the co-process on standard input and output; returns its exit status.
int Run_batch();
