// One request, from its command-line items to its reply on standard output:
// what a one-shot run does once and a co-process (--batch) for each request
// it reads, so that the two cannot answer differently.
#pragma once

#include <span>
#include <string_view>

#include "route/request.h"

// The exit status of a command line that names no route or gives a route
// fewer items than it reads; its usage line goes to standard error.
inline constexpr int kUsageStatus = 2;

// What answering a request came to: the exit status a one-shot run ends
// with, and whether standard output lost its reader meanwhile.
struct Request_outcome {
  int status = 0;
  bool reader_gone = false;
};

// Answers the items that follow the program's name (the route name first) as
// `request`, writing its reply through Write_route_reply.
Request_outcome Run_request(std::span<const std::string_view> items, Request& request);
