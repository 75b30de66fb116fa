// The wiki's database, as the settings map `db_set` names it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/text_map.h"
#include "sql/batch_query.h"
#include "sql/sql.h"

// A route's or lookup's database: the SQL layer's handle, and whether the
// settings ask for query texts in MySQL's dialect. Every query text of the
// program is written for SQLite; prepare() adapts it as DB_change would.
class Db_handle {
 public:
  Db_handle(sql::Handle handle, bool mysql_engine, bool mysql_dialect)
      : handle_(std::move(handle)), mysql_engine_(mysql_engine), mysql_dialect_(mysql_dialect) {}

  // No statement when the database cannot be opened or reached, or, on
  // SQLite, the text does not prepare (a missing table or column, for
  // instance). A MySQL server gets the text with the statement's first run,
  // in the same request; a text that does not prepare fails its runs.
  [[nodiscard]] std::optional<sql::Statement> prepare(std::string_view query_text);

  // Single-row queries the caller is about to run, each read with
  // `column_count` columns, asked at once; the texts are adapted as
  // prepare() adapts them. See sql::Handle::ask_ahead.
  std::vector<std::optional<sql::Single_row>> ask_ahead(std::span<const sql::Batch_branch> queries,
                                                        int column_count);

  // See sql::Handle::recall and remember; the dialect is part of the key.
  std::optional<std::vector<std::string>> recall(std::string_view key) const;
  void remember(std::string_view key, std::vector<std::string> answer);

  // The value to bind to "like ?" so that the database reads it as SQLite
  // does, where no character escapes "%" or "_": MySQL reads a backslash as
  // the escape character, so there each one is doubled to stand for itself.
  std::string like_pattern(std::string_view pattern) const;

 private:
  sql::Handle handle_;
  bool mysql_engine_;
  bool mysql_dialect_;
};

// A handle on the SQLite file "name" + ".db" when "type" is exactly "sqlite",
// else on the MySQL server the "mysql_*" settings name. Writes the error and a
// newline to standard output and gives none when the settings cannot be used.
std::optional<Db_handle> DB_connect(const Text_map& db_set);
// The handle DB_connect would give, with nothing written or logged: none when
// DB_connect would report an error. For work done ahead of the lookups, which
// report for themselves.
std::optional<Db_handle> DB_connect_quietly(const Text_map& db_set);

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
