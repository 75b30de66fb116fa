// Test wikis on real databases. The fixture talks to SQLite and to the MariaDB
// client directly, as the wiki server would, and never through the SQL layer
// under test.
#include "support/wiki_db.h"

#include <gtest/gtest.h>
#include <mysql.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "json/request_decoder.h"
#include "sql/sql.h"
#include "support/db_set_forms.h"
#include "support/reply_text.h"
#include "support/scratch_dir.h"

namespace {

// Reads the schema from the source tree whose path is compiled in as WIKI_SOURCE_DIR, and returns
// it as one string of many statements. Both exec() methods accept that.
std::string Schema_sql() {
  std::ifstream file(WIKI_SOURCE_DIR "/db/schema.sql", std::ios::binary);
  if (!file) throw std::runtime_error("cannot read db/schema.sql");
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// "insert into table (a, b) values (?, ?)" for the row's columns.
std::string Insert_sql(const std::string& table, const Wiki_row& row) {
  std::string columns;
  std::string marks;
  for (const auto& [column, value] : row) {
    // Columns and marks grow in step, so the n-th "?" belongs to the n-th pair of the row; both
    // insert() methods bind in that order. Table and column names go in unquoted and must be plain
    // identifiers.
    if (!columns.empty()) {
      columns += ", ";
      marks += ", ";
    }
    columns += column;
    marks += '?';
  }
  return "insert into " + table + " (" + columns + ") values (" + marks + ")";
}

// Holds one SQLite connection for its whole life. Destroying it closes the connection but leaves
// the file, so the directory's owner has to remove that.
class Sqlite_wiki final : public Wiki_db {
 public:
  Sqlite_wiki(const std::string& name, bool with_tables) : name_(name) {
    const std::string path = name + ".db";
    std::filesystem::remove(path);
    // The rollback journal belongs to the old database file and has to go with it. Removing a file
    // that does not exist is no error.
    std::filesystem::remove(path + "-journal");
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      // SQLite hands out a handle even when opening fails. The message belongs to that handle, so
      // it is copied before the close, and the close is done here because a throwing constructor
      // runs no destructor.
      const std::string error = sqlite3_errmsg(db_);
      sqlite3_close(db_);
      throw std::runtime_error("cannot create " + path + ": " + error);
    }
    // A statement that meets another connection's lock retries for up to 5000 ms before it fails
    // as busy.
    sqlite3_busy_timeout(db_, 5000);
    if (with_tables) exec(Schema_sql());
  }
  ~Sqlite_wiki() override { sqlite3_close(db_); }

  void exec(const std::string& sql) override {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      // The message is allocated by SQLite: copy it first, then release it with sqlite3_free.
      const std::string message = error != nullptr ? error : "unknown error";
      sqlite3_free(error);
      throw std::runtime_error("sqlite: " + message + " in: " + sql);
    }
  }

  void insert(const std::string& table, const Wiki_row& row) override {
    const std::string sql = Insert_sql(table, row);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      throw std::runtime_error("sqlite: " + std::string(sqlite3_errmsg(db_)) + " in: " + sql);
    }
    // SQLite numbers parameters from 1, not 0. The position also advances past a missing value, so
    // later columns keep their own marks.
    int position = 1;
    for (const auto& [column, value] : row) {
      if (value) {
        // SQLITE_TRANSIENT makes SQLite take its own copy of the bytes, and the explicit size
        // keeps null bytes inside a value.
        sqlite3_bind_text(statement, position, value->data(), static_cast<int>(value->size()),
                          SQLITE_TRANSIENT);
      }
      ++position;  // unbound stays NULL
    }
    const int step = sqlite3_step(statement);
    // Finalized before the check, so the statement is released when the insert fails as well.
    sqlite3_finalize(statement);
    if (step != SQLITE_DONE) {
      throw std::runtime_error("sqlite: " + std::string(sqlite3_errmsg(db_)) + " in: " + sql);
    }
  }

  std::string db_set_json() const override {
    return R"({"type":"sqlite","name":)" + Json_string(name_) + "}";
  }
  std::string backend() const override { return "sqlite"; }

 private:
  std::string name_;
  sqlite3* db_ = nullptr;
};

