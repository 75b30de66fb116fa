// "api_topic": the length, pinned, range and all-posts modes, blanking of
// hidden posts, masked and rendered contributors, and failures.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/reply_text.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/wiki_db.h"

namespace {

// Runs the "api_topic" route end to end, with the test parameter choosing the database backend.
// Each test fills the topic table through Post or plain SQL, sends one JSON request at a time
// through Topic and checks the text the program writes. GoogleTest builds a new fixture object for
// each test, so the wiki and the scratch directory are set up afresh every time. Rows and settings
// have to be in place before Topic is called, because the reply is compared as soon as that run
// ends.
class Topic_route : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    wiki_ = Make_test_wiki(GetParam(), "topic_" + Current_test_name());
    // Each caption equals its own key, which is why the expected replies end in
    // "render":"render","tool":"tool".
    work_.write_file("lang/ko-KR.json", R"({"tool": "tool", "render": "render"})");
  }

  // Text and date are derived from the id, so expectations can be written by hand: id "2" gives
  // "text 2" and 2026-12-02. Only the first character reaches the date, so "10" shares 2026-12-01
  // with "1".
  void Post(const std::string& id, const std::string& ip, const std::string& block = "",
            const std::string& top = "", const std::string& code = "1") {
    wiki_->insert("topic", {{"code", code},
                            {"id", id},
                            {"data", "text " + id},
                            {"date", "2026-12-0" + id.substr(0, 1)},
                            {"ip", ip},
                            {"block", block},
                            {"top", top}});
  }

  Program_run Topic(const std::string& request) {
    return Run_wiki_query({"api_topic", wiki_->db_set_json(), request}, work_.path());
  }

  std::unique_ptr<Wiki_db> wiki_;
  Scratch_dir work_;
};

TEST_P(Topic_route, LengthIsTheHighestPostNumber) {
  // As text "9" sorts above "10", so the expected "10" holds only if ids are compared as numbers.
  // The 99 belongs to topic 2 and must not leak into topic 1; topic 3 has no posts and gives "0".
  Post("9", "Alice");
  Post("10", "Alice");
  Post("99", "Alice", "", "", "2");
  EXPECT_EQ(Topic(R"({"tool":"length","topic_num":"1"})").out, R"({"length":"10"})");
  EXPECT_EQ(Topic(R"({"tool":"length","topic_num":"2"})").out, R"({"length":"99"})");
  EXPECT_EQ(Topic(R"({"tool":"length","topic_num":"3"})").out, R"({"length":"0"})");
}

TEST_P(Topic_route, ListReplyHoldsEveryMemberInByteOrder) {
  Post("1", "10.0.0.1");
  Post("2", "Alice", "O", "O");
  // Post 2 is hidden, so the requester must be an admin for its text to appear in the reply.
  wiki_->set_user("Boss", "acl", "admin");
  const Program_run run = Topic(R"({"topic_num":"1","ip":"Boss"})");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "{\"data\":["
            "{\"blind\":\"\",\"data\":\"text 1\",\"date\":\"2026-12-01\",\"id\":\"1\","
            "\"ip\":\"10.0.0.1\",\"ip_render\":\"" +
                Json_address_render("10.0.0.1") +
                "\"},"
                "{\"blind\":\"O\",\"data\":\"text 2\",\"date\":\"2026-12-02\",\"id\":\"2\","
                "\"ip\":\"Alice\",\"ip_render\":\"" +
                Json_user_render("Alice") +
                "\"}],"
                "\"language\":{\"render\":\"render\",\"tool\":\"tool\"}}");
}

