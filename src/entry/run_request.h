// One request, from its command-line items to its reply: what a one-shot run
// does once and a co-process (--batch) for each request it reads, so that the
// two cannot answer differently.
#pragma once

#include <chrono>
#include <span>
#include <string_view>

#include "entry/channel.h"
#include "entry/exit_status.h"
#include "platform/request_guard.h"
#include "route/request.h"
#include "route/routes.h"

// What answering a request came to: the exit status a one-shot run ends
// with, and whether the reply's reader went away meanwhile.
struct Request_outcome {
  int status = 0;
  bool reader_gone = false;
};

// Answers the items that follow the program's name (the route name first) as
// `request`, writing its reply with `writer` (Write_reply), then ends the
// request's connections, all within `deadline`.
Request_outcome Run_request(std::span<const std::string_view> items, Request& request,
                            const Reply_writer& writer,
                            std::chrono::milliseconds deadline = kRequestDeadline);

// Whole or nothing: a back end that lost its connection or file during the
// request leaves only part of an answer, a list cut short or contributors
// blanked: nothing of it is written, bar the fixed fragment that some callers
// parse whatever happened. Otherwise the error texts the lookups met, then
// the reply, in one go. False when the reader is gone.
bool Write_reply(const Request& request, const Reply_writer& writer, int status,
                 const Route_reply& route_reply);
