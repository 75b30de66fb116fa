// wiki_query: answers one request of the wiki's web server.
//
//   wiki_query ROUTE [ARGUMENT...]
//
// The server starts the program once per request; the route works out its
// reply and main writes it on standard output, once (Write_route_reply). A
// name that matches no route does nothing.
#include <cstdio>
#include <string_view>

#include "entry/options.h"
#include "platform/output.h"
#include "platform/request_guard.h"
#include "route/routes.h"

namespace {

constexpr int kUsageStatus = 2;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: wiki_query ROUTE [ARGUMENT...]\n", stderr);
    return kUsageStatus;
  }
  const std::string_view route_name = argv[1];
  const Route* route = Find_route(route_name);
  if (route == nullptr) {
    Write_stdout(Answer_option(route_name));  // --help, --version; every other name is silent
    return 0;
  }
  const Call_arg call_arg(argv + 2, argv + argc);
  if (call_arg.size() < route->items_read) {
    std::fputs(Usage_line(*route).c_str(), stderr);
    return kUsageStatus;
  }
  Guard_request(route->name);
  Write_route_reply(route->handler(call_arg));
  return 0;
}
