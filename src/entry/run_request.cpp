#include "entry/run_request.h"

#include <cstdio>

#include "entry/options.h"
#include "platform/request_guard.h"
#include "route/routes.h"

namespace {

Request_outcome Answer(Request& request, int status, const Route_reply& reply) {
  return {status, !Write_route_reply(request, status, reply)};
}

}  // namespace

Request_outcome Run_request(std::span<const std::string_view> items, Request& request) {
  if (items.empty()) {
    std::fputs("usage: wiki_query ROUTE [ARGUMENT...]\n", stderr);
    return Answer(request, kUsageStatus, Route_reply::Gave_up());
  }
  const std::string_view route_name = items[0];
  const Route* route = Find_route(route_name);
  if (route == nullptr) {
    // --help, --version; every other name is silent
    return Answer(request, 0, Route_reply::Replied(Answer_option(route_name)));
  }
  const Call_arg call_arg(items.begin() + 1, items.end());
  if (call_arg.size() < route->items_read) {
    std::fputs(Usage_line(*route).c_str(), stderr);
    return Answer(request, kUsageStatus, Route_reply::Gave_up());
  }
  const Request_guard guard(route->name, request.number());
  Route_reply reply = Run_route(*route, call_arg, request);
  // Only reads: run once more on a fresh connection when a kept one turns
  // out to have been closed by the server meanwhile, or a stream could not
  // be trusted, before anything was answered.
  if (request.connections().lost_before_answering()) {
    request.start_again();
    reply = Run_route(*route, call_arg, request);
  }
  return Answer(request, 0, reply);
}