// A client connection to the test server, closed when it goes.
struct Mysql_client {
  MYSQL* mysql = nullptr;

  explicit Mysql_client(const Mysql_test_server& server) {
    mysql = mysql_init(nullptr);
    if (mysql == nullptr) throw std::runtime_error("mysql_init failed");
    const unsigned protocol = MYSQL_PROTOCOL_TCP;
    const my_bool use_tls = 1;  // when offered: some test servers require it
    // Without this the client library would use a Unix socket for the host name "localhost" and
    // ignore the port.
    mysql_options(mysql, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_options(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    mysql_options(mysql, MYSQL_OPT_SSL_ENFORCE, &use_tls);
    // No database is selected yet, because the wanted one may not exist. CLIENT_MULTI_STATEMENTS
    // lets run() send a whole schema as one string.
    if (mysql_real_connect(mysql, server.host.c_str(), server.user.c_str(), server.password.c_str(),
                           nullptr, server.port, nullptr, CLIENT_MULTI_STATEMENTS) == nullptr) {
      const std::string error = mysql_error(mysql);
      mysql_close(mysql);
      throw std::runtime_error("cannot reach the test MariaDB server: " + error);
    }
  }
  Mysql_client(const Mysql_client&) = delete;
  Mysql_client& operator=(const Mysql_client&) = delete;
  ~Mysql_client() { mysql_close(mysql); }

  // Runs one or more statements, dropping any results.
  void run(const std::string& sql) {
    // This reports only a failure of the first statement. Errors of later ones come from
    // mysql_next_result: 0 means another result follows, -1 that none is left, and a positive
    // number that a statement failed.
    if (mysql_real_query(mysql, sql.data(), sql.size()) != 0) fail(sql);
    for (;;) {
      // Each result has to be taken off the connection before the next command, or the client
      // reports commands out of sync. Statements without rows give null here.
      if (MYSQL_RES* result = mysql_store_result(mysql)) mysql_free_result(result);
      const int more = mysql_next_result(mysql);
      if (more == -1) break;
      if (more > 0) fail(sql);
    }
  }

  // Reads the connection's latest error, so call it before anything else uses the connection.
  [[noreturn]] void fail(const std::string& sql) const {
    throw std::runtime_error("mysql: " + std::string(mysql_error(mysql)) + " in: " + sql);
  }
};

std::string Quoted_identifier(const std::string& name) {
  std::string quoted = "`";
  for (const char c : name) {
    // A backtick inside the name is doubled: a`b becomes `a``b`.
    if (c == '`') quoted += '`';
    quoted += c;
  }
  return quoted + "`";
}

// Creates its database in the constructor and keeps one connection to it. The destructor does not
// drop the database; it stays on the server until a wiki of the same name replaces it.
class Mysql_wiki final : public Wiki_db {
 public:
  Mysql_wiki(const Mysql_test_server& server, const std::string& database, bool with_tables)
      : server_(server), database_(database), client_(server) {
    // Never wait a year on a lock that a forgotten connection holds.
    client_.run("set session lock_wait_timeout = 10");
    client_.run("drop database if exists " + Quoted_identifier(database));
    client_.run("create database " + Quoted_identifier(database) +
                " character set utf8mb4 collate utf8mb4_general_ci");
    // Makes the new database the connection's default, so that the schema and later statements can
    // name tables without a prefix.
    if (mysql_select_db(client_.mysql, database.c_str()) != 0) client_.fail("use database");
    if (with_tables) exec(Schema_sql());
  }

  void exec(const std::string& sql) override { client_.run(sql); }

  void insert(const std::string& table, const Wiki_row& row) override {
    const std::string sql = Insert_sql(table, row);
    MYSQL_STMT* statement = mysql_stmt_init(client_.mysql);
    if (statement == nullptr) client_.fail(sql);
    // Both vectors get their full size at once: the binds hold pointers into `lengths`, which must
    // not move before the statement has run. The elements start zeroed, as MYSQL_BIND requires for
    // unused fields.
    std::vector<MYSQL_BIND> binds(row.size());
    std::vector<unsigned long> lengths(row.size());
    for (std::size_t index = 0; index < row.size(); ++index) {
      const std::optional<std::string>& value = row[index].second;
      if (!value) {
        binds[index].buffer_type = MYSQL_TYPE_NULL;
        continue;
      }
      lengths[index] = value->size();
      binds[index].buffer_type = MYSQL_TYPE_STRING;
      // The bind structure has no const form; for a parameter the library only reads the buffer.
      binds[index].buffer = const_cast<char*>(value->data());
      binds[index].buffer_length = lengths[index];
      binds[index].length = &lengths[index];
    }
    // The steps stop at the first failure. An empty row has nothing to bind, and MariaDB accepts
    // its "() values ()". The error text is copied before the statement that owns it is closed.
    const bool done = mysql_stmt_prepare(statement, sql.data(), sql.size()) == 0 &&
                      (binds.empty() || mysql_stmt_bind_param(statement, binds.data()) == 0) &&
                      mysql_stmt_execute(statement) == 0;
    const std::string error = mysql_stmt_error(statement);
    mysql_stmt_close(statement);
    if (!done) throw std::runtime_error("mysql: " + error + " in: " + sql);
  }

  std::string db_set_json() const override {
    return R"({"type":"mysql","name":)" + Json_string(database_) + R"(,"mysql_user":)" +
           Json_string(server_.user) + R"(,"mysql_pw":)" + Json_string(server_.password) +
           R"(,"mysql_host":)" + Json_string(server_.host) + R"(,"mysql_port":)" +
           Json_string(std::to_string(server_.port)) + "}";
  }
  std::string backend() const override { return "mysql"; }

 private:
  Mysql_test_server server_;
  std::string database_;
  Mysql_client client_;
};

// Letters, digits and "_" only; test names hold "/" and other signs.
std::string Sanitized(const std::string& name, bool lower_case) {
  std::string clean;
  for (const char c : name) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || (c >= 'A' && c <= 'Z');
    char kept = keep ? c : '_';
    // With lower_case, "Pages/Big" becomes "pages_big". The work is done byte by byte, so a UTF-8
    // letter of two bytes turns into two underscores.
    if (lower_case && kept >= 'A' && kept <= 'Z') kept = static_cast<char>(kept - 'A' + 'a');
    clean += kept;
  }
  return clean;
}

// This process's directory for SQLite wikis, removed at exit.
const std::string& Process_temp_dir() {
  // Made at the first call, so a process that opens no SQLite wiki creates no directory.
  static const Scratch_dir dir;
  return dir.path();
}

bool Mysql_required() {
  const char* required = std::getenv("WIKI_TEST_REQUIRE_MYSQL");
  return required != nullptr && std::string(required) == "1";
}

}  // namespace

