// "api_w_raw": a page's current text, the text of one revision, or whether
// the page exists.
#include <optional>
#include <string_view>

#include "json/reply.h"
#include "route/routes.h"
#include "route/tool/db_connect.h"
#include "sql/sql.h"

namespace {

constexpr std::string_view kExistQuery = "select title from data where title = ?";
constexpr std::string_view kRevisionQuery = "select data from history where title = ? and id = ?";
constexpr std::string_view kCurrentTextQuery = "select data from data where title = ?";

// What the request asks about the page, and the query that answers it.
enum class Raw_mode { exist_check, revision, current_text };

Raw_mode Choose_mode(const Text_map& other_set) {
  if (!other_set.get("exist_check").empty()) return Raw_mode::exist_check;
  if (!other_set.get("rev").empty()) return Raw_mode::revision;
  return Raw_mode::current_text;
}

std::string_view Query_text(Raw_mode mode) {
  switch (mode) {
    case Raw_mode::exist_check:
      return kExistQuery;
    case Raw_mode::revision:
      return kRevisionQuery;
    case Raw_mode::current_text:
      break;
  }
  return kCurrentTextQuery;
}

// The reply for a row that was found: existence alone, or the text with the
// title as it was asked for (not as stored).
Json_value Found_reply(Raw_mode mode, const Text_map& other_set, std::string data) {
  Json_value new_data = Json_value::Map();
  if (mode == Raw_mode::exist_check) {
    new_data.set("exist", Json_value::Text("1"));
  } else {
    new_data.set("title", Json_value::Text(other_set.get("name")));
    new_data.set("data", Json_value::Text(std::move(data)));
  }
  return new_data;
}

}  // namespace

std::optional<std::string> Api_w_raw(Db_handle& db, const Text_map& other_set) {
  const Raw_mode mode = Choose_mode(other_set);
  std::optional<sql::Statement> statement = db.prepare(Query_text(mode));
  if (!statement) return std::nullopt;
  statement->bind_text(1, other_set.get("name"));
  if (mode == Raw_mode::revision) statement->bind_text(2, other_set.get("rev"));

  sql::Single_row row = statement->query_row(1);
  switch (row.status) {
    case sql::Row_status::failed:
      break;
    case sql::Row_status::no_row:
      return Encode_json(Json_value::Map());
    case sql::Row_status::row:
      return Encode_json(Found_reply(mode, other_set, std::move(row.columns[0])));
  }
  return std::nullopt;
}
