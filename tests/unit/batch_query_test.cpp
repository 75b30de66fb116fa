// Compound queries that ask many single-row queries at once: their text, how
// their rows are told apart, and, on both back ends, that every answer they
// give is the single query's own, letter case and trailing spaces included.
#include "sql/batch_query.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/request_decoder.h"
#include "route/tool/db_connect.h"
#include "support/wiki_db.h"

namespace {

// The id placeholder comes last in one text and first in the other, so binding has to follow the
// order of the question marks, not the shape of the condition. Each text takes exactly one value.
constexpr char kAcl[] = "select data from user_set where id = ? and name = 'acl'";
constexpr char kTitle[] = "select data from user_set where name = 'user_title' and id = ?";

// A branch has to stay a complete select once "union all" is put after it. An order by or limit
// would apply to the whole compound, and a text with its own union, group by, with clause or
// second statement is refused too. So is "select 1", which reads from no table.
TEST(Batch_query, TellsWhichTextsCanBeBranches) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {kAcl, true},
      {"SELECT data FROM other WHERE name = 'language'", true},
      {"select date, ip from history where id = ? and title = ?", true},
      {"select id from topic where code = ? order by id + 0 desc limit 1", false},
      {"select title from data limit 1", false},
      {"select data from other where name = 'a' union select 'b' from other", false},
      {"select count(*) from other group by name", false},
      {"select 1; select 2", false},
      {"with x as (select 1) select * from x", false},
      {"select 1", false},
  };
  for (const auto& [text, batchable] : cases) EXPECT_EQ(sql::Batchable(text), batchable) << text;
}

TEST(Batch_query, NumbersEachBranchAndSplitsIntoQueriesOfAtMostTheGivenSize) {
  const std::vector<sql::Batch_branch> branches = {
      {kAcl, {"Alice"}},
      {kTitle, {"Bob"}},
      {"select data from other where name = 'language'", {}},
  };
  // The limit of 500 is far above three branches, so everything lands in one query and the numbers
  // run from 0 to 2.
  const std::vector<sql::Batch_query> one = sql::Build_batch_queries(branches, 500);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].text,
            "select 0, data from user_set where id = ? and name = 'acl' union all "
            "select 1, data from user_set where name = 'user_title' and id = ? union all "
            "select 2, data from other where name = 'language'");
  // Values are joined in branch order and the third branch adds none, so "Alice" is parameter 1
  // and "Bob" parameter 2. They are string views and own no text: whatever holds the values must
  // outlive the query.
  EXPECT_EQ(one[0].values, (std::vector<std::string_view>{"Alice", "Bob"}));
  EXPECT_EQ(one[0].first, 0u);
  EXPECT_EQ(one[0].count, 3u);

  // With a limit of 2 the third branch moves to a second query and is numbered 0 again. Its first
  // is 2, so adding the row's number gives back its place in the list: 2 + 0 = 2.
  const std::vector<sql::Batch_query> two = sql::Build_batch_queries(branches, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].text, "select 0, data from other where name = 'language'");
  EXPECT_TRUE(two[1].values.empty());
  EXPECT_EQ(two[1].first, 2u);
  EXPECT_EQ(two[1].count, 1u);
  EXPECT_TRUE(sql::Build_batch_queries({}, 500).empty());
}

// Four branches of two columns each, so a valid row has three fields: the branch number and then
// the two columns.
TEST(Batch_query, AnswersOnlyBranchesThatMatchedAtMostOneRow) {
  sql::Batch_answers answers(4, 2);
  EXPECT_TRUE(answers.add_row({"0", "a", "b"}));
  EXPECT_TRUE(answers.add_row({"2", "first", "x"}));
  EXPECT_TRUE(answers.add_row({"2", "second", "y"}));
  // The number must be a whole decimal from 0 to 3 and the row must have exactly three fields. Two
  // of these rows carry the valid number 1 but the wrong width; counting them would spoil the
  // check of branch 1 below.
  for (const std::vector<std::string>& foreign : {std::vector<std::string>{"4", "a", "b"},
                                                  {"-1", "a", "b"},
                                                  {"1x", "a", "b"},
                                                  {"", "a", "b"},
                                                  {"1", "too few"},
                                                  {"1", "a", "b", "too many"}}) {
    EXPECT_FALSE(answers.add_row(foreign)) << foreign[0];
  }

  const std::optional<sql::Single_row> one_row = answers.answer(0);
  ASSERT_TRUE(one_row);
  EXPECT_EQ(one_row->status, sql::Row_status::row);
  EXPECT_EQ(one_row->columns, (std::vector<std::string>{"a", "b"}));
  // No row is an answer in its own right, unlike the empty optional, which sends the caller back
  // to the single query.
  const std::optional<sql::Single_row> no_row = answers.answer(1);
  ASSERT_TRUE(no_row);
  EXPECT_EQ(no_row->status, sql::Row_status::no_row);
  EXPECT_FALSE(answers.answer(2));  // several rows: only the single query knows its first
  EXPECT_FALSE(answers.answer(4));
}

