/*
 * Turns the settings map into a database handle and fits SQLite-style query texts to the engine
 * behind it. DB_setup picks the type, resolves the data source and builds the Db_handle. From then
 * on prepare and ask_ahead rewrite texts only for Db_type::mysql, while like_pattern adapts values
 * for both server types. Read_setting goes through prepare, so its callers pass SQLite text
 * whatever the engine.
 */
#include "route/tool/db_connect.h"

#include <utility>

#include "platform/diagnostics.h"
#include "sql/mysql_dsn.h"

namespace {

// Plain byte replacement from left to right; replaced text is not searched
// again.
std::string Replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // `from` must not be empty: an empty one would be found again at `start` each time and the loop
  // would never advance.
  std::string replaced;
  replaced.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t found = text.find(from); found != std::string_view::npos;
       found = text.find(from, start)) {
    replaced.append(text.substr(start, found - start));
    replaced.append(to);
    start = found + from.size();
  }
  replaced.append(text.substr(start));
  return replaced;
}

// Matches bytes exactly, so a query must spell both pieces in lower case. "order by random() limit
// 1" becomes "order by rand() limit 1"; a second pass changes nothing more.
std::string Mysql_dialect(std::string_view data) {
  const std::string rand_text = Replace_all(data, "random()", "rand()");
  return Replace_all(rand_text, "collate nocase", "collate utf8mb4_general_ci");
}

// The data source the settings name, or the error that rejected them. For
// SQLite only the name counts.
struct Resolved_settings {
  std::optional<sql::Data_source> source;
  std::string error;  // when there is no source
};

Resolved_settings Resolve(const Text_map& db_set, Db_type type) {
  const std::string& name = db_set.get("name");
  if (type == Db_type::sqlite)
    return {.source = sql::Data_source::Sqlite(name + ".db"), .error = ""};
  // Gives, for instance, "u:p@tcp(db:3306)/wiki".
  const std::string dsn = db_set.get("mysql_user") + ":" + db_set.get("mysql_pw") + "@tcp(" +
                          db_set.get("mysql_host") + ":" + db_set.get("mysql_port") + ")/" + name;
  sql::Parsed_dsn parsed = sql::Parse_mysql_dsn(dsn);
  if (!parsed.address) return {.source = std::nullopt, .error = std::move(parsed.error)};
  return {.source = sql::Data_source::Mysql(std::move(*parsed.address)), .error = ""};
}

}  // namespace

Db_type Db_type_of(std::string_view type) {
  if (type == "sqlite") return Db_type::sqlite;
  if (type == "mysql") return Db_type::mysql;
  return Db_type::server_as_written;
}

std::optional<sql::Statement> Db_handle::prepare(std::string_view query_text) {
  if (type_ != Db_type::mysql) return handle_.prepare(query_text);
  return handle_.prepare(Mysql_dialect(query_text));
}

std::vector<std::optional<sql::Single_row>> Db_handle::ask_ahead(
    std::span<const sql::Batch_branch> queries, int column_count) {
  if (type_ != Db_type::mysql) return handle_.ask_ahead(queries, column_count);
  // `texts` owns the rewritten strings until the call below returns. The reserve keeps
  // emplace_back from reallocating, which would move earlier strings away from what `query.text`
  // may refer to.
  std::vector<std::string> texts;
  texts.reserve(queries.size());
  std::vector<sql::Batch_branch> adapted(queries.begin(), queries.end());
  for (sql::Batch_branch& query : adapted)
    query.text = texts.emplace_back(Mysql_dialect(query.text));
  return handle_.ask_ahead(adapted, column_count);
}

// The dialect is part of the key: handles on one connection may differ in it.
std::string Db_handle::memo_key(std::string_view key) const {
  // The key "k" is kept as "mk" or "sk". SQLite and server_as_written share 's' because both send
  // the text unchanged.
  std::string dialect_and_key(1, type_ == Db_type::mysql ? 'm' : 's');
  dialect_and_key.append(key);
  return dialect_and_key;
}

std::optional<std::vector<std::string>> Db_handle::recall(std::string_view key) const {
  return handle_.recall(memo_key(key));
}

void Db_handle::remember(std::string_view key, std::vector<std::string> answer) {
  handle_.remember(memo_key(key), std::move(answer));
}

std::string Db_handle::like_pattern(std::string_view pattern) const {
  // Tests for SQLite rather than for mysql, since a server sent its texts as written still reads
  // the backslash as an escape: there a\b is bound as a\\b.
  if (type_ == Db_type::sqlite) return std::string(pattern);
  return Replace_all(pattern, "\\", "\\\\");
}

Db_handle_or_error DB_setup(Request& request, const Text_map& db_set) {
  const Db_type type = Db_type_of(db_set.get("type"));
  const Resolved_settings resolved = Resolve(db_set, type);
  // Only a server type can end here; SQLite settings always resolve to a source.
  if (!resolved.source) {
    diagnostics::Report({"mysql", "", "settings", 0, resolved.error});
    return {.db = std::nullopt, .error_text = resolved.error + "\n"};
  }
  // A handle means only that the settings were usable; a database that cannot be reached shows up
  // later, as prepare giving no statement.
  return {
      .db = Db_handle(sql::Handle::Open(request.connections(), *resolved.source), type, request),
      .error_text = ""};
}

std::optional<std::string> Read_setting(Db_handle& db, std::string_view query_text,
                                        std::string_view fallback,
                                        std::optional<std::string_view> parameter) {
  std::optional<sql::Statement> statement = db.prepare(query_text);
  if (!statement) return std::nullopt;
  if (parameter) statement->bind_text(1, *parameter);
  sql::Single_row read = statement->query_row(1);
  switch (read.status) {
    case sql::Row_status::row:
      return std::move(read.columns.front());
    case sql::Row_status::no_row:
      return std::string(fallback);
    // A failed query must not pass for a missing row: callers get none instead of `fallback`, and
    // can give up.
    case sql::Row_status::failed:
      break;
  }
  return std::nullopt;
}

std::string DB_change(const Text_map& db_set, std::string_view data) {
  if (Db_type_of(db_set.get("type")) != Db_type::mysql) return std::string(data);
  return Mysql_dialect(data);
}
