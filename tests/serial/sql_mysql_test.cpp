// The MySQL back end's own behaviour against the test server: one connection
// per data source and run, failures that surface at the first prepare and
// stay, TCP for "localhost", and one read snapshot for the whole run.
// (The test user's password holds ":", "@", "/" and ")", so every MySQL case
// also proves that they survive the connection string.)
#include "sql/sql.h"

#include <gtest/gtest.h>
#include <mysql.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "json/request_decoder.h"
#include "route/request.h"
#include "support/closed_port.h"
#include "support/wiki_db.h"

namespace {

class Sql_mysql : public testing::Test {
 protected:
  void SetUp() override {
    const std::string test = testing::UnitTest::GetInstance()->current_test_info()->name();
    wiki_ = Make_test_wiki("mysql", "sql_mysql_" + test);
    if (!wiki_) return;
    server_ = *Find_mysql_test_server();
    database_ = Decode_request_map(wiki_->db_set_json()).get("name");
    wiki_->insert("other", {{"name", "language"}, {"data", "en-US"}});
  }

  sql::Data_source Source(const std::string& host = "127.0.0.1") const {
    return sql::Data_source::Mysql({server_.user, server_.password, host, server_.port, database_});
  }

  // How many connections the server accepted during `run`, as the fewest of
  // up to three tries, each a fresh run: other test processes may connect
  // to the same server meanwhile, but cannot make a count smaller.
  static long long New_connections(const std::function<void(Request&)>& run) {
    long long fewest = -1;
    for (int attempt = 0; attempt < 3 && fewest != 1; ++attempt) {
      Request request;
      const long long before = Mysql_connections_count();
      run(request);
      const long long rise = Mysql_connections_count() - before;
      fewest = fewest < 0 ? rise : std::min(fewest, rise);
    }
    return fewest;
  }

  static std::vector<std::string> Language(Request& request, const sql::Data_source& source) {
    sql::Handle handle = sql::Handle::Open(request.connections(), source);
    std::optional<sql::Statement> statement =
        handle.prepare("select data from other where name = 'language'");
    if (!statement) return {"no statement"};
    const sql::Single_row row = statement->query_row(1);
    return row.status == sql::Row_status::row ? row.columns : std::vector<std::string>{"no row"};
  }

  std::unique_ptr<Wiki_db> wiki_;
  Mysql_test_server server_;
  std::string database_;
};

TEST_F(Sql_mysql, ManyHandlesInOneRunShareOneConnection) {
  const sql::Data_source source = Source();
  const long long connections = New_connections([&](Request& request) {
    for (int lookup = 0; lookup < 40; ++lookup) {
      sql::Handle handle = sql::Handle::Open(request.connections(), source);
      std::optional<sql::Statement> single =
          handle.prepare("select data from other where name = ?");
      ASSERT_TRUE(single);
      single->bind_text(1, lookup % 2 == 0 ? "language" : "nothing");
      EXPECT_NE(single->query_row(1).status, sql::Row_status::failed);
      std::optional<sql::Statement> list = handle.prepare("select name from other");
      ASSERT_TRUE(list);
      std::optional<sql::Cursor> cursor = list->query(1);
      ASSERT_TRUE(cursor);
      std::vector<std::string> columns;
      EXPECT_EQ(cursor->next(columns), sql::Cursor_step::row);
    }
  });
  EXPECT_EQ(connections, 1);
}

TEST_F(Sql_mysql, AConnectionThatFailedIsNotTriedAgainInTheRun) {
  const sql::Data_source wrong_password = sql::Data_source::Mysql(
      {server_.user, server_.password + "x", "127.0.0.1", server_.port, database_});
  const sql::Data_source missing_database = sql::Data_source::Mysql(
      {server_.user, server_.password, "127.0.0.1", server_.port, database_ + "_missing"});
  for (const sql::Data_source* source : {&wrong_password, &missing_database}) {
    const long long attempts = New_connections([&](Request& request) {
      for (int lookup = 0; lookup < 5; ++lookup) {
        EXPECT_FALSE(
            sql::Handle::Open(request.connections(), *source).prepare("select data from other"));
      }
    });
    EXPECT_EQ(attempts, 1);
  }
}

TEST_F(Sql_mysql, AClosedPortFailsAtOnce) {
  const sql::Data_source source = sql::Data_source::Mysql(
      {server_.user, server_.password, "127.0.0.1", Closed_port(), database_});
  Request run;
  for (int lookup = 0; lookup < 3; ++lookup) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(sql::Handle::Open(run.connections(), source).prepare("select data from other"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

TEST_F(Sql_mysql, LocalhostIsReachedOverTcp) {
  // The server's socket file is not where the client would look for one.
  Request run;
  EXPECT_EQ(Language(run, Source("localhost")), std::vector<std::string>{"en-US"});
}

TEST_F(Sql_mysql, ARunReadsOneSnapshot) {
  const sql::Data_source source = Source();
  std::optional<Request> run(std::in_place);
  EXPECT_EQ(Language(*run, source), std::vector<std::string>{"en-US"});

  // The wiki server changes the setting while the run goes on.
  MYSQL* writer = mysql_init(nullptr);
  const unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(writer, MYSQL_OPT_PROTOCOL, &protocol);
  ASSERT_NE(mysql_real_connect(writer, "127.0.0.1", server_.user.c_str(), server_.password.c_str(),
                               database_.c_str(), server_.port, nullptr, 0),
            nullptr);
  const std::string update = "update other set data = 'ko-KR' where name = 'language'";
  EXPECT_EQ(mysql_real_query(writer, update.data(), update.size()), 0) << mysql_error(writer);
  mysql_close(writer);

  EXPECT_EQ(Language(*run, source), std::vector<std::string>{"en-US"});
  {
    // A cursor is never remembered: this is the snapshot's answer.
    sql::Handle handle = sql::Handle::Open(run->connections(), source);
    std::optional<sql::Statement> list = handle.prepare("select data from other");
    ASSERT_TRUE(list);
    std::optional<sql::Cursor> cursor = list->query(1);
    ASSERT_TRUE(cursor);
    std::vector<std::string> columns;
    ASSERT_EQ(cursor->next(columns), sql::Cursor_step::row);
    EXPECT_EQ(columns, std::vector<std::string>{"en-US"});
  }

  run.emplace();  // the next run
  EXPECT_EQ(Language(*run, source), std::vector<std::string>{"ko-KR"});
}

}  // namespace