std::unique_ptr<Wiki_db> Wiki_db::Sqlite(const std::string& name, bool with_tables) {
  return std::make_unique<Sqlite_wiki>(name, with_tables);
}

std::unique_ptr<Wiki_db> Wiki_db::Mysql(const std::string& database, bool with_tables) {
  // Throws without a server instead of skipping the test; Make_test_wiki therefore looks for the
  // server before it calls this.
  const std::optional<Mysql_test_server> server = Find_mysql_test_server();
  if (!server) throw std::runtime_error("no test MariaDB server: WIKI_TEST_MYSQL_PORT is not set");
  return std::make_unique<Mysql_wiki>(*server, database, with_tables);
}

std::unique_ptr<Wiki_db> Wiki_db::Mysql(const std::string& database,
                                        const Mysql_test_server& server, bool with_tables) {
  return std::make_unique<Mysql_wiki>(server, database, with_tables);
}

void Wiki_db::set_other(const std::string& name, const std::optional<std::string>& data) {
  // A plain insert: it does not replace or remove an earlier row of the same name.
  insert("other", {{"name", name}, {"data", data}});
}

void Wiki_db::set_user(const std::string& id, const std::string& name,
                       const std::optional<std::string>& data) {
  insert("user_set", {{"id", id}, {"name", name}, {"data", data}});
}

