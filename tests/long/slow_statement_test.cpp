// The built program against statements that keep the server busy for long,
// under the request's own 30 s deadline. Each takes that long, so they form a
// suite of their own (label "long"), started first and run beside the rest.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "json/request_decoder.h"
#include "platform/request_guard.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/wiki_db.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// For a loaded machine.
constexpr seconds kMargin(5);

class Slow_statement : public testing::Test {
 protected:
  void SetUp() override { work_.write_file("lang/ko-KR.json", R"({})"); }

  Program_run Read_slow_page(const Wiki_db& wiki) const {
    return Run_wiki_query({"api_w_raw", wiki.db_set_json(), R"({"name":"Slow"})"}, work_.path(),
                          {"WIKI_QUERY_LOG=stderr"});
  }

  Scratch_dir work_;
};

// Longer than the client's fixed 10 s read time-out of old, well inside the
// deadline: answered.
TEST_F(Slow_statement, OneSlowerThanTenSecondsIsAnswered) {
  const std::unique_ptr<Wiki_db> wiki = Make_test_wiki("mysql", "slow_eleven");
  if (!wiki) return;
  Make_pages_slow(*wiki, 11);
  const Clock::time_point start = Clock::now();
  const Program_run run = Read_slow_page(*wiki);
  EXPECT_GE(Clock::now() - start, seconds(11));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, R"({"data":"text","title":"Slow"})") << run.err;
}

// Longer than the deadline: the request ends at it, with nothing written and
// the log saying so, and the statement is cancelled on the server, where it
// would otherwise sleep on.
TEST_F(Slow_statement, OneSlowerThanTheDeadlineIsCancelledOnTheServer) {
  const std::unique_ptr<Wiki_db> wiki = Make_test_wiki("mysql", "slow_forty");
  if (!wiki) return;
  Make_pages_slow(*wiki, 40);
  const Clock::time_point start = Clock::now();
  const Program_run run = Read_slow_page(*wiki);
  const Clock::duration taken = Clock::now() - start;
  EXPECT_GE(taken, kRequestDeadline);
  EXPECT_LT(taken, kRequestDeadline + kMargin);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find(" step=cancel code=0 "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(" step=deadline code=30 "), std::string::npos) << run.err;
  const std::string password = Find_mysql_test_server()->password;
  EXPECT_EQ(run.err.find(password), std::string::npos);

  std::this_thread::sleep_for(seconds(2));
  EXPECT_EQ(Mysql_statements_running(Decode_request_map(wiki->db_set_json()).get("name")),
            std::vector<std::string>{});
}

}  // namespace
