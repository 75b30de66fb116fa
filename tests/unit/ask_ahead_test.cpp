// Many single-row queries asked at once, in compound queries (a server) or in
// one join per query text (an SQLite file): their text, how their rows are
// told apart, and, on SQLite, on MariaDB and on MariaDB prepared as on a
// MySQL server (a request for the prepare, one for the run), that every
// answer they give is the single query's own, letter case, trailing spaces
// and duplicate rows included, and that the single queries that follow
// answer as they would without it. A big discussion runs no more queries
// than a small one once its lookups were asked ahead, in joins or, as a
// server would be asked (a test hook), in compound queries.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "route/kept.h"
#include "route/routes.h"
#include "sql/batch_query.h"
#include "sql/sql.h"
#include "support/db_set_forms.h"
#include "support/scratch_dir.h"
#include "support/wiki_db.h"

namespace {

constexpr std::string_view kAcl = "select data from user_set where id = ? and name = 'acl'";
constexpr std::string_view kTitle =
    "select data from user_set where name = 'user_title' and id = ?";
constexpr std::string_view kLanguage = "select data from other where name = 'language'";
constexpr std::string_view kRevision =
    "select date, ip from history where id = ? and title = ? and hide = ''";

TEST(Batch_query, TellsWhichTextsCanBeBranches) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {std::string(kAcl), true},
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
      {kLanguage, {}},
  };
  const std::vector<sql::Batch_query> one = sql::Build_batch_queries(branches, 500);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].text,
            "select 0, data from user_set where id = ? and name = 'acl' union all "
            "select 1, data from user_set where name = 'user_title' and id = ? union all "
            "select 2, data from other where name = 'language'");
  EXPECT_EQ(one[0].values, (std::vector<std::string_view>{"Alice", "Bob"}));
  EXPECT_EQ(one[0].first, 0u);
  EXPECT_EQ(one[0].count, 3u);

  const std::vector<sql::Batch_query> two = sql::Build_batch_queries(branches, 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].text, "select 0, data from other where name = 'language'");
  EXPECT_TRUE(two[1].values.empty());
  EXPECT_EQ(two[1].first, 2u);
  EXPECT_EQ(two[1].count, 1u);
  EXPECT_TRUE(sql::Build_batch_queries({}, 500).empty());
}