void Add_test_users(Wiki_db& wiki) {
  wiki.set_user("Ann", "user_name", "Annie <A&B> \"q\"");
  wiki.set_user("Ann", "sub_user_name", "Someone");
  wiki.set_user("Ann", "level", "3");
  wiki.set_user("Ann", "user_title", "<i>T&</i> ");
  wiki.set_user("Boss", "acl", "owner");
  wiki.set_user("Boss", "level", "+7");
  wiki.set_user("Dee", "acl", "admin");
  wiki.set_user("Dee", "user_title", "[T] ");
  wiki.set_user("j.doe", "user_name", "J Doe");
  wiki.set_user("j.doe", "sub_user_name", "Hidden");
  wiki.set_user("j.doe", "acl", "owner");
}

std::optional<Mysql_test_server> Find_mysql_test_server() {
  const char* port = std::getenv("WIKI_TEST_MYSQL_PORT");
  if (port == nullptr || *port == '\0') return std::nullopt;
  Mysql_test_server server;
  char* end = nullptr;
  const unsigned long number = std::strtoul(port, &end, 10);
  // Anything but a whole number from 1 to 65535 counts as no server: "3306x" stops at the x, "0"
  // and "70000" are out of range, and "-1" wraps round to a huge number.
  if (*end != '\0' || number == 0 || number > 65535) return std::nullopt;
  server.port = static_cast<unsigned>(number);
  const char* user = std::getenv("WIKI_TEST_MYSQL_USER");
  server.user = user != nullptr ? user : "wiki_test";
  const char* password = std::getenv("WIKI_TEST_MYSQL_PASSWORD");
  server.password = password != nullptr ? password : "";
  return server;
}

Sqlite_pages Sqlite_table_pages(const std::string& file, const std::string& table) {
  sqlite3* db = nullptr;
  Sqlite_pages pages;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    // dbstat gives one row per page, and an index is listed under its own name, so only the
    // table's own pages match. It exists only in SQLite builds that enable it; elsewhere the
    // prepare fails and the function ends in the "no pages" error below.
    const char* sql = "select pageno, pgsize from dbstat where name = ?";
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(statement, 1, table.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(statement) == SQLITE_ROW) {
        pages.numbers.push_back(sqlite3_column_int64(statement, 0));
        pages.page_size = sqlite3_column_int64(statement, 1);
      }
    }
    // Finalize and close both accept null, so the failed paths come through here too.
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  if (pages.numbers.empty()) throw std::runtime_error("no pages of " + table + " in " + file);
  return pages;
}

long long Mysql_connections_count() {
  const std::optional<Mysql_test_server> server = Find_mysql_test_server();
  if (!server) throw std::runtime_error("no test MariaDB server: WIKI_TEST_MYSQL_PORT is not set");
  // One connection for every reading, opened before the first one is taken,
  // so that the readings do not count themselves. It is left open at exit:
  // closing it after the SQL layer has ended the client library is unsafe.
  static Mysql_client* const counter = new Mysql_client(*server);
  const std::string sql = "show global status like 'Connections'";
  if (mysql_real_query(counter->mysql, sql.data(), sql.size()) != 0) counter->fail(sql);
  MYSQL_RES* result = mysql_store_result(counter->mysql);
  if (result == nullptr) counter->fail(sql);
  MYSQL_ROW row = mysql_fetch_row(result);
  // The row is the variable's name followed by its value as text, hence row[1]. A missing row
  // becomes -1 and fails below.
  const long long count = row != nullptr && row[1] != nullptr ? std::atoll(row[1]) : -1;
  mysql_free_result(result);
  if (count < 0) counter->fail(sql);
  return count;
}

