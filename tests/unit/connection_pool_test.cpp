// The connections a co-process keeps between requests, on a clock the test
// moves: which are lent again, which are closed as idle, dead or not worth
// keeping. The connections are stand-ins that record what was asked of them.
#include "sql/connection_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sql/connection.h"

namespace {

using Clock = sql::Connection_pool::Clock;
using std::chrono::seconds;

// What happened to a stand-in connection, kept by the test.
struct Connection_log {
  bool closed = false;
  int snapshots_renewed = 0;
  int links_checked = 0;
};

// The least a statement can be: no parameters, a run that succeeds and no rows. It lets a prepare
// give something other than null.
class Idle_statement final : public sql::Backend_statement {
 public:
  int parameter_count() const override { return 0; }
  bool run(std::span<const sql::Parameter>, int) override { return true; }
  sql::Cursor_step fetch(std::vector<std::string>&) override { return sql::Cursor_step::end; }
  void finish() override {}
};

class Stand_in_connection final : public sql::Connection {
 public:
  // `usable`: whether the server is still there when it is lent again;
  // `snapshot_ends`: whether the server answers the renewal of the snapshot.
  Stand_in_connection(Connection_log& log, bool usable, bool snapshot_ends)
      : log_(log), usable_(usable), snapshot_ends_(snapshot_ends) {}
  // Statements are dropped while the derived part of the connection still exists, before the base
  // destructor runs.
  ~Stand_in_connection() override {
    drop_statements();
    log_.closed = true;
  }

 protected:
  bool open() override { return true; }
  std::unique_ptr<sql::Backend_statement> prepare(std::string_view) override {
    return std::make_unique<Idle_statement>();
  }
  bool in_snapshot() const override { return true; }
  bool remote() const override { return true; }
  sql::Dialect dialect() const override { return sql::Dialect::mysql; }
  void close_backend() override {}
  bool renew_snapshot() override {
    ++log_.snapshots_renewed;
    return snapshot_ends_;
  }
  bool link_still_there() override {
    ++log_.links_checked;
    return usable_;
  }

 private:
  Connection_log& log_;
  bool usable_;
  bool snapshot_ends_;
};

const sql::Data_source kWiki = sql::Data_source::Sqlite("wiki.db");
const sql::Data_source kOther = sql::Data_source::Sqlite("other.db");

// The pool belongs to the fixture and outlives the logs, which are locals of each test. A test
// must therefore leave the pool empty, or a connection destroyed later would write to a log that
// is gone.
class Connection_pool_test : public testing::Test {
 protected:
  // A connection as a request leaves it: opened by its first prepare.
  std::unique_ptr<sql::Connection> Used(Connection_log& log, bool usable = true,
                                        bool snapshot_ends = true) {
    auto connection = std::make_unique<Stand_in_connection>(log, usable, snapshot_ends);
    // Without this prepare the connection would count as never opened, and give_back would close
    // it at once.
    EXPECT_NE(connection->prepared("select 1"), nullptr);
    return connection;
  }

  Clock::time_point now_ = Clock::time_point() + seconds(1000);
  // The pool reads the time through this fixture, so now_ is declared first: it is set before the
  // pool is built and outlives it.
  sql::Connection_pool pool_{[this] { return now_; }};
};

TEST_F(Connection_pool_test, AConnectionGivenBackIsLentAgainForTheSameSourceOnly) {
  Connection_log log;
  std::unique_ptr<sql::Connection> connection = Used(log);
  // The plain pointer is kept only to compare addresses after ownership has moved to the pool and
  // back.
  const sql::Connection* kept = connection.get();
  pool_.give_back(kWiki, std::move(connection));
  EXPECT_EQ(log.snapshots_renewed, 1);
  EXPECT_FALSE(pool_.empty());

  EXPECT_EQ(pool_.take(kOther), nullptr);
  std::unique_ptr<sql::Connection> lent = pool_.take(kWiki);
  EXPECT_EQ(lent.get(), kept);
  // The link is checked when a connection is lent. The request for the other source before it did
  // not touch this one, so the count is 1, not 2.
  EXPECT_EQ(log.links_checked, 1);
  EXPECT_TRUE(pool_.empty());
  EXPECT_EQ(pool_.take(kWiki), nullptr) << "lent once";
  EXPECT_FALSE(log.closed);
}

// The first connection comes back at 1000 s and the second at 1030 s. At 1059 s the first has been
// idle for 59 s and stays; at 1060 s it reaches the limit of 60 s exactly and is closed, while the
// second has only 30 s.
TEST_F(Connection_pool_test, AConnectionIdleForTheLimitIsClosed) {
  Connection_log early;
  Connection_log late;
  pool_.give_back(kWiki, Used(early));
  now_ += seconds(30);
  pool_.give_back(kOther, Used(late));

  now_ += seconds(29);
  pool_.close_idle(seconds(60));
  EXPECT_FALSE(early.closed);
  now_ += seconds(1);
  pool_.close_idle(seconds(60));
  EXPECT_TRUE(early.closed);
  EXPECT_FALSE(late.closed);
  EXPECT_EQ(pool_.take(kWiki), nullptr);
  // The connection taken here is a temporary destroyed at the end of the statement, which empties
  // the pool while its log still exists.
  EXPECT_NE(pool_.take(kOther), nullptr);
}

TEST_F(Connection_pool_test, ADeadConnectionIsClosedInsteadOfLent) {
  Connection_log log;
  pool_.give_back(kWiki, Used(log, /*usable=*/false));
  EXPECT_EQ(pool_.take(kWiki), nullptr);
  EXPECT_TRUE(log.closed);
  EXPECT_TRUE(pool_.empty());
}

// Three reasons not to keep a connection: it was never opened, its snapshot could not be renewed,
// or it was marked lost. Each is destroyed within give_back, without waiting for close_idle.
TEST_F(Connection_pool_test, WhatIsNotWorthKeepingIsClosedAtOnce) {
  Connection_log never_opened;
  pool_.give_back(kWiki, std::make_unique<Stand_in_connection>(never_opened, true, true));
  EXPECT_TRUE(never_opened.closed);

  Connection_log snapshot_refused;
  pool_.give_back(kWiki, Used(snapshot_refused, true, /*snapshot_ends=*/false));
  EXPECT_TRUE(snapshot_refused.closed);

  Connection_log lost;
  std::unique_ptr<sql::Connection> connection = Used(lost);
  connection->lose();
  pool_.give_back(kWiki, std::move(connection));
  EXPECT_TRUE(lost.closed);
  EXPECT_TRUE(pool_.empty());
}

TEST_F(Connection_pool_test, CloseAllClosesEveryConnection) {
  Connection_log one;
  Connection_log two;
  pool_.give_back(kWiki, Used(one));
  pool_.give_back(kOther, Used(two));
  pool_.close_all();
  EXPECT_TRUE(one.closed && two.closed);
  EXPECT_TRUE(pool_.empty());
}

}  // namespace
