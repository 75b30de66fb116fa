#include "entry/run_request.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "entry/options.h"
#include "platform/diagnostics.h"
#include "platform/work_board.h"

namespace {

Request_outcome Answer(const Request& request, const Reply_writer& writer, int status,
                       const Route_reply& reply) {
  return {status, !Write_reply(request, writer, status, reply)};
}

// The wiki's server gets nothing for a name that matches no route, as for
// any failure; the operator's log says why.
void Log_unknown_route(std::string_view name, std::uint64_t request_number) {
  diagnostics::Start(name, request_number);
  diagnostics::Report({"process", "", "route", 0,
                       "no route has this name (compared byte for byte, letter case included; "
                       "wiki_query --help lists them): nothing is written"});
}

}  // namespace

Request_outcome Run_request(std::span<const std::string_view> items, Request& request,
                            const Reply_writer& writer, std::chrono::milliseconds deadline) {
  work_board::Begin_request();
  writer.begin_request();
  if (items.empty()) {
    std::fputs("usage: wiki_query ROUTE [ARGUMENT...]\n", stderr);
    return Answer(request, writer, kUsageStatus, Route_reply::Gave_up());
  }
  const std::string_view route_name = items[0];
  const Route* route = Find_route(route_name);
  if (route == nullptr) {
    // --help, --version; every other name is silent
    std::string answer = Answer_option(route_name);
    if (answer.empty()) Log_unknown_route(route_name, request.number());
    return Answer(request, writer, 0, Route_reply::Replied(std::move(answer)));
  }
  const Call_arg call_arg(items.begin() + 1, items.end());
  if (call_arg.size() < route->items_read) {
    std::fputs(Usage_line(*route).c_str(), stderr);
    return Answer(request, writer, kUsageStatus, Route_reply::Gave_up());
  }
  const Request_guard guard(route->name, request.number(), deadline);
  Route_reply reply = Run_route(*route, call_arg, request);
  // A request given up during a database wait ends here, once that work is
  // stopped: as an early end, whatever the route made of its failure.
  End_if_given_up();
  // A server that sent more than was asked withholds the reply.
  request.connections().check_for_stray_bytes();
  // Only reads: run once more on a fresh connection when a kept one turns
  // out to have been closed by the server meanwhile, or a stream could not
  // be trusted, before anything was answered.
  if (request.connections().lost_before_answering()) {
    work_board::Count_retry();
    request.start_again();
    reply = Run_route(*route, call_arg, request);
    End_if_given_up();
    request.connections().check_for_stray_bytes();
  }
  const Request_outcome outcome = Answer(request, writer, 0, reply);
  // After the reply, which waits for nothing more; still within the deadline,
  // so that a server that stalls here cannot hold the process past it.
  request.end_request();
  End_if_given_up();
  return outcome;
}

bool Write_reply(const Request& request, const Reply_writer& writer, int status,
                 const Route_reply& route_reply) {
  std::string_view texts = route_reply.error_texts;
  std::string_view reply = route_reply.reply ? *route_reply.reply : std::string_view();
  if (request.connections().transport_failed()) {
    if (route_reply.reply || route_reply.fallback_reply) {
      diagnostics::Report({"process", "", "reply", 0,
                           "withheld: the database connection or file failed during the request"});
    }
    work_board::Reply_withheld();
    texts = {};
    reply = route_reply.fallback_reply ? std::string_view(*route_reply.fallback_reply)
                                       : std::string_view();
  }
  work_board::Set_step(work_board::Step::write);
  return writer.write(status, texts, reply);
}
