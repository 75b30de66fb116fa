// "api_w_random": the title of a random ordinary page.
#include <optional>
#include <string>

#include "json/reply.h"
#include "route/routes.h"
#include "route/tool/db_connect.h"
#include "sql/sql.h"

namespace {

// Ordinary pages only: user pages, categories and files are never picked.
// The database does the picking, so every eligible page is equally likely.
constexpr std::string_view kRandomTitleQuery =
    "select title from data where title not like 'user:%' and title not like 'category:%' and "
    "title not like 'file:%' order by random() limit 1";

}  // namespace

std::optional<std::string> Api_w_random(Db_handle& db, const Text_map&) {
  std::optional<sql::Statement> statement = db.prepare(kRandomTitleQuery);
  if (!statement) return std::nullopt;

  sql::Single_row row = statement->query_row(1);
  if (row.status == sql::Row_status::failed) return std::nullopt;
  // A wiki without ordinary pages answers with the empty title.
  std::string title = row.status == sql::Row_status::row ? std::move(row.columns[0]) : "";

  Json_value new_data = Json_value::Map();
  new_data.set("data", Json_value::Text(std::move(title)));
  return Encode_json(new_data);
}
