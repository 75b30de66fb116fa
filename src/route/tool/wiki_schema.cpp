#include "route/tool/wiki_schema.h"

#include <string>

#include "platform/ascii_case.h"

namespace {

// On SQLite the table's name compares as SQLite compares names, without
// regard to letter case; the count is exact.
constexpr std::string_view kSqliteTableExists =
    "select count(*) from sqlite_master where type in ('table', 'view') and name = ? collate "
    "nocase";
// Each index's key parts in order; a part that is an expression has no name.
// Partial indexes serve only some rows, so none counts.
constexpr std::string_view kSqliteIndexParts =
    "select il.name, coalesce(ii.name, ''), coalesce(m.sql, '') from pragma_index_list(?) as il "
    "join pragma_index_xinfo(il.name) as ii left join sqlite_master as m on m.type = 'index' and "
    "m.name = il.name where il.partial = 0 and ii.key = 1 order by il.seq, ii.seqno";

// On a server the estimate its statistics keep, read without reading the
// table; a view has none.
constexpr std::string_view kServerTableRows =
    "select coalesce(table_rows, '') from information_schema.tables where table_schema = "
    "database() and table_name = ?";
constexpr std::string_view kServerIndexParts =
    "select index_name, coalesce(column_name, '') from information_schema.statistics where "
    "table_schema = database() and table_name = ? order by index_name, seq_in_index";
// Read_setting's answer when there is no row: no answer of the query.
constexpr std::string_view kNoRow = "-";

bool Is_column_name(std::string_view part) {
  for (const char c : part) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return !part.empty();
}

// The key parts of every index, rows of (index, part, statement) grouped by
// index; false when the query failed.
bool Read_indexes(Db_handle& db, std::string_view query_text, std::string_view table,
                  std::vector<Present_index>& indexes) {
  std::optional<sql::Statement> statement = db.prepare(query_text);
  if (!statement) return false;
  statement->bind_text(1, table);
  const int columns = query_text == kSqliteIndexParts ? 3 : 2;
  std::optional<sql::Cursor> cursor = statement->query(columns);
  if (!cursor) return false;
  const sql::Read_end end = sql::Read_rows(*cursor, [&](const std::vector<std::string>& row) {
    if (indexes.empty() || indexes.back().name != row[0]) {
      indexes.push_back({row[0], {}, columns == 3 ? Compact_statement(row[2]) : ""});
    }
    indexes.back().parts.push_back(Ascii_lower_case(row[1]));
  });
  return end == sql::Read_end::end;
}

std::optional<Table_state> Read_sqlite_table(Db_handle& db, std::string_view table) {
  const std::optional<std::string> found = Read_setting(db, kSqliteTableExists, "0", table);
  if (!found) return std::nullopt;
  Table_state state;
  state.exists = *found != "0";
  if (!state.exists) return state;
  // The table's name is one of the program's own.
  const std::string count = "select count(*) from " + std::string(table);
  state.rows = Read_setting(db, count, "").value_or("");
  if (!Read_indexes(db, kSqliteIndexParts, table, state.indexes)) return std::nullopt;
  return state;
}

std::optional<Table_state> Read_server_table(Db_handle& db, std::string_view table) {
  const std::optional<std::string> rows = Read_setting(db, kServerTableRows, kNoRow, table);
  if (!rows) return std::nullopt;
  Table_state state;
  state.exists = *rows != kNoRow;
  if (!state.exists) return state;
  state.rows = *rows;
  if (!Read_indexes(db, kServerIndexParts, table, state.indexes)) return std::nullopt;
  return state;
}

}  // namespace

std::optional<Table_state> Read_table_state(Db_handle& db, bool sqlite, std::string_view table) {
  return sqlite ? Read_sqlite_table(db, table) : Read_server_table(db, table);
}

std::string Compact_statement(std::string_view statement) {
  std::string compact;
  for (const char c : Ascii_lower_case(statement)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '`' || c == '[' ||
        c == ']') {
      continue;
    }
    compact += c;
  }
  return compact;
}

bool Index_serves(const Present_index& present, const Wiki_index& needed, bool sqlite) {
  std::vector<std::string> wanted;
  for (const std::string_view part : sqlite ? needed.sqlite_key_parts : needed.mysql_key_parts) {
    if (!part.empty()) wanted.push_back(Compact_statement(part));
  }
  if (present.parts.size() < wanted.size()) return false;
  bool has_expression = false;
  for (std::size_t index = 0; index < wanted.size(); ++index) {
    const bool column = Is_column_name(wanted[index]);
    has_expression = has_expression || !column;
    // A column where an expression is wanted, or another column.
    if (present.parts[index] != (column ? wanted[index] : "")) return false;
  }
  if (!has_expression) return true;
  // The statement's key list starts with the wanted parts, whole.
  std::string list = "(";
  for (std::size_t index = 0; index < wanted.size(); ++index) {
    if (index != 0) list += ',';
    list += wanted[index];
  }
  for (std::size_t at = present.compact_statement.find(list); at != std::string::npos;
       at = present.compact_statement.find(list, at + 1)) {
    const std::size_t after = at + list.size();
    if (after < present.compact_statement.size() &&
        (present.compact_statement[after] == ',' || present.compact_statement[after] == ')')) {
      return true;
    }
  }
  return false;
}
