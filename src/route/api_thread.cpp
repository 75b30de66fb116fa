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

// Room for the posts' texts and, for each post, its keys and a contributor's
// links with their escapes: a reply that outgrows it is copied once or twice.
std::size_t Likely_reply_size(const std::vector<Post>& posts) {
  constexpr std::size_t kPerPost = 320;
  std::size_t size = 64;
  for (const Post& post : posts) {
    size += kPerPost + post.id.size() + post.data.size() + post.date.size() + 2 * post.ip.size();
  }
  return size;
}

// Appends one post's JSON object to the reply, its members in key order as
// Encode_json writes a map.
void Append_post(const Text_map& db_set, const Post& post, bool admin_requester,
                 const std::string& my_ip, std::string& reply) {
  // A hidden post keeps its "blind" mark; only its text is withheld.
  const bool blanked = post.block == "O" && !admin_requester;
  const Shown_contributor shown = IP_preprocess(db_set, post.ip, my_ip);
  const std::string ip_render = IP_parser(db_set, post.ip, my_ip);
  reply.append("{\"blind\":");
  Append_json_string(post.block, reply);
  reply.append(",\"data\":");
  Append_json_string(blanked ? std::string_view() : std::string_view(post.data), reply);
  reply.append(",\"date\":");
  Append_json_string(post.date, reply);
  reply.append(",\"id\":");
  Append_json_string(post.id, reply);
  reply.append(",\"ip\":");
  Append_json_string(shown.display, reply);
  reply.append(",\"ip_render\":");
  Append_json_string(ip_render, reply);
  reply.push_back('}');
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
  // The reply is encoded post by post into its one buffer: a thousand small
  // trees held until the end, and copies of the growing text, would take
  // several times the memory and time. Its members in key order, as
  // Encode_json writes a map: {"data":[posts...],"language":{...}}.
  std::string reply = "{\"data\":[";
  reply.reserve(Likely_reply_size(*data_list));
  bool first = true;
  for (const Post& post : *data_list) {
    if (!first) reply.push_back(',');
    first = false;
    Append_post(db_set, post, admin_requester, my_ip, reply);
  }

  Json_value language = Json_value::Map();
  language.set("tool", Json_value::Text(Get_language(db_set, "tool", false)));
  language.set("render", Json_value::Text(Get_language(db_set, "render", false)));
  reply.append("],\"language\":");
  Append_json(language, reply);
  reply.push_back('}');
  Write_stdout(reply);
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
