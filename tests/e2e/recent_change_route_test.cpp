// "api_recent_change": kinds of change, the limit, hidden revisions, missing
// revisions and failures.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/reply_text.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/wiki_db.h"

namespace {

// Runs each test once per back end, named by GetParam(). Tests fill a fresh wiki through Change,
// run the program through Recent and compare its raw output, so field order, escaping and row
// order all count.
class Recent_change_route : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    wiki_ = Make_test_wiki(GetParam(), "rc_" + Current_test_name());
    // Recent passes this scratch folder as the program's working directory, where "lang/" is
    // looked up. The word "tool" ends up as the link text in rendered contributors.
    work_.write_file("lang/ko-KR.json", R"({"tool": "tool"})");
  }

  // A change of page "P<n>" made at minute n, with its revision.
  void Change(int n, const std::string& type = "", const std::string& hide = "",
              const std::string& ip = "Alice") {
    const std::string id = std::to_string(n);
    // The padding makes dates sort as text in the order of n: 9 gives "10:09", before "10:10".
    // Keep n below 60, or the minute is no longer valid.
    const std::string date = "2026-12-01 10:" + std::string(n < 10 ? "0" : "") + id;
    // Both rows must carry the same id and title: a change whose revision is not found is listed
    // with empty fields.
    wiki_->insert("rc", {{"id", id}, {"title", "P" + id}, {"date", date}, {"type", type}});
    wiki_->insert("history", {{"id", id},
                              {"title", "P" + id},
                              {"data", "text"},
                              {"date", date},
                              {"ip", ip},
                              {"send", "note " + id},
                              {"leng", "+" + id},
                              {"hide", hide},
                              {"type", type}});
  }

  Program_run Recent(const std::string& request) {
    return Run_wiki_query({"api_recent_change", wiki_->db_set_json(), request}, work_.path());
  }

  std::unique_ptr<Wiki_db> wiki_;
  Scratch_dir work_;
};

// The contributor appears twice: as the stored name in item four and rendered in item eight. Item
// seven is the hide flag.
TEST_P(Recent_change_route, AFullRowHoldsNineItems) {
  Change(1, "", "", "Alice");
  EXPECT_EQ(Recent(R"({"limit":"10"})").out,
            "[[\"1\",\"P1\",\"2026-12-01 10:01\",\"Alice\","
            "\"note 1\",\"+1\",\"\",\"" +
                Json_user_render("Alice") + "\",\"\"]]");
}

TEST_P(Recent_change_route, LimitIsAStrictNumberCappedAtFifty) {
  // More rows than the cap of 50, so that a capped reply differs from a full one.
  for (int n = 1; n <= 55; ++n) Change(n);
  struct Case {
    const char* limit;  // null: no "limit" member
    int rows;           // -1: no reply at all
  } cases[] = {
      {"10", 10},
      {"50", 50},
      {"51", 50},
      {"-1", 50},
      {"+7", 7},
      {"007", 7},
      {"0", 0},
      {" 5", -1},
      {"5 ", -1},
      {"ten", -1},
      {"", -1},
      {nullptr, -1},
      {"2.5", -1},
      {"99999999999999999999", -1},
      {"-9223372036854775808", 50},
  };
  // Signs and leading zeros are accepted, spaces and fractions are not. A negative number, down to
  // the lowest 64-bit one, means the cap, while a number too big for 64 bits gives no reply.
  for (const Case& c : cases) {
    // The limit goes into the JSON unescaped, so a case may hold no quote or backslash.
    const std::string request =
        c.limit ? std::string(R"({"limit":")") + c.limit + "\"}" : std::string("{}");
    const Program_run run = Recent(request);
    EXPECT_EQ(run.status, 0);
    if (c.rows < 0) {
      EXPECT_EQ(run.out, "") << request;
    } else if (c.rows == 0) {
      EXPECT_EQ(run.out, "null") << request;
    } else {
      const std::vector<std::string> ids = Change_ids(run.out);
      // Stops the test on a wrong count, since front() and back() need a non-empty list.
      ASSERT_EQ(ids.size(), static_cast<std::size_t>(c.rows)) << request;
      EXPECT_EQ(ids.front(), "55") << "newest first: " << request;
      // Ids run down from 55, so the last is 56 less the row count: 10 rows end at 46, 50 rows at
      // 6.
      EXPECT_EQ(ids.back(), std::to_string(56 - c.rows)) << request;
    }
  }
}