TEST_P(Topic_route, ModesPickTheirPosts) {
  for (const char* id : {"1", "2", "3", "4", "5", "9", "10"}) Post(id, "Alice");
  // Ids 2 and 10 lie on both sides of the range 1 to 5 used below, which shows that "top" ignores
  // s_num and e_num.
  wiki_->exec("update topic set top = 'O' where id in ('2', '10')");
  // SQLite compares the flag exactly; the MariaDB test tables compare it
  // case-insensitively, as their collation says.
  Post("7", "Alice", "", "o");
  const std::vector<std::string> pinned = GetParam() == "sqlite"
                                              ? std::vector<std::string>{"2", "10"}
                                              : std::vector<std::string>{"2", "7", "10"};

  // A range counts only when both ends are given and not empty; it includes both ends and compares
  // numbers, so 5 to 10 yields 5, 7, 9, 10. Reversed ends select nothing. Tool names are
  // case-sensitive: "TOP" lists all posts and "Length" still obeys its range. Post 7 was inserted
  // last yet comes before 9, so the order follows the id.
  struct Case {
    const char* request;
    std::vector<std::string> ids;
  } cases[] = {
      {R"({"topic_num":"1"})", {"1", "2", "3", "4", "5", "7", "9", "10"}},
      {R"({"topic_num":"1","s_num":"3","e_num":"5"})", {"3", "4", "5"}},
      {R"({"topic_num":"1","s_num":"5","e_num":"10"})", {"5", "7", "9", "10"}},
      {R"({"topic_num":"1","s_num":"5","e_num":"3"})", {}},
      {R"({"topic_num":"1","s_num":"3"})", {"1", "2", "3", "4", "5", "7", "9", "10"}},
      {R"({"topic_num":"1","s_num":"","e_num":"3"})", {"1", "2", "3", "4", "5", "7", "9", "10"}},
      {R"({"topic_num":"1","tool":"top","s_num":"1","e_num":"5"})", pinned},
      {R"({"topic_num":"1","tool":"TOP"})", {"1", "2", "3", "4", "5", "7", "9", "10"}},
      {R"({"topic_num":"1","tool":"Length","s_num":"9","e_num":"10"})", {"9", "10"}},
      {R"({"topic_num":"2"})", {}},
  };
  for (const Case& c : cases) {
    const Program_run run = Topic(c.request);
    EXPECT_EQ(Post_ids(run.out), c.ids) << c.request;
    EXPECT_NE(run.out.find("\"language\":{\"render\":\"render\",\"tool\":\"tool\"}"),
              std::string::npos)
        << c.request;
  }
  EXPECT_EQ(Topic(R"({"topic_num":"1","s_num":"5","e_num":"3"})").out,
            R"({"data":[],"language":{"render":"render","tool":"tool"}})");
}

// Only a flag of exactly "O" hides the text; "o" and "OO" leave it readable on both backends. The
// flag itself is still reported in "blind", so a blanked post 1 reads "O|" here and an admin gets
// "O|text 1".
TEST_P(Topic_route, HiddenPostsAreBlankedOnlyForOrdinaryRequesters) {
  Post("1", "Alice", "O");
  Post("2", "Alice", "o");
  Post("3", "Alice", "OO");
  wiki_->set_user("Boss", "acl", "admin");
  wiki_->set_user("Carol", "acl", "user");
  // Relies on "data" directly following "blind" in each post and on neither value containing a
  // quote.
  const std::regex data_member("\"blind\":\"([^\"]*)\",\"data\":\"([^\"]*)\"");
  struct Case {
    const char* requester;
    std::vector<std::string> shown;  // blind|data for posts 1..3
  } cases[] = {
      {"Carol", {"O|", "o|text 2", "OO|text 3"}},
      {"10.0.0.1", {"O|", "o|text 2", "OO|text 3"}},
      {"", {"O|", "o|text 2", "OO|text 3"}},
      {"Boss", {"O|text 1", "o|text 2", "OO|text 3"}},
  };
  for (const Case& c : cases) {
    const std::string out =
        Topic(std::string(R"({"topic_num":"1","ip":")") + c.requester + "\"}").out;
    std::vector<std::string> shown;
    for (std::sregex_iterator it(out.begin(), out.end(), data_member), end; it != end; ++it) {
      shown.push_back((*it)[1].str() + "|" + (*it)[2].str());
    }
    EXPECT_EQ(shown, c.shown) << c.requester;
  }
}