TEST(Batch_query, JoinsTheBranchesOfEachTextToTheirValues) {
  const std::vector<sql::Batch_branch> branches = {
      {kAcl, {"Alice"}},
      {kAcl, {"Bob"}},
      {kRevision, {"1", "Page"}},
      {kLanguage, {}},
      {"select data from other where name = '?' and data = ?", {"x"}},  // a quoted "?"
      {kTitle, {"Carol"}},
  };
  const std::vector<sql::Batch_query> queries = sql::Build_joined_queries(branches, 500);
  ASSERT_EQ(queries.size(), 3u);  // no join for a text without values, nor for a quoted "?"
  EXPECT_EQ(queries[0].text,
            "select case when (id = ?1) + (id = ?2) = 1 then case when id = ?1 then 0 when id = "
            "?2 then 1 end else -1 end, data from user_set where name = 'acl' and (id) in "
            "(values (?1), (?2))");
  EXPECT_EQ(queries[0].values, (std::vector<std::string_view>{"Alice", "Bob"}));
  EXPECT_EQ(queries[0].count, 2u);
  EXPECT_EQ(queries[1].text,
            "select case when (id = ?1 and title = ?2) = 1 then case when id = ?1 and title = ?2 "
            "then 0 end else -1 end, date, ip from history where hide = '' and (id, title) in "
            "(values (?1, ?2))");
  EXPECT_EQ(queries[1].values, (std::vector<std::string_view>{"1", "Page"}));
  EXPECT_EQ(queries[2].first, 5u);
  EXPECT_EQ(queries[2].text,
            "select case when (id = ?1) = 1 then case when id = ?1 then 0 end else -1 end, data "
            "from user_set where name = 'user_title' and (id) in (values (?1))");

  // Keys that compare by bytes tell their rows' branches themselves.
  const auto id_exact = [](std::string_view, std::string_view column) { return column == "id"; };
  const std::vector<sql::Batch_query> exact = sql::Build_joined_queries(branches, 500, id_exact);
  ASSERT_EQ(exact.size(), 3u);
  EXPECT_EQ(exact[0].text, "select id, data from user_set where name = 'acl' and id in (?1, ?2)");
  EXPECT_EQ(exact[0].key_width, 1u);
  EXPECT_EQ(exact[1].text, queries[1].text);  // "title" is not said to compare by bytes
  EXPECT_EQ(exact[1].key_width, 0u);
  const std::vector<sql::Batch_query> both_exact =
      sql::Build_joined_queries(std::span(branches).subspan(2, 1), 500,
                                [](std::string_view, std::string_view) { return true; });
  ASSERT_EQ(both_exact.size(), 1u);
  EXPECT_EQ(both_exact[0].text,
            "select id, title, date, ip from history where hide = '' and (id, title) in (values "
            "(?1, ?2))");
  EXPECT_EQ(both_exact[0].key_width, 2u);

  // For one use, only joins without a case that stand for enough queries.
  std::vector<sql::Batch_branch> many = {{kAcl, {"Alice"}}, {kAcl, {"Bob"}}, {kAcl, {"Carol"}}};
  for (const char* id : {"Alice", "Bob", "Carol"}) many.push_back({kRevision, {id, "Page"}});
  many.push_back({kTitle, {"Alice"}});
  many.push_back({kTitle, {"Bob"}});
  const std::vector<sql::Batch_query> one_use =
      sql::Build_joined_queries(many, 500, id_exact, true);
  ASSERT_EQ(one_use.size(), 1u);
  EXPECT_EQ(one_use[0].text,
            "select id, data from user_set where name = 'acl' and id in (?1, ?2, ?3)");
  EXPECT_EQ(sql::kLeastBranchesForOneUse, 3u) << "the texts of two branches above";

  const std::vector<sql::Batch_query> split = sql::Build_joined_queries(branches, 1);
  ASSERT_EQ(split.size(), 4u);
  EXPECT_EQ(split[1].first, 1u);
  EXPECT_EQ(split[1].values, (std::vector<std::string_view>{"Bob"}));
}

TEST(Batch_query, AnswersOnlyBranchesThatMatchedAtMostOneRow) {
  sql::Batch_query query;
  query.count = 4;
  sql::Batch_answers answers(query, 2);
  EXPECT_TRUE(answers.add_row({"0", "a", "b"}));
  EXPECT_TRUE(answers.add_row({"2", "first", "x"}));
  EXPECT_TRUE(answers.add_row({"2", "second", "y"}));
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
  const std::optional<sql::Single_row> no_row = answers.answer(1);
  ASSERT_TRUE(no_row);
  EXPECT_EQ(no_row->status, sql::Row_status::no_row);
  EXPECT_FALSE(answers.answer(2));  // several rows: only the single query knows its first
  EXPECT_FALSE(answers.answer(4));
}

// Rows that start with their keys belong to the branch of exactly those
// bytes; keys that only look alike, or that no branch asked, are foreign.
TEST(Batch_query, RowsThatStartWithTheirKeysAreTheBranchOfThoseBytes) {
  sql::Batch_query query;
  query.values = {"1", "Page", "12", "Page", "1", "2Page"};
  query.count = 3;
  query.key_width = 2;
  sql::Batch_answers answers(query, 1);
  EXPECT_TRUE(answers.add_row({"12", "Page", "b"}));
  EXPECT_TRUE(answers.add_row({"1", "2Page", "c"}));
  EXPECT_TRUE(answers.add_row({"1", "2Page", "c again"}));
  for (const std::vector<std::string>& foreign : {std::vector<std::string>{"1", "page", "x"},
                                                  {"1Page", "", "x"},
                                                  {"1", "Page "},
                                                  {"0", "x"}}) {
    EXPECT_FALSE(answers.add_row(foreign)) << foreign[0] << "/" << foreign[1];
  }
  ASSERT_TRUE(answers.answer(0));
  EXPECT_EQ(answers.answer(0)->status, sql::Row_status::no_row);
  ASSERT_TRUE(answers.answer(1));
  EXPECT_EQ(answers.answer(1)->columns, (std::vector<std::string>{"b"}));
  EXPECT_FALSE(answers.answer(2));
}