TEST_P(Recent_change_route, EditStandsForTheEmptyKind) {
  Change(1, "");
  // A stored "Edit" shows that the match is case-sensitive: only lower-case "edit" is turned into
  // the empty kind.
  Change(2, "Edit");
  Change(3, "move");
  struct Case {
    const char* request;
    std::vector<std::string> ids;
  } cases[] = {
      {R"({"limit":"10","set_type":"edit"})", {"1"}},
      {R"({"limit":"10","set_type":""})", {"1"}},
      {R"({"limit":"10"})", {"1"}},
      {R"({"limit":"10","set_type":"Edit"})", {"2"}},
      {R"({"limit":"10","set_type":"move"})", {"3"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Change_ids(Recent(c.request).out), c.ids) << c.request;
  EXPECT_EQ(Recent(R"({"limit":"10","set_type":"delete"})").out, "null");
}

TEST_P(Recent_change_route, HiddenRevisionsShowOnlyTheirFlagToOrdinaryRequesters) {
  Change(1, "", "O");
  // The flag "0" hides a revision just as "O" does; it is not read as false.
  Change(2, "", "0");
  wiki_->set_user("Boss", "acl", "admin");
  const std::string hidden_o = R"(["","","","","","","O","",""])";
  const std::string hidden_0 = R"(["","","","","","","0","",""])";
  // The newest change comes first, so the row flagged "0" (id 2) precedes the one flagged "O" (id
  // 1).
  EXPECT_EQ(Recent(R"({"limit":"5","ip":"Carol"})").out, "[" + hidden_0 + "," + hidden_o + "]");
  EXPECT_EQ(Recent(R"({"limit":"5"})").out, "[" + hidden_0 + "," + hidden_o + "]");
  const std::string for_admin = Recent(R"({"limit":"5","ip":"Boss"})").out;
  EXPECT_EQ(Change_ids(for_admin), (std::vector<std::string>{"2", "1"}));
  EXPECT_NE(for_admin.find(R"("note 1","+1","O",")"), std::string::npos) << for_admin;
}

TEST_P(Recent_change_route, AChangeWithoutItsRevisionIsListedEmpty) {
  Change(1);
  // Dated after every row that Change makes, so it sorts first and a limit of 1 returns it alone.
  wiki_->insert("rc", {{"id", "7"}, {"title", "Gone"}, {"date", "2026-12-02"}, {"type", ""}});
  EXPECT_EQ(Change_ids(Recent(R"({"limit":"5"})").out), (std::vector<std::string>{"7", "1"}));
  EXPECT_EQ(Recent(R"({"limit":"1"})").out, R"([["7","Gone","","","","","","",""]])");
  // The empty contributor is a user name: masked names show it as "user".
  wiki_->set_other("user_name_view", "O");
  EXPECT_EQ(Recent(R"({"limit":"1"})").out, R"([["7","Gone","","user","","","","user",""]])");
}

TEST_P(Recent_change_route, NullsAndMissingTablesWriteNothing) {
  for (const char* update :
       {"update rc set id = null where id = '1'", "update rc set title = null where id = '1'",
        "update history set date = null where id = '1'",
        "update history set ip = null where id = '1'",
        "update history set send = null where id = '1'",
        "update history set leng = null where id = '1'",
        "update history set hide = null where id = '1'",
        "update history set type = null where id = '1'"}) {
    // Both tables are emptied each round, because the ids are used again and the last update left
    // a null behind.
    wiki_->exec("delete from rc");
    wiki_->exec("delete from history");
    Change(1);
    // This row stays intact: an empty reply therefore means that one null drops the whole list,
    // not just its own row.
    Change(2);
    wiki_->exec(update);
    EXPECT_EQ(Recent(R"({"limit":"5"})").out, "") << update;
  }
  // The history table goes first, while rc still lists changes, so the failure is met at the
  // revisions; dropping rc then makes the list itself fail.
  wiki_->exec("drop table history");
  EXPECT_EQ(Recent(R"({"limit":"5"})").out, "");
  wiki_->exec("drop table rc");
  EXPECT_EQ(Recent(R"({"limit":"5"})").out, "");
}

TEST_P(Recent_change_route, ContributorsAreMaskedAndRendered) {
  Change(1, "", "", "10.0.0.1");
  Change(2, "", "", "10.0.0.2");
  Change(3, "", "", "Alice");
  wiki_->set_other("ip_view", "O");
  wiki_->set_other("user_name_view", "O");
  // The requester's own address stays readable and keeps its tool link, while the other address
  // becomes a ten-character token and the name becomes "user".
  const std::string out = Recent(R"({"limit":"5","ip":"10.0.0.2"})").out;
  EXPECT_NE(out.find(R"(["3","P3","2026-12-01 10:03","user","note 3","+3","","user",""])"),
            std::string::npos)
      << out;
  // Raw strings keep the backslashes, so this matches the reply's escaped text, not the decoded
  // HTML.
  EXPECT_NE(out.find(R"(["2","P2","2026-12-01 10:02","10.0.0.2","note 2","+2","","10.0.0.2 )"
                     R"(\u003ca href=\"/user/10.0.0.2\"\u003e(tool)\u003c/a\u003e",""])"),
            std::string::npos)
      << out;
  EXPECT_NE(
      out.find(R"(["1","P1","2026-12-01 10:01","5ae92f7525","note 1","+1","","5ae92f7525",""])"),
      std::string::npos)
      << out;
}

TEST_P(Recent_change_route, MissingLanguageFileTextPrecedesTheReplyOncePerLookup) {
  Change(1, "", "", "10.0.0.1");
  Change(2, "", "O", "Alice");  // hidden: no lookup for it
  Change(3, "", "", "Alice");
  // SetUp writes only ko-KR.json, so a lookup in this language finds no file.
  wiki_->set_other("language", "xx");
  const std::string error = "open ./lang/xx.json: no such file or directory";
  const std::string out = Recent(R"({"limit":"5"})").out;
  // Rows 3 and 1 each add the text once and hidden row 2 adds none, hence two copies with nothing
  // between them.
  EXPECT_EQ(out.substr(0, 2 * error.size()), error + error);
  // The JSON starts right after the second copy; the seven characters compared reach the opening
  // quote of the title.
  EXPECT_EQ(out.substr(2 * error.size(), 7), R"([["3",")") << out;
}

INSTANTIATE_FOR_BOTH_BACKENDS(Recent_change_route);

}  // namespace
