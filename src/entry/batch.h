// wiki_query --batch: a co-process that answers requests framed on standard
// input (entry/protocol.h), one at a time and in order, each reply framed
// with the exit status and the length of what a one-shot run would have
// written, until standard input ends. The loop reads from and writes to any
// file descriptors, so that a service's worker answers a connection with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "entry/channel.h"
#include "platform/request_guard.h"
#include "route/kept.h"
#include "sql/connection_pool.h"

// A connection kept between requests is closed once it has waited this long
// for the next request.
inline constexpr std::chrono::seconds kIdleConnection{60};

// While the input is awaited: the pool's connections idle for
// kIdleConnection are closed, and the wait goes on.
Input_wait Closing_idle_connections(sql::Connection_pool& pool);

// What a mode's loop does besides answering: how it counts and tells its
// requests, and when it stops reading more.
struct Request_loop {
  // The number of the last request read: a service's worker counts on
  // across its connections.
  std::uint64_t number = 0;
  // Asked before each request; false ends the loop as the end of the input
  // does. Unset: go on.
  std::function<bool()> go_on;
  // Tells what a request broke; unset: a line on standard error.
  std::function<void(std::uint64_t number, std::string_view what)> say;
};

// Answers every request of `input` with `writer`, lending what `kept` holds
// (connections, language files) from one request to the next; each request
// within `deadline`.
// Returns 0 at the end of the input, when the reader goes away or when
// `loop` stops it, 2 for input that breaks the framing; either is told
// through `loop.say`.
int Answer_requests(Frame_input& input, const Reply_writer& writer, Kept& kept, Request_loop& loop,
                    std::chrono::milliseconds deadline = kRequestDeadline);
int Answer_requests(Frame_input& input, const Reply_writer& writer, Kept& kept,
                    std::chrono::milliseconds deadline = kRequestDeadline);

// Sets up the allocator for a process that answers many requests: a bounded
// heap is kept between requests, so replies of the usual sizes reuse their
// pages, and memory goes back to its resting size after a large reply.
void Prepare_long_running_process();

// Runs the co-process on standard input and output; returns its exit status.
int Run_batch();