class Ask_ahead : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    wiki_ = Make_test_wiki(GetParam() == "sqlite" ? "sqlite" : "mysql", "ask_ahead_" + GetParam());
    if (!wiki_) return;
    run_.emplace(0, &kept_, Options());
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
    wiki_->set_other("language", "en-US");
    wiki_->exec(
        "insert into history (id, title, date, ip, hide) values ('1', 'Page', 'd1', 'Alice', ''), "
        "('2', 'Page', 'd2', 'Bob', 'O')");
  }
  // As on MySQL servers, which lack MariaDB's direct execution.
  sql::Connection_options Options() const {
    return {.prepare_mysql_statements_apart = GetParam() == "mysql_prepared_apart"};
  }

  // The single query's own answer, in a run of its own.
  sql::Single_row Single(const sql::Batch_branch& query, int columns) const {
    Request own(0, nullptr, Options());
    Db_handle db = Open(own, *wiki_);
    std::optional<sql::Statement> statement = db.prepare(query.text);
    if (!statement) return sql::Single_row::Failed();
    for (std::size_t index = 0; index < query.values.size(); ++index) {
      statement->bind_text(static_cast<int>(index) + 1, query.values[index]);
    }
    return statement->query_row(columns);
  }

  // How many rows the query finds, in a run of its own.
  std::size_t Matches(const sql::Batch_branch& query) const {
    Request own(0, nullptr, Options());
    Db_handle db = Open(own, *wiki_);
    std::optional<sql::Statement> statement = db.prepare(query.text);
    if (!statement) return 0;
    for (std::size_t index = 0; index < query.values.size(); ++index) {
      statement->bind_text(static_cast<int>(index) + 1, query.values[index]);
    }
    std::optional<sql::Cursor> cursor = statement->query(1);
    std::size_t count = 0;
    std::vector<std::string> row;
    while (cursor && cursor->next(row) == sql::Cursor_step::row) ++count;
    return count;
  }

  std::unique_ptr<Wiki_db> wiki_;
  // The run the tests' handles read in, after SetUp wrote the data, as a
  // co-process's request: a file is asked ahead only where the statements
  // are kept for later requests.
  Kept kept_;
  std::optional<Request> run_;
};

std::string Shown(const sql::Single_row& row) {
  std::string shown = row.status == sql::Row_status::row      ? "row"
                      : row.status == sql::Row_status::no_row ? "no row"
                                                              : "failed";
  for (const std::string& column : row.columns) shown += " [" + column + "]";
  return shown;
}

TEST_P(Ask_ahead, AnswersAreTheSingleQueriesOwn) {
  std::vector<sql::Batch_branch> queries = {{kLanguage, {}}};
  for (const char* id : {"Alice", "alice", "ALICE ", "Bob", "Bob ", "Carol", "Dave", "Erin", ""}) {
    queries.push_back({kAcl, {id}});
    queries.push_back({kTitle, {id}});
  }
  queries.push_back({kAcl, {"Alice"}});                                      // asked twice
  queries.push_back({"select data from user_set order by id limit 1", {}});  // cannot join

  Db_handle db = Open(*run_, *wiki_);
  const std::vector<std::optional<sql::Single_row>> answers = db.ask_ahead(queries, 1);
  ASSERT_EQ(answers.size(), queries.size());
  std::size_t answered = 0;
  for (std::size_t index = 0; index < queries.size(); ++index) {
    const sql::Batch_branch& query = queries[index];
    const std::string asked =
        std::string(query.text) +
        (query.values.empty() ? "" : " [" + std::string(query.values[0]) + "]");
    const sql::Single_row single = Single(query, 1);
    if (answers[index]) {
      ++answered;
      EXPECT_EQ(Shown(*answers[index]), Shown(single)) << asked;
    }
    // Afterwards, and whether or not it was answered ahead, the single query
    // answers as the database does.
    EXPECT_EQ(Shown(single), Shown(Single(query, 1))) << asked;
  }
  // Carol has two rows, and so has Dave under MySQL's collation: only their
  // single queries can tell which comes first. The last query is no plain
  // one. On a file, the text without values is asked on its own instead of
  // Dave.
  EXPECT_EQ(answered, queries.size() - 3);
  EXPECT_FALSE(answers.back());
}

