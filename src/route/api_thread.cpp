// "api_topic": the posts of one discussion topic, or the number of its last
// post, with contributors masked and rendered for the requester.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "json/reply.h"
#include "json/request_decoder.h"
#include "platform/output.h"
#include "route/routes.h"
#include "route/tool/db_connect.h"
#include "route/tool/ip_parser.h"
#include "route/tool/language.h"

namespace {

constexpr char kLengthQuery[] = "select id from topic where code = ? order by id + 0 desc limit 1";
constexpr char kPinnedQuery[] =
    "select id, data, date, ip, block, top from topic where code = ? and top = 'O' order by id + 0 "
    "asc";
constexpr char kRangeQuery[] =
    "select id, data, date, ip, block, top from topic where code = ? and ? + 0 <= id + 0 and id + "
    "0 <= ? + 0 order by id + 0 asc";
constexpr char kAllQuery[] =
    "select id, data, date, ip, block, top from topic where code = ? order by id + 0 asc";

enum Post_column { kId, kData, kDate, kIp, kBlock, kTop, kPostColumns };
using Post_row = std::vector<std::string>;

// {"length": the number of the topic's highest post, "0" without posts}.
void Write_length(const Text_map& db_set, sql::Handle& handle, const Text_map& other_set) {
  std::optional<sql::Statement> statement = handle.prepare(DB_change(db_set, kLengthQuery));
  if (!statement) return;
  statement->bind_text(1, other_set.get("topic_num"));
  sql::Single_row length = statement->query_row(1);
  if (length.status == sql::Row_status::failed) return;
  const std::string value =
      length.status == sql::Row_status::row ? std::move(length.columns[0]) : "0";
  Write_stdout(Encode_json(Json_value::Text_map_of({{"length", value}})));
}

// The statement of the list the request asks for, with its values bound.
std::optional<sql::Statement> Prepare_post_list(const Text_map& db_set, sql::Handle& handle,
                                                const Text_map& other_set) {
  const std::string& tool = other_set.get("tool");
  const std::string& s_num = other_set.get("s_num");
  const std::string& e_num = other_set.get("e_num");
  const bool pinned = tool == "top";
  const bool range = !pinned && !s_num.empty() && !e_num.empty();
  const char* query = pinned ? kPinnedQuery : range ? kRangeQuery : kAllQuery;

  std::optional<sql::Statement> statement = handle.prepare(DB_change(db_set, query));
  if (!statement) return std::nullopt;
  statement->bind_text(1, other_set.get("topic_num"));
  if (range) {
    statement->bind_text(2, s_num);
    statement->bind_text(3, e_num);
  }
  return statement;
}

// Reads every post before any lookup runs; none when a post cannot be read
// (a NULL in any column). A failure while moving on ends the list as its end
// would: the posts read so far are the reply.
std::optional<std::vector<Post_row>> Read_posts(sql::Cursor& cursor) {
  std::vector<Post_row> data_list;
  Post_row row;
  for (;;) {
    switch (cursor.next(row)) {
      case sql::Cursor_step::row:
        data_list.push_back(std::move(row));
        break;
      case sql::Cursor_step::end:
      case sql::Cursor_step::failed:
        return data_list;
      case sql::Cursor_step::unreadable_row:
        return std::nullopt;
    }
  }
}

Json_value Post_object(const Text_map& db_set, Post_row& post, bool admin_requester,
                       const std::string& my_ip) {
  // A hidden post keeps its "blind" mark; only its text is withheld.
  const bool blanked = post[kBlock] == "O" && !admin_requester;
  std::array<std::string, 2> shown = IP_preprocess(db_set, post[kIp], my_ip);
  Json_value object = Json_value::Map();
  object.set("id", Json_value::Text(std::move(post[kId])));
  object.set("data", Json_value::Text(blanked ? std::string() : std::move(post[kData])));
  object.set("date", Json_value::Text(std::move(post[kDate])));
  object.set("ip", Json_value::Text(std::move(shown[0])));
  object.set("ip_render", Json_value::Text(IP_parser(db_set, post[kIp], my_ip)));
  object.set("blind", Json_value::Text(std::move(post[kBlock])));
  return object;
}

// The cursor and its statement stay open until the reply is written.
void Write_posts(const Text_map& db_set, sql::Handle& handle, const Text_map& other_set) {
  std::optional<sql::Statement> statement = Prepare_post_list(db_set, handle, other_set);
  if (!statement) return;
  std::optional<sql::Cursor> cursor = statement->query(kPostColumns);
  if (!cursor) return;
  std::optional<std::vector<Post_row>> data_list = Read_posts(*cursor);
  if (!data_list) return;

  const std::string& my_ip = other_set.get("ip");
  const bool admin_requester = !Get_admin_auth(db_set, my_ip).empty();
  Json_value data_slice = Json_value::List();
  for (Post_row& post : *data_list) {
    data_slice.push_back(Post_object(db_set, post, admin_requester, my_ip));
  }

  Json_value language = Json_value::Map();
  language.set("tool", Json_value::Text(Get_language(db_set, "tool", false)));
  language.set("render", Json_value::Text(Get_language(db_set, "render", false)));

  Json_value new_data = Json_value::Map();
  new_data.set("data", std::move(data_slice));
  new_data.set("language", std::move(language));
  Write_stdout(Encode_json(new_data));
}

}  // namespace

void Api_thread(const Call_arg& call_arg) {
  const Text_map db_set = Decode_request_map(call_arg[0]);
  const Text_map other_set = Decode_request_map(call_arg[1]);
  std::optional<sql::Handle> handle = DB_connect(db_set);
  if (!handle) return;

  if (other_set.get("tool") == "length") {
    Write_length(db_set, *handle, other_set);
  } else {
    Write_posts(db_set, *handle, other_set);
  }
}
