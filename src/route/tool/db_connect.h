// The wiki's database, as the settings map `db_set` names it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/text_map.h"
#include "sql/sql.h"

// A route's or lookup's database: the SQL layer's handle, and whether the
// settings ask for query texts in MySQL's dialect. Every query text of the
// program is written for SQLite; prepare() adapts it as DB_change would.
class Db_handle {
 public:
  Db_handle(sql::Handle handle, bool mysql_dialect)
      : handle_(std::move(handle)), mysql_dialect_(mysql_dialect) {}

  // No statement when the database cannot be opened or reached, or the text
  // does not prepare (a missing table or column, for instance).
  [[nodiscard]] std::optional<sql::Statement> prepare(std::string_view query_text);

 private:
  sql::Handle handle_;
  bool mysql_dialect_;
};

// A handle on the SQLite file "name" + ".db" when "type" is exactly "sqlite",
// else on the MySQL server the "mysql_*" settings name. Writes the error and a
// newline to standard output and gives none when the settings cannot be used.
std::optional<Db_handle> DB_connect(const Text_map& db_set);

// Reads one setting: runs a one-column query, with `parameter` bound as text
// when given. The value of the first row, `fallback` when there is no row,
// none when the query fails (a NULL included). The statement is closed
// before this returns.
std::optional<std::string> Read_setting(Db_handle& db, std::string_view query_text,
                                        std::string_view fallback,
                                        std::optional<std::string_view> parameter = std::nullopt);

// Whether the run's reply must not be written: a back end lost its
// connection or file during the run (sql::Transport_failed), so what was
// read is only part of the answer, a list cut short or contributors blanked.
// Logs it when so.
bool Reply_lost();

// Writes a route's reply on standard output, unless Reply_lost().
void Write_reply(std::string_view reply);

// The query text to prepare: `data` with its two SQLite-only pieces,
// "random()" and "collate nocase", rewritten when "type" is exactly "mysql".
std::string DB_change(const Text_map& db_set, std::string_view data);