TEST_P(Topic_route, ContributorsAreMaskedForTheRequester) {
  Post("1", "10.0.0.1");
  Post("2", "10.0.0.2");
  Post("3", "Alice");
  // With both settings on, another requester's address is masked and a user is shown by the chosen
  // name, in "ip" and "ip_render" alike. The requester's own address, post 2, stays readable and
  // rendered.
  wiki_->set_other("ip_view", "O");
  wiki_->set_other("user_name_view", "yes");
  wiki_->set_user("Alice", "sub_user_name", "Someone");
  const std::string out = Topic(R"({"topic_num":"1","ip":"10.0.0.2"})").out;
  EXPECT_NE(out.find(R"("id":"1","ip":"5ae92f7525","ip_render":"5ae92f7525")"), std::string::npos)
      << out;
  EXPECT_NE(out.find(R"("id":"2","ip":"10.0.0.2","ip_render":")" + Json_address_render("10.0.0.2")),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"("id":"3","ip":"Someone","ip_render":"Someone")"), std::string::npos) << out;
}

TEST_P(Topic_route, ANullInAnySelectedColumnWritesNothing) {
  for (const char* column : {"id", "data", "date", "ip", "block", "top"}) {
    // The wiki is shared by all turns of the loop, so each column starts from two intact posts.
    wiki_->exec("delete from topic");
    Post("1", "Alice", "", "O");
    Post("2", "Alice", "", "O");
    wiki_->exec(std::string("update topic set ") + column + " = null where id = '2'");
    // One null discards the whole reply, including the intact post 1.
    EXPECT_EQ(Topic(R"({"topic_num":"1"})").out, "") << column;
    // Without its flag the post is not pinned at all.
    if (std::string(column) != "top") {
      EXPECT_EQ(Topic(R"({"topic_num":"1","tool":"top"})").out, "") << column;
    }
  }
}

TEST_P(Topic_route, FailuresWriteNothing) {
  // A failed query must stay distinct from an empty topic, which answers with length "0" or an
  // empty list.
  wiki_->exec("drop table topic");
  EXPECT_EQ(Topic(R"({"topic_num":"1"})").out, "");
  EXPECT_EQ(Topic(R"({"topic_num":"1","tool":"length"})").out, "");
}

TEST_P(Topic_route, MissingLanguageFileTextPrecedesTheReplyOncePerLookup) {
  Post("1", "Alice");
  Post("2", "10.0.0.1");
  Post("3", "Alice");
  // SetUp wrote only ko-KR.json, so every caption lookup in this language fails.
  wiki_->set_other("language", "xx");
  const std::string error = "open ./lang/xx.json: no such file or directory";
  // One caption per rendered post, the same contributor's again too, then
  // "tool" and "render".
  const std::string out = Topic(R"({"topic_num":"1"})").out;
  // Three posts and two captions make five messages, written back to back without separators; the
  // JSON starts right after them.
  const std::string reply = out.substr(5 * error.size());
  EXPECT_EQ(out.substr(0, 5 * error.size()), error + error + error + error + error);
  EXPECT_EQ(reply.rfind("{\"data\":[", 0), 0u) << out;
  EXPECT_NE(reply.find("()\\u003c/a\\u003e"), std::string::npos) << "empty caption: " << out;
  const std::string ending = R"(],"language":{"render":"","tool":""}})";
  EXPECT_EQ(reply.substr(reply.size() - ending.size()), ending);
}

// TEST_P bodies run only for the parameters supplied here; SetUp passes the value on, and
// ModesPickTheirPosts compares it with "sqlite".
INSTANTIATE_FOR_BOTH_BACKENDS(Topic_route);

}  // namespace