void Make_pages_slow(Wiki_db& wiki, int seconds) {
  wiki.exec("create table slow_pages (title longtext, data longtext)");
  wiki.exec("insert into slow_pages values ('Slow', 'text')");
  // Tables and views share one set of names, so the table has to go before a view can be called
  // `data`.
  wiki.exec("drop table data");
  // sleep() returns 0 after its full wait, so the condition keeps the row and only costs time:
  // with `seconds` 2, reading the single page takes about 2 s.
  wiki.exec("create view data as select title, data from slow_pages where sleep(" +
            std::to_string(seconds) + ") = 0");
}

std::vector<std::string> Mysql_statements_running(const std::string& database) {
  const std::optional<Mysql_test_server> server = Find_mysql_test_server();
  if (!server) throw std::runtime_error("no test MariaDB server: WIKI_TEST_MYSQL_PORT is not set");
  Mysql_client client(*server);
  // The name is the test's own: letters, digits and "_".
  const std::string sql =
      "select coalesce(info, command) from information_schema.processlist where db = '" +
      Sanitized(database, false) + "' and id <> connection_id() and command <> 'Sleep'";
  if (mysql_real_query(client.mysql, sql.data(), sql.size()) != 0) client.fail(sql);
  MYSQL_RES* result = mysql_store_result(client.mysql);
  if (result == nullptr) client.fail(sql);
  std::vector<std::string> running;
  while (MYSQL_ROW row = mysql_fetch_row(result)) running.emplace_back(row[0] ? row[0] : "");
  mysql_free_result(result);
  return running;
}

std::string Current_test_name() {
  // GoogleTest gives null here when no test is running, so call this only from a test or its
  // fixture.
  const std::string test = testing::UnitTest::GetInstance()->current_test_info()->name();
  // "Reads/sqlite" gives "Reads". A name without a slash stays whole, since find then returns
  // npos.
  return test.substr(0, test.find('/'));
}

std::unique_ptr<Wiki_db> Make_test_wiki(const std::string& backend, const std::string& name) {
  if (backend == "sqlite") {
    return Wiki_db::Sqlite(Process_temp_dir() + "/" + Sanitized(name, false));
  }
  if (backend != "mysql") throw std::invalid_argument("unknown back end: " + backend);
  if (!Find_mysql_test_server()) {
    if (Mysql_required()) {
      // FAIL and GTEST_SKIP return from the enclosing function without a value, which this one
      // cannot do. The lambda gives them a void function to leave; the null below then tells the
      // caller to stop.
      [] {
        FAIL() << "WIKI_TEST_REQUIRE_MYSQL=1 but no test MariaDB server (WIKI_TEST_MYSQL_PORT)";
      }();
    } else {
      [] { GTEST_SKIP() << "no test MariaDB server; start tests/mariadb/server.sh"; }();
    }
    return nullptr;
  }
  // Tests of several processes may share the server: the process id keeps
  // their databases apart. MariaDB allows 64 characters.
  std::string database = "w";
  database += std::to_string(::getpid());
  database += '_';
  database += Sanitized(name, true);
  // The cut falls on the end of the test name: after "w12345_" 57 characters are left, and names
  // in one process must differ within them to get separate databases.
  return Wiki_db::Mysql(database.substr(0, 64));
}

Db_handle Open(Request& request, const Wiki_db& wiki) {
  // The settings pass through the same JSON form and decoder as a request's, so the handle comes
  // from DB_connect and not from the fixture's own connection.
  std::optional<Db_handle> db = DB_connect(request, Decode_request_map(wiki.db_set_json()));
  if (!db) throw std::runtime_error("DB_connect gave no handle");
  return std::move(*db);
}
