// "api_topic": the posts of one discussion topic, or the number of its last
// post, with contributors masked and rendered for the requester.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/reply.h"
#include "json/request_decoder.h"
#include "platform/output.h"
#include "route/routes.h"
#include "route/tool/db_connect.h"
#include "route/tool/ip_parser.h"
#include "route/tool/language.h"

namespace {

constexpr std::string_view kLengthQuery =
    "select id from topic where code = ? order by id + 0 desc limit 1";
constexpr std::string_view kPinnedQuery =
    "select id, data, date, ip, block, top from topic where code = ? and top = 'O' order by id + 0 "
    "asc";
constexpr std::string_view kRangeQuery =
    "select id, data, date, ip, block, top from topic where code = ? and ? + 0 <= id + 0 and id + "
    "0 <= ? + 0 order by id + 0 asc";
constexpr std::string_view kAllQuery =
    "select id, data, date, ip, block, top from topic where code = ? order by id + 0 asc";
constexpr int kPostColumns = 6;

// One post as the list queries read it ("top" is selected but not shown).
struct Post {
  std::string id;
  std::string data;
  std::string date;
  std::string ip;
  std::string block;
};

Post Post_of(std::vector<std::string> columns) {
  return {.id = std::move(columns[0]),
          .data = std::move(columns[1]),
          .date = std::move(columns[2]),
          .ip = std::move(columns[3]),
          .block = std::move(columns[4])};
}

// {"length": the number of the topic's highest post, "0" without posts}.
void Write_length(Db_handle& db, const Text_map& other_set) {
  std::optional<sql::Statement> statement = db.prepare(kLengthQuery);
  if (!statement) return;
  statement->bind_text(1, other_set.get("topic_num"));
  sql::Single_row length = statement->query_row(1);
  if (length.status == sql::Row_status::failed) return;
  const std::string value =
      length.status == sql::Row_status::row ? std::move(length.columns[0]) : "0";
  Write_stdout(Encode_json(Json_value::Text_map_of({{"length", value}})));
}

// The statement of the list the request asks for, with its values bound.
std::optional<sql::Statement> Prepare_post_list(Db_handle& db, const Text_map& other_set) {
  const std::string& tool = other_set.get("tool");
  const std::string& s_num = other_set.get("s_num");
  const std::string& e_num = other_set.get("e_num");
  const bool pinned = tool == "top";
  const bool range = !pinned && !s_num.empty() && !e_num.empty();
  const std::string_view query = pinned ? kPinnedQuery : range ? kRangeQuery : kAllQuery;

  std::optional<sql::Statement> statement = db.prepare(query);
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
std::optional<std::vector<Post>> Read_posts(sql::Cursor& cursor) {
  std::vector<Post> data_list;
  std::vector<std::string> columns;
  for (;;) {
    switch (cursor.next(columns)) {
      case sql::Cursor_step::row:
        data_list.push_back(Post_of(std::move(columns)));
        break;
      case sql::Cursor_step::end:
      case sql::Cursor_step::failed:
        return data_list;
      case sql::Cursor_step::unreadable_row:
        return std::nullopt;
    }
  }
}

Json_value Post_object(const Text_map& db_set, Post&& post, bool admin_requester,
                       const std::string& my_ip) {
  // A hidden post keeps its "blind" mark; only its text is withheld.
  const bool blanked = post.block == "O" && !admin_requester;
  Shown_contributor shown = IP_preprocess(db_set, post.ip, my_ip);
  Json_value object = Json_value::Map();
  object.set("id", Json_value::Text(std::move(post.id)));
  object.set("data", Json_value::Text(blanked ? std::string() : std::move(post.data)));
  object.set("date", Json_value::Text(std::move(post.date)));
  object.set("ip", Json_value::Text(std::move(shown.display)));
  object.set("ip_render", Json_value::Text(IP_parser(db_set, post.ip, my_ip)));
  object.set("blind", Json_value::Text(std::move(post.block)));
  return object;
}

// The cursor and its statement stay open until the reply is written.
void Write_posts(const Text_map& db_set, Db_handle& db, const Text_map& other_set) {
  std::optional<sql::Statement> statement = Prepare_post_list(db, other_set);
  if (!statement) return;
  std::optional<sql::Cursor> cursor = statement->query(kPostColumns);
  if (!cursor) return;
  std::optional<std::vector<Post>> data_list = Read_posts(*cursor);
  if (!data_list) return;

  const std::string& my_ip = other_set.get("ip");
  std::vector<std::string_view> contributors;
  contributors.reserve(data_list->size());
  for (const Post& post : *data_list) contributors.push_back(post.ip);
  Ask_ahead_for_contributors(db_set, contributors, my_ip);

  const bool admin_requester = !Get_admin_auth(db_set, my_ip).empty();
  Json_value data_slice = Json_value::List();
  for (Post& post : *data_list) {
    data_slice.push_back(Post_object(db_set, std::move(post), admin_requester, my_ip));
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
  std::optional<Db_handle> db = DB_connect(db_set);
  if (!db) return;

  if (other_set.get("tool") == "length") {
    Write_length(*db, other_set);
  } else {
    Write_posts(db_set, *db, other_set);
  }
}
