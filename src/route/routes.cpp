#include "route/routes.h"

#include <string_view>

#include "platform/diagnostics.h"
#include "platform/output.h"
#include "sql/sql.h"

// The handlers, each in the file of its route's name.
Route_reply Main_func_easter_egg();
Route_reply Api_w_raw(const Call_arg& call_arg);
Route_reply Api_func_sha224(const Call_arg& call_arg);
Route_reply Api_w_random(const Call_arg& call_arg);
Route_reply Api_search(const Call_arg& call_arg);
Route_reply Api_thread(const Call_arg& call_arg);
Route_reply Api_func_ip(const Call_arg& call_arg);
Route_reply Api_recent_change(const Call_arg& call_arg);

namespace {

// The easter egg reads no items.
Route_reply Run_easter_egg(const Call_arg&) { return Main_func_easter_egg(); }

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

// Whole or nothing: a back end that lost its connection or file during the
// request (sql::Transport_failed) leaves only part of an answer, a list cut
// short or contributors blanked: nothing of it is written, bar the fixed
// fragment that some callers parse whatever happened. Otherwise the error
// texts the lookups met, then the reply, in one go.
void Write_route_reply(const Route_reply& route_reply) {
  if (sql::Transport_failed()) {
    if (route_reply.reply || route_reply.reply_when_lost) {
      diagnostics::Report({"process", "", "reply", 0,
                           "withheld: the database connection or file failed during the request"});
    }
    if (route_reply.reply_when_lost) Write_stdout(*route_reply.reply_when_lost);
    return;
  }
  const std::string_view reply = route_reply.reply ? *route_reply.reply : std::string_view();
  Write_stdout({route_reply.error_texts, reply});
}
