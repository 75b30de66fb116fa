// "api_search": title and full-text search, fifty titles a page.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "json/reply.h"
#include "route/routes.h"
#include "route/tool/db_connect.h"
#include "route/tool/decimal.h"
#include "sql/sql.h"

namespace {

constexpr std::string_view kTitleSearchQuery =
    "select title from data where title collate nocase like ? order by title limit ?, 50";
constexpr std::string_view kTextSearchQuery =
    "select title from data where data collate nocase like ? order by title limit ?, 50";
constexpr std::int64_t kTitlesPerPage = 50;

// The rows to skip for a page of results counted from 1. Page 0, negative
// pages and unreadable numbers start at the first row; a page so far out
// that its offset leaves the 64-bit range starts past every row.
std::int64_t Page_offset(std::string_view num) {
  const std::int64_t page = Parse_decimal_int64(num).value;
  if (page <= 0) return 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (page - 1 > kMax / kTitlesPerPage) return kMax;
  return (page - 1) * kTitlesPerPage;
}

std::string_view Query_text(const Text_map& other_set) {
  return other_set.get("search_type") == "title" ? kTitleSearchQuery : kTextSearchQuery;
}

}  // namespace

std::optional<std::string> Api_search(Db_handle& db, const Text_map& other_set) {
  const std::int64_t offset = Page_offset(other_set.get("num"));
  std::optional<sql::Statement> statement = db.prepare(Query_text(other_set));
  if (!statement) return std::nullopt;
  // The name is not escaped: its "%" and "_" keep their pattern meaning, and
  // nothing escapes them, as in SQLite.
  statement->bind_text(1, db.like_pattern("%" + other_set.get("name") + "%"));
  statement->bind_int64(2, offset);

  std::optional<sql::Cursor> cursor = statement->query(1);
  if (!cursor) return std::nullopt;

  std::vector<std::string> title_list;
  const sql::Read_end read_end = sql::Read_rows(*cursor, [&](std::vector<std::string>& columns) {
    title_list.push_back(std::move(columns[0]));
  });
  // A failure while moving on ends the list as its end would: the titles read
  // so far are the reply, unless the database itself was lost, which
  // Write_reply withholds it for.
  if (read_end == sql::Read_end::unreadable_row) return std::nullopt;

  // Nothing found is answered with an empty object, not an empty list.
  return title_list.empty() ? Encode_json(Json_value::Map())
                            : Encode_json(Json_value::Text_list(title_list));
}
