// "api_func_ip": the rendered HTML of one contributor, as a given requester
// sees it.
#include <string>
#include <utility>

#include "json/reply.h"
#include "route/routes.h"
#include "route/tool/db_connect.h"
#include "route/tool/ip_parser.h"

namespace {

std::string Fragment_reply(std::string ip_data) {
  Json_value new_data = Json_value::Map();
  new_data.set("data", Json_value::Text(std::move(ip_data)));
  return Encode_json(new_data);
}

}  // namespace

// A failure gives the empty fragment, which the route table also writes when
// there is no database to ask or it was lost on the way: callers parse this
// reply whatever happened.
std::optional<std::string> Api_func_ip(Db_handle& db, const Text_map& other_set) {
  const std::string& ip = other_set.get("data");
  const std::string& my_ip = other_set.get("ip");
  Ask_ahead_for_contributors(db, {ip}, my_ip);
  return Fragment_reply(IP_parser(db, ip, my_ip));
}
