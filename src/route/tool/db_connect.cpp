#include "route/tool/db_connect.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/diagnostics.h"
#include "platform/output.h"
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

// The settings that decide the data source: "name", then for MySQL the user,
// password, host and port (left empty for SQLite).
using Source_settings = std::array<std::string_view, 5>;

Source_settings Settings_of(const Text_map& db_set, bool sqlite) {
  if (sqlite) return {db_set.get("name")};
  return {db_set.get("name"), db_set.get("mysql_user"), db_set.get("mysql_pw"),
          db_set.get("mysql_host"), db_set.get("mysql_port")};
}

// What a set of settings gave: a data source, or the error that rejected it.
struct Resolved_settings {
  bool sqlite = false;
  std::array<std::string, 5> settings;
  std::optional<sql::Data_source> source;
  std::string error;  // when there is no source
};

Resolved_settings Resolve(bool sqlite, const Source_settings& settings) {
  Resolved_settings resolved;
  resolved.sqlite = sqlite;
  std::copy(settings.begin(), settings.end(), resolved.settings.begin());
  const auto& [name, user, password, host, port] = resolved.settings;
  if (sqlite) {
    resolved.source = sql::Data_source::Sqlite(name + ".db");
    return resolved;
  }
  const std::string dsn = user + ":" + password + "@tcp(" + host + ":" + port + ")/" + name;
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
const Resolved_settings& Resolved_for(const Text_map& db_set) {
  static std::optional<Resolved_settings> last;
  const bool sqlite = db_set.get("type") == "sqlite";
  const Source_settings settings = Settings_of(db_set, sqlite);
  if (!last || last->sqlite != sqlite ||
      !std::equal(settings.begin(), settings.end(), last->settings.begin())) {
    last = Resolve(sqlite, settings);
  }
  return *last;
}

}  // namespace

std::optional<sql::Handle> DB_connect(const Text_map& db_set) {
  const Resolved_settings& resolved = Resolved_for(db_set);
  if (!resolved.source) {
    diagnostics::Report({"mysql", "", "settings", 0, resolved.error});
    Write_stdout(resolved.error + "\n");
    return std::nullopt;
  }
  return sql::Handle::Open(*resolved.source);
}

std::optional<std::string> Read_setting(sql::Handle& handle, const Text_map& db_set,
                                        std::string_view query_text, std::string_view fallback,
                                        std::optional<std::string_view> parameter) {
  std::optional<sql::Statement> statement = handle.prepare(DB_change(db_set, query_text));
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

std::string DB_change(const Text_map& db_set, std::string_view data) {
  if (db_set.get("type") != "mysql") return std::string(data);
  const std::string rand_text = Replace_all(data, "random()", "rand()");
  return Replace_all(rand_text, "collate nocase", "collate utf8mb4_general_ci");
}
