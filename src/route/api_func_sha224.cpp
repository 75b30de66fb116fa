// "api_func_sha224": the SHA-224 digest of a text, in a JSON reply.
#include "json/reply.h"
#include "route/routes.h"
#include "route/tool/some_tool.h"

Route_reply Api_func_sha224(const Call_arg& call_arg) {
  // The text is taken as it is: never decoded as JSON, never trimmed.
  const std::string_view data = call_arg[0];
  const std::string hash_str = Sha224(data);

  const Json_value new_data = Json_value::Text_map_of({{"data", hash_str}});
  return Route_reply::Replied(Encode_json(new_data));
}
