// The wiki's database, as the settings map `db_set` names it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/text_map.h"
#include "route/request.h"
#include "sql/batch_query.h"
#include "sql/sql.h"

// What the settings' "type" makes of the wiki's database. It answers two
// questions, tested differently on purpose. Which engine: the program knows
// only two, so anything but exactly "sqlite" (none, "mysql", "mariadb", ...)
// is a server. Which dialect: the query texts, all written for SQLite, are
// rewritten (see DB_change) only when the wiki declares MySQL's, exactly
// "mysql"; a server reached under any other type is sent them as written.
enum class Db_type {
  sqlite,             // an SQLite file
  mysql,              // a server, sent texts in MySQL's dialect
  server_as_written,  // a server, sent the texts unchanged
};
Db_type Db_type_of(std::string_view type);

// A route's database: the SQL layer's handle and the type the settings gave
// it; prepare() adapts each query text to that type as DB_change would. The
// route table sets one up for a route and the route lends it to every lookup
// it makes; the error texts those lookups meet gather here, in order, and are
// written ahead of the reply.
class Db_handle {
 public:
  Db_handle(sql::Handle handle, Db_type type, Request& request)
      : handle_(std::move(handle)), type_(type), request_(&request) {}

  // The request the handle serves, for what a lookup keeps for its length.
  Request& request() const { return *request_; }
  // What the settings' "type" made of the database.
  Db_type type() const { return type_; }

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

  // The value to bind to "like ?" so that the database reads it as SQLite
  // does, where no character escapes "%" or "_": MySQL reads a backslash as
  // the escape character, so there each one is doubled to stand for itself.
  std::string like_pattern(std::string_view pattern) const;

  // Error texts that lookups meet stand on standard output before the reply,
  // so they are kept, in the order they were met, until the route is done.
  void add_error_text(std::string_view text) { error_texts_ += text; }
  const std::string& error_texts() const { return error_texts_; }
  std::string take_error_texts() { return std::move(error_texts_); }

 private:
  sql::Handle handle_;
  Db_type type_;
  Request* request_;
  std::string error_texts_;
};

// A handle, or the text that says why there is none.
struct Db_handle_or_error {
  std::optional<Db_handle> db;
  std::string error_text;  // with its newline; empty when there is a handle
};

// A handle, borrowing the request's connections, on the SQLite file "name" +
// ".db" when "type" is exactly "sqlite", else on the MySQL server the
// "mysql_*" settings name; none, with the error's text and a newline, when the
// settings cannot be used. Writes nothing: the caller puts the text where its
// output goes.
Db_handle_or_error DB_setup(Request& request, const Text_map& db_set);

// Reads one setting: runs a one-column query, with `parameter` bound as text
// when given. The value of the first row, `fallback` when there is no row,
// none when the query fails (a NULL included). The statement is closed
// before this returns.
std::optional<std::string> Read_setting(Db_handle& db, std::string_view query_text,
                                        std::string_view fallback,
                                        std::optional<std::string_view> parameter = std::nullopt);

// The query text to prepare: `data` with its two SQLite-only pieces,
// "random()" and "collate nocase", rewritten when "type" is exactly "mysql".
std::string DB_change(const Text_map& db_set, std::string_view data);
