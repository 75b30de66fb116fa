#include "route/routes.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/request_decoder.h"
#include "route/request.h"
#include "route/tool/db_connect.h"
#include "route/tool/settings_hints.h"

// The handlers, each in the file of its route's name.
Route_reply Main_func_easter_egg();
Route_reply Api_func_sha224(const Call_arg& call_arg);
std::optional<std::string> Api_w_raw(Db_handle& db, const Text_map& request);
std::optional<std::string> Api_w_random(Db_handle& db, const Text_map& request);
std::optional<std::string> Api_search(Db_handle& db, const Text_map& request);
std::optional<std::string> Api_thread(Db_handle& db, const Text_map& request);
std::optional<std::string> Api_func_ip(Db_handle& db, const Text_map& request);
std::optional<std::string> Api_recent_change(Db_handle& db, const Text_map& request);

namespace {

// The easter egg reads no items.
Route_reply Run_easter_egg(const Call_arg&, Request&) { return Main_func_easter_egg(); }

Route_reply Run_sha224(const Call_arg& call_arg, Request&) { return Api_func_sha224(call_arg); }

constexpr std::string_view kDbSetAndRequest = "DB_SET_JSON REQUEST_JSON";

// A database route's line.
constexpr Route Db_route(std::string_view name, Db_route_body body, std::size_t items_read,
                         std::string_view arguments, std::string_view summary,
                         std::string_view fallback_reply = "") {
  return {name, nullptr, items_read, arguments, summary, body, fallback_reply};
}

constexpr Route kRoutes[] = {
    {"main_func_easter_egg", Run_easter_egg, 0, "", "an HTML fragment embedding a video"},
    Db_route("api_w_raw", Api_w_raw, 2, kDbSetAndRequest,
             "a page's text or a revision's, or if it exists"),
    {"api_func_sha224", Run_sha224, 1, "TEXT", "the SHA-224 hex digest of TEXT"},
    Db_route("api_w_random", Api_w_random, 1, "DB_SET_JSON", "the title of a random page"),
    Db_route("api_search", Api_search, 2, kDbSetAndRequest,
             "a title or full-text search, 50 titles a page"),
    Db_route("api_topic", Api_thread, 2, kDbSetAndRequest,
             "the posts of a discussion topic, or its length"),
    // Callers parse this reply whatever happened: the empty fragment then.
    Db_route("api_func_ip", Api_func_ip, 2, kDbSetAndRequest, "the HTML of one contributor",
             R"({"data":""})"),
    Db_route("api_recent_change", Api_recent_change, 2, kDbSetAndRequest,
             "the latest changes of one kind"),
};

// The common opening of every database route: both maps decoded, the handle
// set up from the settings (its error text, when there is none, is all the
// route writes), then the route's own work; the error texts its lookups met
// go before its reply.
Route_reply Run_db_route(const Route& route, const Call_arg& call_arg, Request& request) {
  std::vector<Non_string_member> non_strings;
  const Text_map db_set = Decode_request_map(call_arg[0], non_strings);
  const Text_map other_set = route.items_read > 1 ? Decode_request_map(call_arg[1]) : Text_map();
  std::optional<std::string> fallback;
  if (!route.fallback_reply.empty()) fallback.emplace(route.fallback_reply);

  Hint_at_settings(db_set, non_strings);
  Db_handle_or_error setup = DB_setup(request, db_set);
  if (!setup.db) return Route_reply::Of(std::move(setup.error_text), std::move(fallback));
  std::optional<std::string> reply = route.db_body(*setup.db, other_set);
  return {.error_texts = setup.db->take_error_texts(),
          .reply = std::move(reply),
          .fallback_reply = std::move(fallback)};
}

}  // namespace

std::span<const Route> Routes() { return kRoutes; }

const Route* Find_route(std::string_view name) {
  for (const Route& route : kRoutes) {
    if (route.name == name) return &route;
  }
  return nullptr;
}

Route_reply Run_route(const Route& route, const Call_arg& call_arg, Request& request) {
  if (route.db_body != nullptr) return Run_db_route(route, call_arg, request);
  return route.handler(call_arg, request);
}
