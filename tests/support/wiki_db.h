// Test wikis: real databases with the wiki's tables, on SQLite files or on
// the MariaDB server that the test scripts start on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "route/tool/db_connect.h"

// One column of a row to insert; no value stores NULL.
using Wiki_row = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct Mysql_test_server;

class Wiki_db {
 public:
  virtual ~Wiki_db() = default;

  // A fresh SQLite wiki at `name` + ".db" (an existing file is replaced),
  // with the tables of db/schema.sql unless `with_tables` is false.
  static std::unique_ptr<Wiki_db> Sqlite(const std::string& name, bool with_tables = true);
  // A fresh database on the test MariaDB server (dropped and created anew),
  // utf8mb4, with the tables of db/schema.sql unless `with_tables` is false.
  static std::unique_ptr<Wiki_db> Mysql(const std::string& database, bool with_tables = true);
  // The same on `server`, made by and named in the settings for its account.
  static std::unique_ptr<Wiki_db> Mysql(const std::string& database,
                                        const Mysql_test_server& server, bool with_tables = true);

  // Runs SQL as the wiki server would (test data, schema changes).
  virtual void exec(const std::string& sql) = 0;
  // Inserts one row; values are bound as parameters.
  virtual void insert(const std::string& table, const Wiki_row& row) = 0;

  // The settings JSON for call_arg item 0 that names this database.
  virtual std::string db_set_json() const = 0;
  // "sqlite" or "mysql".
  virtual std::string backend() const = 0;

  // Shorthands for the settings tables.
  void set_other(const std::string& name, const std::optional<std::string>& data);
  void set_user(const std::string& id, const std::string& name,
                const std::optional<std::string>& data);
};

// The users most contributor tests render, on top of whatever a test adds:
//  Ann   a display name and title with markup, a masked name, level 3;
//  Boss  an administrator at level +7;
//  Dee   an administrator with a title;
//  Cy, "Page bot"  no settings at all;
//  j.doe rows that are never read: the name holds "." and counts as an address.
void Add_test_users(Wiki_db& wiki);

// The test MariaDB server, as the test scripts describe it in the environment
// (WIKI_TEST_MYSQL_PORT, and WIKI_TEST_MYSQL_USER / _PASSWORD).
struct Mysql_test_server {
  std::string host = "127.0.0.1";
  unsigned port = 0;
  std::string user;
  std::string password;
};
std::optional<Mysql_test_server> Find_mysql_test_server();

// The pages of an SQLite file that hold `table`, as the file numbers them
// from 1, and the file's page size.
struct Sqlite_pages {
  std::vector<long long> numbers;
  long long page_size = 0;
};
Sqlite_pages Sqlite_table_pages(const std::string& file, const std::string& table);

// The server's "Connections" status counter: how many connections it has
// accepted so far.
long long Mysql_connections_count();

// MariaDB only: the table `data` becomes a view of the same columns over a
// table of its own, holding one page, "Slow" with the text "text", whose
// reading takes `seconds` (the server's sleep()) per row: a statement that
// keeps the server busy that long.
void Make_pages_slow(Wiki_db& wiki, int seconds);

// What the test server runs just now for `database`, besides idle sessions:
// one text per statement (its "info", or its command when it has none).
std::vector<std::string> Mysql_statements_running(const std::string& database);

// For parameterised tests over both back ends: "sqlite" makes the file `name`
// (made safe as a file name) in a directory of this process, "mysql" the
// database "w" + process id + "_" + `name` in lower case with every other sign
// as "_". With no test server running it gives null after marking the test
// skipped, or failed when WIKI_TEST_REQUIRE_MYSQL=1: call it from SetUp (the
// body then does not run) or return when it gives null.
//
// Code under test sees what a fixture wrote from its next Request on: a
// request reads one snapshot. A fixture that writes while a test's request
// holds an SQLite snapshot waits for it (5 s) and then fails.
std::unique_ptr<Wiki_db> Make_test_wiki(const std::string& backend, const std::string& name);

// A handle on the wiki for `request`, as a route sets one up from its
// settings.
Db_handle Open(Request& request, const Wiki_db& wiki);

// The running test's name without the back end that parameterises it, to
// name the test's own wiki.
std::string Current_test_name();

inline std::string Backend_name(const testing::TestParamInfo<std::string>& info) {
  return info.param;
}

// Runs every test of `fixture` on both back ends, named after them.
#define INSTANTIATE_FOR_BOTH_BACKENDS(fixture) \
  INSTANTIATE_TEST_SUITE_P(Backends, fixture, testing::Values("sqlite", "mysql"), Backend_name)
