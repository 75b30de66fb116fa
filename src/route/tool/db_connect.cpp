#include "route/tool/db_connect.h"

#include <utility>

#include "platform/diagnostics.h"
#include "platform/output.h"
#include "route/tool/settings_hints.h"
#include "sql/mysql_dsn.h"

namespace {

// Plain byte replacement from left to right; replaced text is not searched
// again.
std::string Replace_all(std::string_view text, std::string_view from, std::string_view to) {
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

std::string Mysql_dialect(std::string_view data) {
  const std::string rand_text = Replace_all(data, "random()", "rand()");
  return Replace_all(rand_text, "collate nocase", "collate utf8mb4_general_ci");
}

// "type" answers two questions, and they are tested differently on purpose.
// Which engine: the program knows only two, so anything but exactly "sqlite"
// (none, "mysql", "mariadb", ...) is a server. Which dialect: the texts are
// rewritten only when the wiki declares MySQL's, exactly "mysql"; a server
// reached under any other type is sent the texts as written.
bool Is_sqlite(std::string_view type) { return type == "sqlite"; }
bool Is_mysql_dialect(std::string_view type) { return type == "mysql"; }

// The settings that decide the data source. For SQLite only the name counts;
// the server's settings are left empty.
template <typename Text>
struct Source_settings {
  bool sqlite = false;
  Text name;
  Text user;
  Text password;
  Text host;
  Text port;

  template <typename Other_text>
  bool operator==(const Source_settings<Other_text>& other) const {
    return sqlite == other.sqlite && name == other.name && user == other.user &&
           password == other.password && host == other.host && port == other.port;
  }
};

Source_settings<std::string_view> Settings_of(const Text_map& db_set, bool sqlite) {
  Source_settings<std::string_view> settings;
  settings.sqlite = sqlite;
  settings.name = db_set.get("name");
  if (sqlite) return settings;
  settings.user = db_set.get("mysql_user");
  settings.password = db_set.get("mysql_pw");
  settings.host = db_set.get("mysql_host");
  settings.port = db_set.get("mysql_port");
  return settings;
}

// What a set of settings gave: a data source, or the error that rejected it.
struct Resolved_settings {
  Source_settings<std::string> settings;
  std::optional<sql::Data_source> source;
  std::string error;  // when there is no source
};

Resolved_settings Resolve(const Source_settings<std::string_view>& settings) {
  Resolved_settings resolved;
  Source_settings<std::string>& owned = resolved.settings;
  owned.sqlite = settings.sqlite;
  owned.name = settings.name;
  owned.user = settings.user;
  owned.password = settings.password;
  owned.host = settings.host;
  owned.port = settings.port;
  if (owned.sqlite) {
    resolved.source = sql::Data_source::Sqlite(owned.name + ".db");
    return resolved;
  }
  const std::string dsn = owned.user + ":" + owned.password + "@tcp(" + owned.host + ":" +
                          owned.port + ")/" + owned.name;
  sql::Parsed_dsn parsed = sql::Parse_mysql_dsn(dsn);
  if (parsed.address) {
    resolved.source = sql::Data_source::Mysql(std::move(*parsed.address));
  } else {
    resolved.error = std::move(parsed.error);
  }
  return resolved;
}

// Every lookup of a reply calls DB_connect with the same settings, thousands
// of times in a big one: the file name or connection string is composed and
// parsed again only when the settings differ from the previous call's.
const Resolved_settings& Resolved_for(const Source_settings<std::string_view>& settings) {
  static std::optional<Resolved_settings> last;
  if (!last || settings != last->settings) last = Resolve(settings);
  return *last;
}

// The same lookup answers differently once its text is rewritten for MySQL.
// Appended, not concatenated from temporaries, which GCC 12 wrongly warns
// about (-Wrestrict).
std::string Dialect_key(bool mysql_dialect, std::string_view key) {
  std::string marked;
  marked.reserve(key.size() + 1);
  marked += mysql_dialect ? 'm' : 's';
  marked += key;
  return marked;
}

Db_handle Handle_on(const sql::Data_source& source, std::string_view type) {
  return Db_handle(sql::Handle::Open(source), !Is_sqlite(type), Is_mysql_dialect(type));
}

}  // namespace

std::optional<sql::Statement> Db_handle::prepare(std::string_view query_text) {
  if (!mysql_dialect_) return handle_.prepare(query_text);
  return handle_.prepare(Mysql_dialect(query_text));
}

std::vector<std::optional<sql::Single_row>> Db_handle::ask_ahead(
    std::span<const sql::Batch_branch> queries, int column_count) {
  if (!mysql_dialect_) return handle_.ask_ahead(queries, column_count);
  std::vector<std::string> texts;
  texts.reserve(queries.size());
  std::vector<sql::Batch_branch> adapted(queries.begin(), queries.end());
  for (sql::Batch_branch& query : adapted)
    query.text = texts.emplace_back(Mysql_dialect(query.text));
  return handle_.ask_ahead(adapted, column_count);
}

std::optional<std::vector<std::string>> Db_handle::recall(std::string_view key) const {
  return handle_.recall(Dialect_key(mysql_dialect_, key));
}

void Db_handle::remember(std::string_view key, std::vector<std::string> answer) {
  handle_.remember(Dialect_key(mysql_dialect_, key), std::move(answer));
}

std::string Db_handle::like_pattern(std::string_view pattern) const {
  if (!mysql_engine_) return std::string(pattern);
  return Replace_all(pattern, "\\", "\\\\");
}

std::optional<Db_handle> DB_connect(const Text_map& db_set) {
  Hint_at_settings(db_set);
  const std::string& type = db_set.get("type");
  const Resolved_settings& resolved = Resolved_for(Settings_of(db_set, Is_sqlite(type)));
  if (!resolved.source) {
    diagnostics::Report({"mysql", "", "settings", 0, resolved.error});
    Write_stdout(resolved.error + "\n");
    return std::nullopt;
  }
  return Handle_on(*resolved.source, type);
}

std::optional<Db_handle> DB_connect_quietly(const Text_map& db_set) {
  const std::string& type = db_set.get("type");
  const Resolved_settings& resolved = Resolved_for(Settings_of(db_set, Is_sqlite(type)));
  if (!resolved.source) return std::nullopt;
  return Handle_on(*resolved.source, type);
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
    case sql::Row_status::failed:
      break;
  }
  return std::nullopt;
}

bool Reply_lost() {
  if (!sql::Transport_failed()) return false;
  diagnostics::Report({"process", "", "reply", 0,
                       "withheld: the database connection or file failed during the request"});
  return true;
}

void Write_reply(std::string_view reply) {
  if (!Reply_lost()) Write_stdout(reply);
}

std::string DB_change(const Text_map& db_set, std::string_view data) {
  if (!Is_mysql_dialect(db_set.get("type"))) return std::string(data);
  return Mysql_dialect(data);
}
