// Big replies stay within a memory bound: peak resident memory at most three
// times the reply and 8 MiB, on both back ends; and a co-process comes back to
// its resting size after one. (Under the sanitizers, which take memory of
// their own, the bounds mean nothing.)
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "support/batch_process.h"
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

// The co-process's resident memory, from the kernel's account of it.
std::size_t Resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

TEST_P(Reply_memory, ACoProcessComesBackToRestAfterALargeReply) {
  // Topic 1: 2,000 posts of 10,000 bytes, a reply of about 20 MB; topic 2:
  // three short posts.
  wiki_->exec(
      "insert into topic (code, id, data, date, ip, block, top) with recursive n(i) as "
      "(select 1 union all select i + 1 from n where i < 2000) select '1', i, " +
      std::string(GetParam() == "mysql" ? "repeat('ab', 5000)"
                                        : "replace(hex(zeroblob(5000)), '00', 'ab')") +
      ", 'date', " + Concat("'User '", "i % 50") + ", '', '' from n");
  wiki_->exec(
      "insert into topic (code, id, data, date, ip, block, top) values "
      "('2', '1', 'short', 'date', 'User 1', '', ''), ('2', '2', '<b>', 'date', '10.0.0.1', '', "
      "''),"
      " ('2', '3', 'end', 'date', 'User 2', 'O', '')");
  const std::vector<std::string> big = {"api_topic", wiki_->db_set_json(), R"({"topic_num":"1"})"};
  const std::vector<std::string> small = {"api_topic", wiki_->db_set_json(),
                                          R"({"topic_num":"2"})"};
  const auto one_shot = [&](const std::vector<std::string>& items) {
    return Run_program({WIKI_QUERY_PATH, items[0], items[1], items[2]}, work_.path()).out;
  };
  const std::string big_reply = one_shot(big);
  const std::string small_reply = one_shot(small);
  ASSERT_GT(big_reply.size(), 20'000'000u);

  Batch_process batch(work_.path());
  for (int i = 0; i < 3; ++i) ASSERT_EQ(batch.ask(small)->out, small_reply);
  const std::size_t resting = Resident_bytes(batch.pid());
  ASSERT_GT(resting, 0u);
  ASSERT_EQ(batch.ask(big)->out, big_reply);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(batch.ask(small)->out, small_reply);
  EXPECT_LE(Resident_bytes(batch.pid()), resting + (4u << 20))
      << "resting at " << resting << " bytes before the large reply";
}

INSTANTIATE_FOR_BOTH_BACKENDS(Reply_memory);

}  // namespace
