// wiki_query --batch: the framing, the limits, and that each request is
// answered as a fresh run would answer it when the wiki, its file or its
// server changed between requests. (Every request of the other end-to-end
// tests also goes through a co-process: see Run_wiki_query.)
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/batch_process.h"
#include "support/faulty_link.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/wiki_db.h"

namespace {

// The co-process's reply must be the one-shot run's, in the same folder.
void Expect_as_one_shot(Batch_process& batch, const std::vector<std::string>& items,
                        const std::string& cwd) {
  const No_batch_comparison compared_here;
  const Program_run run = Run_wiki_query(items, cwd);
  const std::optional<Batch_reply> reply = batch.ask(items);
  ASSERT_TRUE(reply) << batch.err();
  EXPECT_EQ(reply->status, run.status) << items[0];
  EXPECT_EQ(reply->out, run.out) << items[0];
}

std::string Raw_request(const std::string& title) { return R"({"name":")" + title + R"("})"; }

TEST(Batch, AnswersInOrderUntilTheInputEnds) {
  Scratch_dir work;
  Batch_process batch(work.path());
  // The example of the manual page, on a wiki file that does not exist: it
  // is created empty, as a run creates it, and the query fails.
  ASSERT_TRUE(
      batch.send("3 9 31 20\napi_w_raw{\"type\":\"sqlite\",\"name\":\"wiki\"}"
                 "{\"name\":\"Main page\"}"));
  EXPECT_EQ(batch.read_reply(), (Batch_reply{0, ""}));
  EXPECT_TRUE(std::filesystem::exists(work.path() + "/wiki.db"));
  for (const std::vector<std::string>& items : std::vector<std::vector<std::string>>{
           {"api_func_sha224", "abc"},
           {"--version"},
           {"--help"},
           {"no_such_route", "x"},
           {"api_w_raw", "{}"},  // too few items: status 2, a usage line
           {"api_func_sha224", std::string("a\nb \x01\xff", 6)},
       }) {
    Expect_as_one_shot(batch, items, work.path());
  }
  EXPECT_NE(batch.err().find("usage: wiki_query api_w_raw DB_SET_JSON REQUEST_JSON\n"),
            std::string::npos);
  // Requests sent ahead are answered in turn.
  ASSERT_TRUE(
      batch.send(Request_frame({"api_func_sha224", ""}) + Request_frame({"api_func_sha224", "x"})));
  EXPECT_EQ(batch.read_reply()->out, Run_wiki_query({"api_func_sha224", ""}).out);
  EXPECT_EQ(batch.read_reply()->out, Run_wiki_query({"api_func_sha224", "x"}).out);
  batch.close_input();
  EXPECT_EQ(batch.wait(), 0);
}

TEST(Batch, AnItemWithANulByteIsAUsageErrorAndTheNextIsAnswered) {
  Batch_process batch;
  EXPECT_EQ(batch.ask({"api_func_sha224", std::string("a\0b", 3)}), (Batch_reply{2, ""}));
  EXPECT_NE(batch.err().find("request 1: an item holds a NUL byte"), std::string::npos);
  EXPECT_EQ(batch.ask({"api_func_sha224", "ab"})->out,
            Run_wiki_query({"api_func_sha224", "ab"}).out);
}

// After one request that is answered: input that breaks a rule of the
// framing, and input that ends inside a request (each rule is a case of
// tests/unit/protocol_test.cpp).
TEST(Batch, InputThatBreaksTheFramingEndsWithStatus2) {
  struct Case {
    std::string input;
    std::string said;
  };
  const Case cases[] = {
      {"1  3\nabc", "the header is not numbers separated by single spaces"},
      {"2 15 3\napi_func_sha224ab", "the input ended inside the request"},
  };
  for (const Case& test : cases) {
    Batch_process batch;
    EXPECT_TRUE(batch.ask({"api_func_sha224", "a"})) << test.said;
    batch.send(test.input);
    batch.close_input();
    EXPECT_FALSE(batch.read_reply()) << test.said;
    EXPECT_EQ(batch.wait(), 2) << test.said;
    EXPECT_EQ(batch.err(), "wiki_query --batch: request 2: " + test.said + "\n") << test.input;
  }
}

TEST(Batch, RequestsJustInsideTheLimitsAreAnswered) {
  Batch_process batch;
  std::vector<std::string> items(64, "x");
  items[0] = "api_func_sha224";
  EXPECT_EQ(batch.ask(items)->out, Run_wiki_query({"api_func_sha224", "x"}).out);
  // 64 MiB in all: the route name and a text that fills the rest.
  const std::string text(64 * 1024 * 1024 - 15, 'a');
  const std::optional<Batch_reply> reply = batch.ask({"api_func_sha224", text});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 0);
  // Too long for a command line: the digest comes from coreutils.
  const Scratch_dir work;
  work.write_file("text", text);
  const std::string digest = Run_program({"/usr/bin/sha224sum", work.path() + "/text"}).out;
  ASSERT_EQ(digest.size(), 56 + 2 + work.path().size() + 5 + 1) << digest;
  EXPECT_EQ(reply->out, "{\"data\":\"" + digest.substr(0, 56) + "\"}");
  EXPECT_TRUE(batch.ask({"--version"}));
}

