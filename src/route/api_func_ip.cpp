// "api_func_ip": the rendered HTML of one contributor, as a given requester
// sees it.
#include "json/reply.h"
#include "json/request_decoder.h"
#include "platform/output.h"
#include "route/routes.h"
#include "route/tool/db_connect.h"
#include "route/tool/ip_parser.h"

void Api_func_ip(const Call_arg& call_arg) {
  const Text_map db_set = Decode_request_map(call_arg[0]);
  const Text_map other_set = Decode_request_map(call_arg[1]);

  const std::string& ip = other_set.get("data");
  const std::string& my_ip = other_set.get("ip");
  Ask_ahead_for_contributors(db_set, {ip}, my_ip);
  // Error texts of the lookups, if any, reach standard output during this call
  // and so stand before the reply.
  std::string ip_data = IP_parser(db_set, ip, my_ip);

  // Callers parse this reply whatever happened: a connection lost on the way
  // gives the empty fragment, as any other failure does.
  if (Reply_lost()) ip_data.clear();
  Json_value new_data = Json_value::Map();
  new_data.set("data", Json_value::Text(std::move(ip_data)));
  Write_stdout(Encode_json(new_data));
}
