// wiki_query: answers one request of the wiki's web server.
//
//   wiki_query ROUTE [ARGUMENT...]
//
// The server starts the program once per request; the route writes its reply
// on standard output. A name that matches no route does nothing.
#include <cstdio>
#include <string_view>

#include "entry/options.h"
#include "platform/request_guard.h"
#include "route/routes.h"

namespace {

struct Route {
  std::string_view name;
  void (*handler)(const Call_arg&);  // the easter egg, which reads no items, through an adapter
  std::size_t items_read;            // call_arg items the handler needs
  const char* expects;               // for the usage message
};

void Run_easter_egg(const Call_arg&) { Main_func_easter_egg(); }

// Compared in this order, byte for byte.
constexpr Route kRoutes[] = {
    {"main_func_easter_egg", Run_easter_egg, 0, ""},
    {"api_w_raw", Api_w_raw, 2, " DB_SET_JSON REQUEST_JSON"},
    {"api_func_sha224", Api_func_sha224, 1, " TEXT"},
    {"api_w_random", Api_w_random, 1, " DB_SET_JSON"},
    {"api_search", Api_search, 2, " DB_SET_JSON REQUEST_JSON"},
    {"api_topic", Api_thread, 2, " DB_SET_JSON REQUEST_JSON"},
    {"api_func_ip", Api_func_ip, 2, " DB_SET_JSON REQUEST_JSON"},
    {"api_recent_change", Api_recent_change, 2, " DB_SET_JSON REQUEST_JSON"},
};

constexpr int kUsageStatus = 2;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: wiki_query ROUTE [ARGUMENT...]\n", stderr);
    return kUsageStatus;
  }
  const std::string_view route_name = argv[1];
  for (const Route& route : kRoutes) {
    if (route.name != route_name) continue;
    const Call_arg call_arg(argv + 2, argv + argc);
    if (call_arg.size() < route.items_read) {
      std::fprintf(stderr, "usage: wiki_query %s%s\n", argv[1], route.expects);
      return kUsageStatus;
    }
    Guard_request(route.name);
    route.handler(call_arg);
    return 0;
  }
  Answer_option(route_name);  // --help, --version; every other name does nothing
  return 0;
}