// A one-shot run's statements end with it: a file's join prepared for one
// use is asked only where it saves several single queries and needs no
// `case` to tell its rows apart.
TEST_P(Ask_ahead, AOneShotRunAsksAFileOnlyJoinsThatPay) {
  if (GetParam() != "sqlite") GTEST_SKIP() << "a server is asked in compound queries in any run";
  wiki_->exec("create table user_nocase (id text collate nocase, name text, data text)");
  wiki_->exec("insert into user_nocase values ('Alice', 'acl', 'admin'), ('Bob', 'acl', 'user')");
  constexpr std::string_view kNocase = "select data from user_nocase where id = ? and name = 'acl'";
  const std::vector<sql::Batch_branch> queries = {
      {kAcl, {"Alice"}},    {kAcl, {"Bob "}},   {kAcl, {"alice"}},   {kTitle, {"Alice"}},
      {kNocase, {"Alice"}}, {kNocase, {"bob"}}, {kNocase, {"Carol"}}};
  Request one_shot(0, nullptr, Options());
  Db_handle db = Open(one_shot, *wiki_);
  const std::vector<std::optional<sql::Single_row>> answers = db.ask_ahead(queries, 1);
  ASSERT_EQ(answers.size(), queries.size());
  for (std::size_t index = 0; index < queries.size(); ++index) {
    EXPECT_EQ(answers[index].has_value(), queries[index].text == kAcl) << index;
    if (answers[index]) {
      EXPECT_EQ(Shown(*answers[index]), Shown(Single(queries[index], 1)));
    }
  }
  EXPECT_EQ(Shown(Single(queries[3], 1)), "row [<b>A</b>]");
}

// On a file, keys that a column's comparison takes for one another (a
// collation that ignores case, a numeric affinity) must not be asked as if
// each row could pass one key only: each answer is still the single query's.
TEST_P(Ask_ahead, KeysThatOneRowPassesAreAnsweredAsTheSingleQueries) {
  if (GetParam() != "sqlite") GTEST_SKIP() << "a server's compound query numbers no row twice";
  wiki_->exec("create table user_nocase (id text collate nocase, name text, data text)");
  wiki_->exec("insert into user_nocase values ('Alice', 'acl', 'admin'), ('Bob', 'acl', 'user')");
  wiki_->exec("create table user_numbered (id integer, name text, data text)");
  wiki_->exec("insert into user_numbered values (1, 'acl', 'one'), (2, 'acl', 'two')");
  const std::vector<std::pair<std::string_view, std::vector<const char*>>> cases = {
      {"select data from user_nocase where id = ? and name = 'acl'",
       {"Alice", "alice", "ALICE", "Bob", "bob", "Carol"}},
      {"select data from user_numbered where id = ? and name = 'acl'",
       {"1", "1.0", "01", "2", "3"}},
  };
  for (const auto& [text, keys] : cases) {
    std::vector<sql::Batch_branch> queries;
    for (const char* key : keys) queries.push_back({text, {key}});
    Db_handle db = Open(*run_, *wiki_);
    const std::vector<std::optional<sql::Single_row>> answers = db.ask_ahead(queries, 1);
    ASSERT_EQ(answers.size(), queries.size());
    for (std::size_t index = 0; index < queries.size(); ++index) {
      const std::string single = Shown(Single(queries[index], 1));
      if (answers[index]) {
        EXPECT_EQ(Shown(*answers[index]), single) << text << " " << keys[index];
      }
    }
    EXPECT_EQ(Shown(Single(queries[1], 1)), Shown(Single(queries[0], 1))) << text;
  }
}

TEST_P(Ask_ahead, SeveralColumnsAndValuesPerQuery) {
  const std::vector<sql::Batch_branch> queries = {
      {kRevision, {"1", "Page"}}, {kRevision, {"2", "Page"}}, {kRevision, {"1", "page"}}};
  Db_handle db = Open(*run_, *wiki_);
  const std::vector<std::optional<sql::Single_row>> answers = db.ask_ahead(queries, 2);
  ASSERT_EQ(answers.size(), 3u);
  for (std::size_t index = 0; index < queries.size(); ++index) {
    const sql::Single_row single = Single(queries[index], 2);
    ASSERT_TRUE(answers[index]);
    EXPECT_EQ(Shown(*answers[index]), Shown(single));
  }
  EXPECT_EQ(Shown(Single(queries[0], 2)), "row [d1] [Alice]");
  EXPECT_EQ(Shown(Single(queries[1], 2)), "no row");
  EXPECT_EQ(Shown(Single(queries[2], 2)), GetParam() == "sqlite" ? "no row" : "row [d1] [Alice]");
}

