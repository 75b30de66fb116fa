// "api_topic": the posts of one discussion topic, or the number of its last
// post, with contributors masked and rendered for the requester.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/reply.h"
#include "json/text_map.h"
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
// The posts encoded before the room for the whole reply is guessed, and what
// the guess adds for the end of the reply.
constexpr std::size_t kSamplePosts = 64;
constexpr std::size_t kReplyMargin = 64 * 1024;

// One post as the list queries read it ("top" is selected but not shown),
// viewed in a Post_list.
struct Post {
  std::string_view id;
  std::string_view data;
  std::string_view date;
  std::string_view ip;
  std::string_view block;
};

// Every post of a list reply, read before any lookup runs. The columns lie
// end to end in one string: a topic of many short posts then costs about
// its text, where a string per column would cost several times that.
class Post_list {
 public:
  void add(const std::vector<std::string>& columns) {
    for (std::size_t column = 0; column < kShownColumns; ++column) {
      bytes_ += columns[column];
      ends_.push_back(bytes_.size());
    }
  }

  std::size_t size() const { return ends_.size() / kShownColumns; }
  // The bytes of every post's columns, and of the first `posts` posts'.
  std::size_t text_bytes() const { return bytes_.size(); }
  std::size_t text_bytes_before(std::size_t posts) const {
    return posts == 0 ? 0 : ends_[posts * kShownColumns - 1];
  }

  Post operator[](std::size_t index) const {
    std::size_t at = index * kShownColumns;
    std::size_t begin = at == 0 ? 0 : ends_[at - 1];
    const auto next = [&] {
      const std::string_view value(bytes_.data() + begin, ends_[at] - begin);
      begin = ends_[at++];
      return value;
    };
    // In the order of the query's columns.
    return {.id = next(), .data = next(), .date = next(), .ip = next(), .block = next()};
  }

 private:
  static constexpr std::size_t kShownColumns = 5;  // all but "top"
  std::string bytes_;
  std::vector<std::size_t> ends_;  // where each column ends in bytes_
};

// {"length": the number of the topic's highest post, "0" without posts}.
std::optional<std::string> Length_reply(Db_handle& db, const Text_map& other_set) {
  std::optional<sql::Statement> statement = db.prepare(kLengthQuery);
  if (!statement) return std::nullopt;
  statement->bind_text(1, other_set.get("topic_num"));
  sql::Single_row length = statement->query_row(1);
  if (length.status == sql::Row_status::failed) return std::nullopt;
  const std::string value =
      length.status == sql::Row_status::row ? std::move(length.columns[0]) : "0";
  return Encode_json(Json_value::Text_map_of({{"length", value}}));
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
// would: the posts read so far are the reply, unless the database itself was
// lost, which Write_reply withholds it for.
std::optional<Post_list> Read_posts(sql::Cursor& cursor) {
  Post_list data_list;
  const sql::Read_end read_end = sql::Read_rows(
      cursor, [&](const std::vector<std::string>& columns) { data_list.add(columns); });
  if (read_end == sql::Read_end::unreadable_row) return std::nullopt;
  return data_list;
}

// A contributor as the posts show them: masked, and rendered; encoded once
// for all their posts.
struct Shown_post_author {
  Shown_post_author(const Shown_contributor& shown, const std::string& rendered)
      : display(shown.display), ip_render(rendered) {}

  Encoded_text display;
  Encoded_text ip_render;
};
using Post_authors = Contributors<Shown_post_author>;

// The post's object, members in byte order of their names.
void Write_post(Json_writer& writer, const Post& post, bool admin_requester,
                Post_authors& authors) {
  // A hidden post keeps its "blind" mark; only its text is withheld.
  const bool blanked = post.block == "O" && !admin_requester;
  const Shown_post_author& author = authors.of(post.ip);
  writer.begin_object();
  writer.member("blind", post.block);
  writer.member("data", blanked ? std::string_view() : post.data);
  writer.member("date", post.date);
  writer.member("id", post.id);
  writer.member("ip", author.display);
  writer.member("ip_render", author.ip_render);
  writer.end_object();
}

// Room for the whole reply, guessed from its first posts: a string that
// grows by copying holds its old and its new buffer at once, twice the reply
// when that happens near the end. Room never written takes no memory, so the
// guess errs on the large side.
void Reserve_for_all(std::string& reply, const Post_list& data_list, std::size_t posts_written) {
  const auto as_double = [](std::size_t count) { return static_cast<double>(count); };
  const double post_ratio = as_double(data_list.size()) / as_double(posts_written);
  const double byte_ratio =
      as_double(data_list.text_bytes()) /
      as_double(std::max<std::size_t>(data_list.text_bytes_before(posts_written), 1));
  const double guess = static_cast<double>(reply.size()) * std::max(post_ratio, byte_ratio) * 1.25;
  reply.reserve(static_cast<std::size_t>(guess) + kReplyMargin);
}

// The reply is encoded as it is built, into the one string that is written.
std::optional<std::string> Posts_reply(Db_handle& db, const Text_map& other_set) {
  std::optional<sql::Statement> statement = Prepare_post_list(db, other_set);
  if (!statement) return std::nullopt;
  std::optional<sql::Cursor> cursor = statement->query(kPostColumns);
  if (!cursor) return std::nullopt;
  const std::optional<Post_list> data_list = Read_posts(*cursor);
  if (!data_list) return std::nullopt;

  const std::string& my_ip = other_set.get("ip");
  std::vector<std::string_view> contributors;
  contributors.reserve(data_list->size());
  for (std::size_t index = 0; index < data_list->size(); ++index) {
    contributors.push_back((*data_list)[index].ip);
  }
  Ask_ahead_for_contributors(db, contributors, my_ip);

  const bool admin_requester = !Get_admin_auth(db, my_ip).empty();
  Post_authors authors(db, my_ip);
  std::string new_data;
  Json_writer writer(new_data);
  writer.begin_object();
  writer.key("data");
  writer.begin_array();
  for (std::size_t index = 0; index < data_list->size(); ++index) {
    Write_post(writer, (*data_list)[index], admin_requester, authors);
    if (index + 1 == kSamplePosts) Reserve_for_all(new_data, *data_list, kSamplePosts);
  }
  writer.end_array();

  // Looked up in this order; the reply lists "render" first.
  const std::string tool = Get_language(db, Caption::tool, false);
  const std::string render = Get_language(db, Caption::render, false);
  writer.key("language");
  writer.begin_object();
  writer.member("render", render);
  writer.member("tool", tool);
  writer.end_object();
  writer.end_object();
  return new_data;
}

}  // namespace

std::optional<std::string> Api_thread(Db_handle& db, const Text_map& other_set) {
  return other_set.get("tool") == "length" ? Length_reply(db, other_set)
                                           : Posts_reply(db, other_set);
}