TEST(Batch, ACallerThatStopsReadingEndsItQuietly) {
  Scratch_dir work;
  const std::unique_ptr<Wiki_db> wiki = Wiki_db::Sqlite(work.path() + "/wiki");
  wiki->insert("data", {{"title", "Big"}, {"data", std::string(4 * 1024 * 1024, 'x')}});
  Batch_process batch(work.path());
  ASSERT_TRUE(batch.send(Request_frame({"api_w_raw", wiki->db_set_json(), Raw_request("Big")})));
  batch.close_output();
  batch.close_input();
  EXPECT_EQ(batch.wait(), 0);  // not killed by SIGPIPE, no crash
}

TEST(Batch, TheLogNamesEachRequestByItsNumber) {
  Scratch_dir work;
  const std::string log = work.path() + "/log";
  Batch_process batch(work.path(), {"WIKI_QUERY_LOG=" + log});
  const std::string settings = R"({"type":"mysql","mysql_host":"x(y"})";
  for (int request = 0; request < 2; ++request) batch.ask({"api_w_raw", settings, "{}"});
  batch.close_input();
  batch.wait();
  std::ifstream file(log);
  const std::string logged{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  EXPECT_NE(logged.find(" request=1 route=api_w_raw "), std::string::npos) << logged;
  EXPECT_NE(logged.find(" request=2 route=api_w_raw "), std::string::npos) << logged;
}

class Batch_between_requests : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    wiki_ = Make_test_wiki(GetParam(), "batch_" + Current_test_name());
    if (!wiki_) GTEST_SKIP() << "no test MariaDB server";
    wiki_->insert("data", {{"title", "Main"}, {"data", "one"}});
  }

  std::vector<std::string> Raw(const std::string& title) const {
    return {"api_w_raw", wiki_->db_set_json(), Raw_request(title)};
  }

  Scratch_dir work_;
  std::unique_ptr<Wiki_db> wiki_;
};

TEST_P(Batch_between_requests, SeesWhatTheWikiCommittedMeanwhile) {
  Batch_process batch(work_.path());
  Expect_as_one_shot(batch, Raw("Main"), work_.path());
  wiki_->exec("update data set data = 'two' where title = 'Main'");
  wiki_->insert("data", {{"title", "New"}, {"data", "new"}});
  Expect_as_one_shot(batch, Raw("Main"), work_.path());
  Expect_as_one_shot(batch, Raw("New"), work_.path());
  Expect_as_one_shot(batch, {"api_search", wiki_->db_set_json(), R"({"name":"e"})"}, work_.path());
  EXPECT_NE(batch.ask(Raw("Main"))->out.find("two"), std::string::npos);
}

INSTANTIATE_FOR_BOTH_BACKENDS(Batch_between_requests);

TEST(Batch, AnSqliteFileReplacedOrDeletedIsOpenedAnew) {
  Scratch_dir work;
  const std::string name = work.path() + "/wiki";
  const std::string db_set = R"({"type":"sqlite","name":")" + name + R"("})";
  {
    const std::unique_ptr<Wiki_db> wiki = Wiki_db::Sqlite(work.path() + "/other");
    wiki->insert("data", {{"title", "Main"}, {"data", "restored"}});
  }
  const std::unique_ptr<Wiki_db> wiki = Wiki_db::Sqlite(name);
  wiki->insert("data", {{"title", "Main"}, {"data", "first"}});
  Batch_process batch(work.path());
  const std::vector<std::string> raw = {"api_w_raw", db_set, Raw_request("Main")};
  EXPECT_NE(batch.ask(raw)->out.find("first"), std::string::npos);

  std::filesystem::rename(work.path() + "/other.db", name + ".db");  // a restore
  EXPECT_NE(batch.ask(raw)->out.find("restored"), std::string::npos);

  std::filesystem::remove(name + ".db");
  Expect_as_one_shot(batch, raw, work.path());  // created empty: no table, no reply
  EXPECT_TRUE(std::filesystem::exists(name + ".db"));
}

