#include "route/tool/db_connect.h"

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

}  // namespace

std::optional<sql::Handle> DB_connect(const Text_map& db_set) {
  if (db_set.get("type") == "sqlite") {
    return sql::Handle::Open(sql::Data_source::Sqlite(db_set.get("name") + ".db"));
  }
  const std::string dsn = db_set.get("mysql_user") + ":" + db_set.get("mysql_pw") + "@tcp(" +
                          db_set.get("mysql_host") + ":" + db_set.get("mysql_port") + ")/" +
                          db_set.get("name");
  sql::Parsed_dsn parsed = sql::Parse_mysql_dsn(dsn);
  if (!parsed.address) {
    Write_stdout(parsed.error + "\n");
    return std::nullopt;
  }
  return sql::Handle::Open(sql::Data_source::Mysql(std::move(*parsed.address)));
}

std::string DB_change(const Text_map& db_set, std::string_view data) {
  if (db_set.get("type") != "mysql") return std::string(data);
  const std::string rand_text = Replace_all(data, "random()", "rand()");
  return Replace_all(rand_text, "collate nocase", "collate utf8mb4_general_ci");
}
