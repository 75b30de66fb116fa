// "api_w_random": the title of a random ordinary page.
#include <optional>
#include <random>
#include <string>

#include "json/reply.h"
#include "route/routes.h"
#include "route/tool/db_connect.h"
#include "route/tool/random_page.h"
#include "route/tool/random_seed.h"
#include "sql/sql.h"

namespace {

// Ordinary pages only: user pages, categories and files are never picked.
// The database does the picking, so every eligible page is equally likely;
// it reads every title to do so.
constexpr std::string_view kRandomTitleQuery =
    "select title from data where title not like 'user:%' and title not like 'category:%' and "
    "title not like 'file:%' order by random() limit 1";

// The title the route's statement picks: none when it fails, the empty
// title for a wiki without ordinary pages.
std::optional<std::string> Picked_title(Db_handle& db) {
  std::optional<sql::Statement> statement = db.prepare(kRandomTitleQuery);
  if (!statement) return std::nullopt;
  sql::Single_row row = statement->query_row(1);
  if (row.status == sql::Row_status::failed) return std::nullopt;
  return row.status == sql::Row_status::row ? std::move(row.columns[0]) : "";
}

}  // namespace

std::optional<std::string> Api_w_random(Db_handle& db, const Text_map&) {
  // An SQLite file numbers its rows, so a page can be drawn by its number
  // (random_page.h); a server's table has no such number to draw.
  std::optional<std::string> title;
  if (db.type() == Db_type::sqlite) {
    std::mt19937_64 generator(Random_seed());
    title = Draw_ordinary_title(db, generator);
  }
  if (!title) title = Picked_title(db);
  if (!title) return std::nullopt;

  Json_value new_data = Json_value::Map();
  new_data.set("data", Json_value::Text(std::move(*title)));
  return Encode_json(new_data);
}