// A NULL cannot be read as text: the compound or join that meets one gives
// nothing, and each of its queries then meets it, or not, on its own.
TEST_P(Ask_ahead, AnUnreadableRowLeavesEveryQueryToItself) {
  wiki_->set_user("Nully", "user_title", std::nullopt);
  const std::vector<sql::Batch_branch> queries = {
      {kTitle, {"Alice"}}, {kTitle, {"Nully"}}, {kAcl, {"Alice"}}};
  Db_handle db = Open(*run_, *wiki_);
  const std::vector<std::optional<sql::Single_row>> answers = db.ask_ahead(queries, 1);
  EXPECT_FALSE(answers[0]);
  EXPECT_FALSE(answers[1]);
  // A file's join of another text is not touched by it.
  EXPECT_EQ(answers[2].has_value(), GetParam() == "sqlite");
  EXPECT_EQ(Shown(Single(queries[0], 1)), "row [<b>A</b>]");
  EXPECT_EQ(Shown(Single(queries[1], 1)), "failed");
  EXPECT_EQ(Shown(Single(queries[2], 1)), "row [admin]");
}

TEST_P(Ask_ahead, AMissingTableAnswersNothingAhead) {
  wiki_->exec("drop table user_set");
  const std::vector<sql::Batch_branch> queries = {{kLanguage, {}}, {kAcl, {"Alice"}}};
  Db_handle db = Open(*run_, *wiki_);
  // The compound that holds the missing table fails as a whole, and so does
  // a file's join of it; a text without values is asked on its own.
  for (const std::optional<sql::Single_row>& answer : db.ask_ahead(queries, 1)) {
    EXPECT_FALSE(answer);
  }
  EXPECT_EQ(Shown(Single(queries[0], 1)), "row [en-US]");
  EXPECT_EQ(Shown(Single(queries[1], 1)), "failed");
}

TEST_P(Ask_ahead, GivesWhatEachSingleQueryGivesOrNothing) {
  std::vector<sql::Batch_branch> branches;
  for (const char* id : {"Alice", "alice", "ALICE ", "Bob", "Bob ", "Bob  ", "Carol", "Dave",
                         "DAVE", "Erin", "", " "}) {
    branches.push_back({kAcl, {id}});
    branches.push_back({kTitle, {id}});
  }
  branches.push_back({"select data from other where name = 'language'", {}});

  // Several queries, so that branch numbers start again in each; joins on
  // SQLite only, whose VALUES lists name their columns column1, column2...
  Db_handle handle = Open(*run_, *wiki_);
  std::size_t answered = 0;
  std::vector<sql::Batch_query> queries = sql::Build_batch_queries(branches, 7);
  if (GetParam() == "sqlite") {
    std::vector<sql::Batch_branch> grouped = branches;
    std::stable_partition(grouped.begin(), grouped.end(),
                          [](const sql::Batch_branch& branch) { return branch.text == kAcl; });
    branches.insert(branches.end(), grouped.begin(), grouped.end());
    for (sql::Batch_query& joined : sql::Build_joined_queries(grouped, 7)) {
      joined.first += grouped.size();
      queries.push_back(std::move(joined));
    }
  }
  for (const sql::Batch_query& query : queries) {
    std::optional<sql::Statement> statement = handle.prepare(query.text);
    ASSERT_TRUE(statement) << query.text;
    for (std::size_t index = 0; index < query.values.size(); ++index) {
      statement->bind_text(static_cast<int>(index) + 1, query.values[index]);
    }
    std::optional<sql::Cursor> cursor = statement->query(2);
    ASSERT_TRUE(cursor);
    sql::Batch_answers answers(query, 1);
    std::vector<std::string> row;
    while (cursor->next(row) == sql::Cursor_step::row) ASSERT_TRUE(answers.add_row(row));

    for (std::size_t number = 0; number < query.count; ++number) {
      const sql::Batch_branch& branch = branches[query.first + number];
      const std::string key = branch.values.empty() ? "" : std::string(branch.values[0]);
      SCOPED_TRACE(std::string(branch.text) + " with [" + key + "]");
      const std::optional<sql::Single_row> answer = answers.answer(number);
      if (!answer) {
        EXPECT_GE(Matches(branch), 2u);
        continue;
      }
      ++answered;
      const sql::Single_row single = Single(branch, 1);
      EXPECT_EQ(answer->status, single.status);
      EXPECT_EQ(answer->columns, single.columns);
    }
  }
  // Most keys match one row or none on either back end.
  EXPECT_GE(answered, branches.size() - (GetParam() == "sqlite" ? 16 : 8));
}

