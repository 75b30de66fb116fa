// Big replies stay within a memory bound: peak resident memory at most three
// times the reply and 8 MiB, on both back ends. (Under the sanitizers, which
// take memory of their own, the bound means nothing.)
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/wiki_db.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr std::size_t kFixedBytes = 8u << 20;

class Reply_memory : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (kSanitized) GTEST_SKIP() << "the sanitizers' own memory hides the program's";
    wiki_ = Make_test_wiki(GetParam(), "memory_" + Current_test_name());
    if (!wiki_) return;
    if (GetParam() == "mysql") wiki_->exec("set max_recursive_iterations = 1000000");
    wiki_->set_other("ip_view", "O");
    work_.write_file("lang/ko-KR.json", R"({"tool": "tool", "render": "render"})");
  }

  // `sql` in SQLite's words, with "||" as MySQL's concat() where needed.
  std::string Concat(const std::string& a, const std::string& b) const {
    return GetParam() == "mysql" ? "concat(" + a + ", " + b + ")" : "(" + a + " || " + b + ")";
  }

  // Runs under /usr/bin/time, whose own fork starts the program with a fresh
  // count: a child spawned straight from this process would count this
  // process's memory too.
  void Expect_within_bound(const std::string& route, const std::string& request) const {
    const Program_run run = Run_program(
        {"/usr/bin/time", "-f", "%M", WIKI_QUERY_PATH, route, wiki_->db_set_json(), request},
        work_.path(), {"WIKI_QUERY_LOG"});
    ASSERT_GT(run.out.size(), 1'000'000u) << run.out.substr(0, 200) << run.err;
    // The last line of standard error: the peak in KiB.
    const std::size_t last_line = run.err.find_last_not_of('\n');
    ASSERT_NE(last_line, std::string::npos) << "nothing from /usr/bin/time";
    const std::size_t line_start = run.err.rfind('\n', last_line);
    const std::size_t peak_bytes =
        std::stoull(run.err.substr(line_start == std::string::npos ? 0 : line_start + 1)) * 1024;
    EXPECT_LE(peak_bytes, 3 * run.out.size() + kFixedBytes)
        << route << ": " << peak_bytes << " bytes at most for a reply of " << run.out.size();
  }

  std::unique_ptr<Wiki_db> wiki_;
  Scratch_dir work_;
};

TEST_P(Reply_memory, ATopicOfTenThousandPosts) {
  wiki_->exec(
      "insert into topic (code, id, data, date, ip, block, top) with recursive n(i) as "
      "(select 1 union all select i + 1 from n where i < 10000) select '1', i, " +
      Concat("'Post <b>'", "i") + ", '2026-01-01 10:00:00', case when i % 5 = 0 then " +
      Concat("'10.0.0.'", "i % 50") + " else " + Concat("'User '", "i % 50") +
      " end, '', '' from n");
  Expect_within_bound("api_topic", R"({"topic_num":"1","ip":"User 1"})");
}

TEST_P(Reply_memory, FiftyLongRecentChanges) {
  wiki_->exec(
      "insert into rc (id, title, date, type) with recursive n(i) as (select 1 union all "
      "select i + 1 from n where i < 50) select '1', " +
      Concat("'Page '", "i") + ", " + Concat("'2026-01-01 '", "i") + ", '' from n");
  wiki_->exec(
      "insert into history (id, title, data, date, ip, send, leng, hide, type) with "
      "recursive n(i) as (select 1 union all select i + 1 from n where i < 50) select "
      "'1', " +
      Concat("'Page '", "i") + ", '', '2026-01-01', " + Concat("'User '", "i") + ", " +
      (GetParam() == "mysql" ? "repeat('<>', 20000)"
                             : "replace(hex(zeroblob(20000)), '00', '<>')") +
      ", '+1', '', '' from n");
  Expect_within_bound("api_recent_change", R"({"set_type":"edit","limit":"50","ip":"User 1"})");
}

INSTANTIATE_FOR_BOTH_BACKENDS(Reply_memory);

}  // namespace
