#include "route/routes.h"

namespace {

void Run_easter_egg(const Call_arg&) { Main_func_easter_egg(); }

constexpr std::string_view kDbSetAndRequest = "DB_SET_JSON REQUEST_JSON";

constexpr Route kRoutes[] = {
    {"main_func_easter_egg", Run_easter_egg, 0, "", "an HTML fragment embedding a video"},
    {"api_w_raw", Api_w_raw, 2, kDbSetAndRequest, "a page's text or a revision's, or if it exists"},
    {"api_func_sha224", Api_func_sha224, 1, "TEXT", "the SHA-224 hex digest of TEXT"},
    {"api_w_random", Api_w_random, 1, "DB_SET_JSON", "the title of a random page"},
    {"api_search", Api_search, 2, kDbSetAndRequest,
     "a title or full-text search, 50 titles a page"},
    {"api_topic", Api_thread, 2, kDbSetAndRequest,
     "the posts of a discussion topic, or its length"},
    {"api_func_ip", Api_func_ip, 2, kDbSetAndRequest, "the HTML of one contributor"},
    {"api_recent_change", Api_recent_change, 2, kDbSetAndRequest, "the latest changes of one kind"},
};

}  // namespace

std::span<const Route> Routes() { return kRoutes; }

const Route* Find_route(std::string_view name) {
  for (const Route& route : kRoutes) {
    if (route.name == name) return &route;
  }
  return nullptr;
}