INSTANTIATE_TEST_SUITE_P(Backends, Ask_ahead,
                         testing::Values("sqlite", "mysql", "mysql_prepared_apart"),
                         [](const testing::TestParamInfo<std::string>& param_info) {
                           return param_info.param;
                         });

// A discussion of many posts by `users` users (and as many addresses), every
// setting a rendering reads present for each, rendered for `my_ip`.
class Ask_ahead_discussion : public testing::TestWithParam<bool> {
 protected:
  // The queries that reached the database for the whole request.
  std::size_t Runs_for_topic(int users, const std::string& user_name_view,
                             const std::string& my_ip) {
    const std::unique_ptr<Wiki_db> wiki =
        Wiki_db::Sqlite(dir_.path() + "/topic_" + std::to_string(users) + user_name_view + my_ip);
    const std::string numbers =
        "with recursive n(i) as (select 1 union all select i + 1 from n "
        "where i < " +
        std::to_string(users) + ") ";
    wiki->exec("insert into topic (code, id, data, date, ip, block, top) " + numbers +
               "select '1', i, 'post', 'date', 'User ' || i, '', '' from n union all "
               "select '1', i + 100000, 'post', 'date', '10.0.0.' || i, '', '' from n");
    for (const char* setting :
         {"acl", "level", "experience", "sub_user_name", "user_name", "user_title"}) {
      wiki->exec("insert into user_set (id, name, data) " + numbers + "select 'User ' || i, '" +
                 setting + "', 'x' || i from n");
    }
    wiki->set_user("Boss", "acl", "owner");
    wiki->set_other("ip_view", "on");
    wiki->set_other("user_name_view", user_name_view);
    wiki->set_other("language", "en-US");

    // Asked ahead as of a server, in compound queries, or as of a file, in
    // joins.
    Kept kept;
    Request request(0, &kept, {.ask_ahead_of_sqlite = GetParam()});
    const Route_reply reply =
        Run_route(*Find_route("api_topic"),
                  {wiki->db_set_json(), R"({"topic_num":"1","ip":")" + my_ip + R"("})"}, request);
    const std::size_t runs = request.connections().backend_runs();
    if (!reply.reply) {
      ADD_FAILURE() << "no reply";
      return runs;
    }
    EXPECT_NE(reply.reply->find(R"("id":")" + std::to_string(100000 + users) + "\""),
              std::string::npos)
        << "every post is listed";
    return runs;
  }

  Scratch_dir dir_;
};

TEST_P(Ask_ahead_discussion, ABigDiscussionRunsNoMoreQueriesThanASmallOne) {
  // Between them, the two requesters read every setting a rendering may:
  // the administrator sees names unmasked, with levels; the reader sees the
  // display names that mask them.
  for (const auto& [user_name_view, my_ip] : std::vector<std::pair<std::string, std::string>>{
           {"on", "Boss"}, {"", "Reader"}, {"on", "Reader"}}) {
    SCOPED_TRACE(my_ip + " with user_name_view \"" + user_name_view + "\"");
    const std::size_t small = Runs_for_topic(2, user_name_view, my_ip);
    const std::size_t big = Runs_for_topic(300, user_name_view, my_ip);
    // A compound query takes at most 500 branches: 300 users' settings take
    // a few more of them. A setting left out of asking ahead costs one run
    // for each of the 300 contributors instead.
    EXPECT_LE(big, small + 4) << "small " << small << ", big " << big;
    EXPECT_GE(small, 2u);  // the list and one compound query at least
  }
}

INSTANTIATE_TEST_SUITE_P(AsServerOrFile, Ask_ahead_discussion, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param_info) {
                           return param_info.param ? "compound" : "joined";
                         });

}  // namespace
