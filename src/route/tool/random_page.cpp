#include "route/tool/random_page.h"

#include "route/tool/decimal.h"

namespace {

// The first and last row numbers, each found by one probe of the table's
// b-tree (a query with both in one aggregate would read every row); an
// empty table's last comes before its first.
constexpr std::string_view kRowBoundsQuery =
    "select ifnull((select min(rowid) from data), 0), ifnull((select max(rowid) from data), -1)";
// The row's title when its page is ordinary, by the route's own test.
constexpr std::string_view kOrdinaryRowQuery =
    "select title from data where rowid = ? and title not like 'user:%' and title not like "
    "'category:%' and title not like 'file:%'";

struct Row_bounds {
  std::int64_t first;
  std::int64_t last;
};

std::optional<Row_bounds> Read_row_bounds(Db_handle& db) {
  std::optional<sql::Statement> statement = db.prepare(kRowBoundsQuery);
  if (!statement) return std::nullopt;
  const sql::Single_row row = statement->query_row(2);
  if (row.status != sql::Row_status::row) return std::nullopt;
  const Parsed_int64 first = Parse_decimal_int64(row.columns[0]);
  const Parsed_int64 last = Parse_decimal_int64(row.columns[1]);
  if (!first.well_formed || !first.in_range || !last.well_formed || !last.in_range ||
      first.value > last.value) {
    return std::nullopt;
  }
  return Row_bounds{first.value, last.value};
}

}  // namespace

std::optional<std::string> Draw_ordinary_title(Db_handle& db, std::mt19937_64& generator) {
  const std::optional<Row_bounds> bounds = Read_row_bounds(db);
  if (!bounds) return std::nullopt;
  std::optional<sql::Statement> statement = db.prepare(kOrdinaryRowQuery);
  if (!statement) return std::nullopt;
  std::uniform_int_distribution<std::int64_t> row_number(bounds->first, bounds->last);
  for (int draw = 0; draw < kMostRowDraws; ++draw) {
    statement->bind_int64(1, row_number(generator));
    sql::Single_row row = statement->query_row(1);
    if (row.status == sql::Row_status::row) return std::move(row.columns[0]);
    if (row.status == sql::Row_status::failed) return std::nullopt;
  }
  return std::nullopt;
}