class Batch_query_on : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    wiki_ = Make_test_wiki(GetParam(), "batch_query");
    if (!wiki_) return;
    // The ids differ only in letter case or a trailing space, or are empty or given twice, because
    // back ends may disagree on which of them are equal. The test asks the same back end both ways
    // and expects no fixed result.
    for (const auto& [id, data] :
         std::vector<std::pair<std::string, std::string>>{{"Alice", "admin"},
                                                          {"Bob ", "spaced"},
                                                          {"Carol", "one"},
                                                          {"Carol", "two"},
                                                          {"Dave", "dave"},
                                                          {"dave", "lower dave"},
                                                          {"", "nobody"}}) {
      wiki_->set_user(id, "acl", data);
    }
    wiki_->set_user("Alice", "user_title", "<b>A</b>");
  }

  // Each call makes a new handle. It throws because a gtest ASSERT cannot leave a function that
  // returns a value.
  Db_handle Open() const {
    std::optional<Db_handle> handle = DB_connect(Decode_request_map(wiki_->db_set_json()));
    if (!handle) throw std::runtime_error("DB_connect gave no handle");
    return std::move(*handle);
  }

  // Runs the branch alone to get the answer the compound query must reproduce. It uses a handle of
  // its own, since the test's compound cursor is still in scope when this is called.
  sql::Single_row Single(const sql::Batch_branch& branch) const {
    Db_handle handle = Open();
    std::optional<sql::Statement> statement = handle.prepare(branch.text);
    if (!statement) return {};
    // Parameters count from 1 and the vector from 0, so values[0] goes to parameter 1.
    for (std::size_t index = 0; index < branch.values.size(); ++index) {
      statement->bind_text(static_cast<int>(index) + 1, branch.values[index]);
    }
    return statement->query_row(1);
  }

  // How many rows the branch's query finds.
  std::size_t Matches(const sql::Batch_branch& branch) const {
    Db_handle handle = Open();
    std::optional<sql::Statement> statement = handle.prepare(branch.text);
    if (!statement) return 0;
    for (std::size_t index = 0; index < branch.values.size(); ++index) {
      statement->bind_text(static_cast<int>(index) + 1, branch.values[index]);
    }
    // A failed prepare or query leaves the count at 0, which then fails the caller's check for at
    // least two rows.
    std::optional<sql::Cursor> cursor = statement->query(1);
    std::size_t count = 0;
    std::vector<std::string> row;
    while (cursor && cursor->next(row) == sql::Cursor_step::row) ++count;
    return count;
  }

  std::unique_ptr<Wiki_db> wiki_;
};

TEST_P(Batch_query_on, GivesWhatEachSingleQueryGivesOrNothing) {
  std::vector<sql::Batch_branch> branches;
  // Twelve ids with two texts each, and the query without parameters, make 25 branches. At most 7
  // to a query, that is four queries of 7, 7, 7 and 4.
  for (const char* id : {"Alice", "alice", "ALICE ", "Bob", "Bob ", "Bob  ", "Carol", "Dave",
                         "DAVE", "Erin", "", " "}) {
    branches.push_back({kAcl, {id}});
    branches.push_back({kTitle, {id}});
  }
  branches.push_back({"select data from other where name = 'language'", {}});

  // Several queries, so that branch numbers start again in each.
  Db_handle handle = Open();
  std::size_t answered = 0;
  for (const sql::Batch_query& query : sql::Build_batch_queries(branches, 7)) {
    std::optional<sql::Statement> statement = handle.prepare(query.text);
    ASSERT_TRUE(statement) << query.text;
    // The values of all the query's branches form one flat list, so the position runs on across
    // branches.
    for (std::size_t index = 0; index < query.values.size(); ++index) {
      statement->bind_text(static_cast<int>(index) + 1, query.values[index]);
    }
    std::optional<sql::Cursor> cursor = statement->query(2);
    ASSERT_TRUE(cursor);
    // Made anew for each query because the numbers restart. The row has two columns, but only one
    // belongs to the branch; the other is its number.
    sql::Batch_answers answers(query.count, 1);
    std::vector<std::string> row;
    while (cursor->next(row) == sql::Cursor_step::row) ASSERT_TRUE(answers.add_row(row));

    for (std::size_t number = 0; number < query.count; ++number) {
      // In the second query first is 7, so number 3 is branch 10: the acl text with "Bob" and two
      // spaces.
      const sql::Batch_branch& branch = branches[query.first + number];
      const std::string key = branch.values.empty() ? "" : std::string(branch.values[0]);
      SCOPED_TRACE(std::string(branch.text) + " with [" + key + "]");
      const std::optional<sql::Single_row> answer = answers.answer(number);
      // A missing answer is accepted only if the branch really finds several rows, so the batch
      // cannot pass by giving up on easy ones.
      if (!answer) {
        EXPECT_GE(Matches(branch), 2u);
        continue;
      }
      ++answered;
      const sql::Single_row single = Single(branch);
      EXPECT_EQ(answer->status, single.status);
      EXPECT_EQ(answer->columns, single.columns);
    }
  }
  // Most keys match one row or none on either back end.
  EXPECT_GE(answered, branches.size() - 8);
}

INSTANTIATE_TEST_SUITE_P(Backends, Batch_query_on, testing::Values("sqlite", "mysql"));

}  // namespace