// A login the server refuses (here: the database is not there yet) leaves
// nothing behind; once the database is there, the same settings log in.
TEST(Batch, ALoginRefusedThenAcceptedAnswers) {
  std::unique_ptr<Wiki_db> wiki = Make_test_wiki("mysql", "batch_login");
  if (!wiki) GTEST_SKIP() << "no test MariaDB server";
  const std::string db_set = wiki->db_set_json();
  const std::string database = db_set.substr(db_set.find(R"("name":")") + 8, std::string::npos);
  wiki->exec("drop database `" + database.substr(0, database.find('"')) + "`");
  wiki.reset();
  Scratch_dir work;
  Batch_process batch(work.path());
  const std::vector<std::string> raw = {"api_w_raw", db_set, Raw_request("Main")};
  EXPECT_EQ(batch.ask(raw), (Batch_reply{0, ""}));
  wiki = Make_test_wiki("mysql", "batch_login");
  wiki->insert("data", {{"title", "Main"}, {"data", "text"}});
  EXPECT_EQ(batch.ask(raw), (Batch_reply{0, R"({"data":"text","title":"Main"})"}));
}

// Through a link that stands for the network, so that the server can seem to
// restart or die under a kept connection.
class Batch_server_gone : public testing::Test {
 protected:
  void SetUp() override {
    wiki_ = Make_test_wiki("mysql", "batch_" + Current_test_name());
    if (!wiki_) GTEST_SKIP() << "no test MariaDB server";
    // MariaDB's sequence tables: one statement for all the posts.
    wiki_->exec(
        "insert into topic (code, id, data, date, ip, block, top) select '1', seq, "
        "concat('Post ', seq), '2026', '10.0.0.1', '', '' from seq_1_to_3000");
    wiki_->insert("data", {{"title", "Main"}, {"data", "text"}});
  }

  std::string Through(const Faulty_link& link) const {
    std::string db_set = wiki_->db_set_json();
    const std::string port = std::to_string(Find_mysql_test_server()->port);
    db_set.replace(db_set.find(port), port.size(), std::to_string(link.port()));
    return db_set;
  }

  // The link relays one connection at a time: the shared co-process of the
  // comparison would hold it.
  const No_batch_comparison one_connection_at_a_time_;
  std::unique_ptr<Wiki_db> wiki_;
  Scratch_dir work_;
};

TEST_F(Batch_server_gone, AClosedConnectionIsNotReused) {
  Faulty_link link(Find_mysql_test_server()->port, Faulty_link::Fault::none, 0);
  const std::vector<std::string> raw = {"api_w_raw", Through(link), Raw_request("Main")};
  const std::string whole = Run_wiki_query(raw, work_.path()).out;
  ASSERT_FALSE(whole.empty());
  Batch_process batch(work_.path());
  EXPECT_EQ(batch.ask(raw)->out, whole);
  EXPECT_EQ(batch.ask(raw)->out, whole);
  EXPECT_EQ(link.connections(), 2u) << "the run's, then one kept for both requests";
  link.close_connection();  // a restart between requests: seen before reuse
  EXPECT_EQ(batch.ask(raw)->out, whole);
  EXPECT_EQ(link.connections(), 3u);
  link.close_at_next_send();  // gone unseen: the request runs again, fresh
  EXPECT_EQ(batch.ask(raw)->out, whole);
  EXPECT_EQ(link.connections(), 4u);
}

TEST_F(Batch_server_gone, AConnectionCutMidRequestWithholdsThatReplyOnly) {
  const std::vector<std::string> topic = {"api_topic", wiki_->db_set_json(),
                                          R"({"topic_num":"1"})"};
  const std::string whole = Run_wiki_query(topic, work_.path()).out;
  ASSERT_GT(whole.size(), 10000u);
  Faulty_link link(Find_mysql_test_server()->port, Faulty_link::Fault::cut, 20000);
  const std::vector<std::string> through = {"api_topic", Through(link), R"({"topic_num":"1"})"};
  Batch_process batch(work_.path());
  EXPECT_EQ(batch.ask(through), (Batch_reply{0, ""}));
  link.heal();  // the server is back
  EXPECT_EQ(batch.ask(through)->out, whole);
}

}  // namespace
