// "api_func_ip": the rendered HTML of one contributor, as a given requester
// sees it.
#include <string>
#include <utility>

#include "json/reply.h"
#include "json/request_decoder.h"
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

Route_reply Api_func_ip(const Call_arg& call_arg) {
  const Text_map db_set = Decode_request_map(call_arg[0]);
  const Text_map other_set = Decode_request_map(call_arg[1]);
  // Callers parse this reply whatever happened: a failure, a database lost
  // on the way included, gives the empty fragment.
  std::string failed_reply = Fragment_reply("");

  Db_setup setup = DB_setup(db_set);
  if (!setup.db) {
    return {.error_texts = std::move(setup.error_text),
            .reply = std::move(failed_reply),
            .reply_when_lost = std::nullopt};
  }
  Db_handle& db = *setup.db;
  const std::string& ip = other_set.get("data");
  const std::string& my_ip = other_set.get("ip");
  Ask_ahead_for_contributors(db, {ip}, my_ip);
  std::string ip_data = IP_parser(db, ip, my_ip);
  return {.error_texts = db.take_error_texts(),
          .reply = Fragment_reply(std::move(ip_data)),
          .reply_when_lost = std::move(failed_reply)};
}
