// Many single-row queries asked at once, in compound queries (a server) or in
// one join per query text (an SQLite file): their text, how their rows are
// told apart, and, on SQLite, on MariaDB and on MariaDB prepared as on a
// MySQL server (a request for the prepare, one for the run), that every
// answer they give is the single query's own, letter case, trailing spaces
// and duplicate rows included, and that the single queries that follow
// answer as they would without it. Which form each lookup is asked in is
// the plan's (ask_ahead_plan_test.cpp); that a big discussion costs a server
// no more statements than a small one is counted by the server itself
// (tests/serial/turns_test.cpp).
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
#include "support/wiki_db.h"

namespace {

constexpr std::string_view kAcl = "select data from user_set where id = ? and name = 'acl'";
constexpr std::string_view kTitle =
    "select data from user_set where name = 'user_title' and id = ?";
constexpr std::string_view kLanguage = "select data from other where name = 'language'";
constexpr std::string_view kRevision =
    "select date, ip from history where id = ? and title = ? and hide = ''";

std::string Shown(const sql::Single_row& row) {
  std::string shown = row.status == sql::Row_status::row      ? "row"
                      : row.status == sql::Row_status::no_row ? "no row"
                                                              : "failed";
  for (const std::string& column : row.columns) shown += " [" + column + "]";
  return shown;
}

std::string Shown_answer(const std::optional<sql::Single_row>& answer) {
  return answer ? Shown(*answer) : "none";
}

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

// Each term of a compound names itself and the ranges of keys and constants
// its rows pass: one branch's are its own, a family's the database finds.
TEST(Batch_query, NumbersEachTermAndSplitsIntoQueriesOfAtMostTheGivenSize) {
  const std::vector<sql::Batch_branch> branches = {
      {kAcl, {"Alice"}},
      {kTitle, {"Bob"}},
      {kLanguage, {}},
  };
  const std::vector<sql::Batch_query> one = sql::Build_batch_queries(branches, 500);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].text,
            "select 0, case when id = ? then 1 when id = ? then 2 end, case when id = ? then 2 "
            "when id = ? then 1 end, case when name = 'acl' then 1 when name = 'user_title' then "
            "2 end, case when name = 'user_title' then 2 when name = 'acl' then 1 end, data from "
            "user_set where id in (?, ?) and name in ('acl', 'user_title') union all "
            "select 1, 1, 1, 1, 1, data from other where name = 'language'");
  EXPECT_EQ(one[0].values,
            (std::vector<std::string_view>{"Alice", "Bob", "Bob", "Alice", "Alice", "Bob"}));
  EXPECT_EQ(one[0].first, 0u);
  EXPECT_EQ(one[0].count, 3u);
  EXPECT_EQ(one[0].label, sql::Row_label::term_and_ranges);
  ASSERT_EQ(one[0].terms.size(), 2u);
  // Alice's acl and Bob's title; nobody asked Alice's title or Bob's acl.
  EXPECT_EQ(one[0].terms[0].keys, 2u);
  EXPECT_EQ(one[0].terms[0].constants, 2u);
  EXPECT_EQ(one[0].terms[0].cells, (std::vector<std::optional<std::size_t>>{0, {}, {}, 1}));
  EXPECT_EQ(one[0].terms[1].cells, (std::vector<std::optional<std::size_t>>{2}));

  const std::vector<sql::Batch_query> mysql =
      sql::Build_batch_queries(branches, 500, sql::Dialect::mysql);
  ASSERT_EQ(mysql.size(), 1u);
  EXPECT_EQ(mysql[0].text,
            "select 0, field(id, ?, ?), 3 - field(id, ?, ?), field(name, 'acl', 'user_title'), "
            "3 - field(name, 'user_title', 'acl'), data from user_set where id in (?, ?) and "
            "name in ('acl', 'user_title') union all select 1, 1, 1, 1, 1, data from other "
            "where name = 'language'");

  // Wiki-wide settings are a family with no key.
  const std::vector<sql::Batch_branch> wiki_wide = {
      {kLanguage, {}}, {"select data from other where name = 'ip_view'", {}}};
  const std::vector<sql::Batch_query> other =
      sql::Build_batch_queries(wiki_wide, 500, sql::Dialect::mysql);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].text,
            "select 0, 1, 1, field(name, 'language', 'ip_view'), 3 - field(name, 'ip_view', "
            "'language'), data from other where name in ('language', 'ip_view')");
  EXPECT_TRUE(other[0].values.empty());

  // One term a query, and one key a term.
  const std::vector<sql::Batch_query> three = sql::Build_batch_queries(branches, 1);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[1].text,
            "select 0, 1, 1, 1, 1, data from user_set where name = 'user_title' and id = ?");
  EXPECT_EQ(three[1].values, (std::vector<std::string_view>{"Bob"}));
  EXPECT_EQ(three[2].text, "select 0, 1, 1, 1, 1, data from other where name = 'language'");
  EXPECT_TRUE(three[2].values.empty());
  EXPECT_EQ(three[2].first, 2u);
  EXPECT_EQ(three[2].count, 1u);
  EXPECT_TRUE(sql::Build_batch_queries({}, 500).empty());
}

// Only texts that differ in one constant compared with one column, and ask
// by at most one key, are a family.
TEST(Batch_query, TellsTheFamilyOfAText) {
  EXPECT_EQ(sql::Family_of(kAcl), sql::Family_of(kTitle));
  EXPECT_EQ(sql::Family_of(kLanguage),
            sql::Family_of("select data from other where name = 'it''s'"));
  EXPECT_NE(sql::Family_of(kAcl), sql::Family_of(kLanguage));
  EXPECT_NE(sql::Family_of(kAcl),
            sql::Family_of("select id from user_set where id = ? and name = 'acl'"));
  for (const std::string_view no_family : {
           kRevision,  // two keys
           std::string_view("select data from user_set where id = ?"),
           std::string_view("select data from other where name = 'a' and data = 'b'"),
           std::string_view("select data from other"),
           std::string_view("select data from other where name = 'it's'"),
           std::string_view("select data from other where name = '"),
           std::string_view("select data from other where name like 'a'"),
       }) {
    EXPECT_EQ(sql::Family_of(no_family), "") << no_family;
  }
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
            "?2 then 1 end else -1 end, data from user_set where name = 'acl' and id in (?1, "
            "?2)");
  EXPECT_EQ(queries[0].values, (std::vector<std::string_view>{"Alice", "Bob"}));
  EXPECT_EQ(queries[0].count, 2u);
  EXPECT_EQ(queries[1].text,
            "select case when (id = ?1 and title = ?2) = 1 then case when id = ?1 and title = ?2 "
            "then 0 end else -1 end, date, ip from history where hide = '' and (id, title) in "
            "(select column1, column2 from (values (?1, ?2)))");
  EXPECT_EQ(queries[1].values, (std::vector<std::string_view>{"1", "Page"}));
  EXPECT_EQ(queries[2].first, 5u);
  EXPECT_EQ(queries[2].text,
            "select case when (id = ?1) = 1 then case when id = ?1 then 0 end else -1 end, data "
            "from user_set where name = 'user_title' and id in (?1)");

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
            "select id, title, date, ip from history where hide = '' and (id, title) in (select "
            "column1, column2 from (values (?1, ?2)))");
  EXPECT_EQ(both_exact[0].key_width, 2u);
  // Where an index leads with the keys, the list is joined to the table.
  const std::vector<sql::Batch_query> indexed = sql::Build_joined_queries(
      std::span(branches).subspan(2, 1), 500,
      [](std::string_view, std::string_view) { return true; }, false,
      [](std::string_view table, std::span<const std::string_view> columns) {
        return table == "history" && columns.size() == 2;
      });
  ASSERT_EQ(indexed.size(), 1u);
  EXPECT_EQ(indexed[0].text,
            "select id, title, date, ip from (values (?1, ?2)) as asked join history on "
            "history.id = asked.column1 and history.title = asked.column2 where hide = ''");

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

// A family whose key and constant columns compare by bytes is one join, its
// rows starting with both; elsewhere each of its texts has its own.
TEST(Batch_query, JoinsAFamilyOnceWhereItsColumnsCompareByBytes) {
  const std::vector<sql::Batch_branch> settings = {
      {kAcl, {"Alice"}},
      {kAcl, {"Bob"}},
      {kTitle, {"Alice"}},
      {kLanguage, {}},
      {"select data from other where name = 'ip_view'", {}}};
  const auto all_exact = [](std::string_view, std::string_view) { return true; };
  const std::vector<sql::Batch_query> families =
      sql::Build_joined_queries(settings, 500, all_exact);
  ASSERT_EQ(families.size(), 2u);
  EXPECT_EQ(families[0].text,
            "select id, name, data from user_set where id in (?1, ?2) and name in ('acl', "
            "'user_title')");
  EXPECT_EQ(families[0].values, (std::vector<std::string_view>{"Alice", "Bob"}));
  EXPECT_EQ(families[0].count, 3u);
  EXPECT_EQ(families[0].key_width, 2u);
  EXPECT_TRUE(families[0].skips_other_keys);  // Bob's title is found, and asked by nobody
  EXPECT_EQ(families[1].text, "select name, data from other where name in ('language', 'ip_view')");
  EXPECT_EQ(families[1].first, 3u);
  EXPECT_EQ(families[1].key_width, 1u);

  const auto id_exact = [](std::string_view, std::string_view column) { return column == "id"; };
  const std::vector<sql::Batch_query> per_text =
      sql::Build_joined_queries(std::span(settings).first(3), 500, id_exact);
  ASSERT_EQ(per_text.size(), 2u);
  EXPECT_EQ(per_text[1].text,
            "select id, data from user_set where name = 'user_title' and id in (?1)");

  // Rows name their branch by key and constant, byte for byte.
  sql::Batch_answers answers(families[0], 1);
  EXPECT_TRUE(answers.add_row({"Alice", "acl", "admin"}));
  EXPECT_TRUE(answers.add_row({"Bob", "user_title", "not asked"}));
  EXPECT_TRUE(answers.add_row({"Bob", "acl", "first"}));
  EXPECT_TRUE(answers.add_row({"Bob", "acl", "second"}));
  EXPECT_EQ(Shown_answer(answers.answer(0)), "row [admin]");
  EXPECT_EQ(Shown_answer(answers.answer(1)), "none");
  EXPECT_EQ(Shown_answer(answers.answer(2)), "no row");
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

// A row that passes several keys of a family is one of the first and of the
// last of them (equal keys find the same rows); the keys in between are left
// to their own queries.
TEST(Batch_query, ARowOfSeveralKeysAnswersTheFirstAndTheLastOfThem) {
  sql::Batch_query query;
  query.label = sql::Row_label::term_and_ranges;
  query.count = 7;
  // Four keys by one constant (branches 0-3); two keys by two constants,
  // where nobody asked the second key with the first constant (4-6).
  query.terms = {{4, 1, {0, 1, 2, 3}}, {2, 2, {4, 5, std::nullopt, 6}}};
  sql::Batch_answers answers(query, 1);
  EXPECT_TRUE(answers.add_row({"0", "1", "3", "1", "1", "Alice"}));
  EXPECT_TRUE(answers.add_row({"1", "1", "1", "1", "2", "x"}));
  EXPECT_TRUE(answers.add_row({"1", "2", "2", "1", "1", "not asked"}));
  const std::vector<std::string> expected = {"row [Alice]", "none",    "row [Alice]", "no row",
                                             "row [x]",     "row [x]", "no row"};
  for (std::size_t branch = 0; branch < expected.size(); ++branch) {
    EXPECT_EQ(Shown_answer(answers.answer(branch)), expected[branch]) << branch;
  }

  for (const std::vector<std::string>& foreign :
       {std::vector<std::string>{"2", "1", "1", "1", "1", "a"},
        {"0", "0", "1", "1", "1", "a"},
        {"0", "3", "2", "1", "1", "a"},
        {"0", "1", "5", "1", "1", "a"},
        {"0", "1", "1", "1", "2", "a"},
        {"0", "1", "1", "1", "1"},
        {"0", "1", "x", "1", "1", "a"}}) {
    sql::Batch_answers fresh(query, 1);
    EXPECT_FALSE(fresh.add_row(foreign)) << foreign[1] << "-" << foreign[2];
  }
}

// Rows that start with their keys belong to the branch of exactly those
// bytes; keys that only look alike, or that no branch asked, are foreign.
TEST(Batch_query, RowsThatStartWithTheirKeysAreTheBranchOfThoseBytes) {
  sql::Batch_query query;
  query.values = {"1", "Page", "12", "Page", "1", "2Page"};
  query.count = 3;
  query.label = sql::Row_label::keys;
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
    wiki_->set_other("IP_VIEW", "shouted");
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

TEST_P(Ask_ahead, AnswersAreTheSingleQueriesOwn) {
  std::vector<sql::Batch_branch> queries = {
      {kLanguage, {}},
      {"select data from other where name = 'ip_view'", {}},
      {"select data from other where name = 'user_name_view'", {}}};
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
  // one. Under MySQL's collation the row of Alice is alice's and ALICE's
  // too: a row that several keys find is known to be the first's and the
  // last's, and alice's settings are asked on their own.
  EXPECT_EQ(answered, queries.size() - (GetParam() == "sqlite" ? 2 : 5));
  EXPECT_FALSE(answers.back());
}

// A one-shot run's statements end with it: a file's join prepared for one
// use is asked only where it saves several single queries (of one text or
// of one family) and needs no `case` to tell its rows apart.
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
    EXPECT_EQ(answers[index].has_value(),
              queries[index].text == kAcl || queries[index].text == kTitle)
        << index;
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

// With or without an index of the keys (on a file, the list is then
// joined to the table), and with indexes that cannot serve the comparison.
TEST_P(Ask_ahead, SeveralColumnsAndValuesPerQuery) {
  const std::vector<sql::Batch_branch> queries = {
      {kRevision, {"1", "Page"}}, {kRevision, {"2", "Page"}}, {kRevision, {"1", "page"}}};
  const bool sqlite = GetParam() == "sqlite";
  for (const char* index :
       {"", "create index history_title_id on history (title, id)",
        "create index history_nocase on history (title collate nocase, id)",
        "create index history_partial on history (id, title) where hide = 'O'"}) {
    SCOPED_TRACE(index);
    if (*index != '\0') {
      if (!sqlite) continue;
      run_.reset();
      wiki_->exec("drop index if exists history_title_id");
      wiki_->exec("drop index if exists history_nocase");
      wiki_->exec(index);
      run_.emplace(0, &kept_, Options());
    }
    Db_handle db = Open(*run_, *wiki_);
    const std::vector<std::optional<sql::Single_row>> answers = db.ask_ahead(queries, 2);
    ASSERT_EQ(answers.size(), 3u);
    for (std::size_t number = 0; number < queries.size(); ++number) {
      const sql::Single_row single = Single(queries[number], 2);
      ASSERT_TRUE(answers[number]);
      EXPECT_EQ(Shown(*answers[number]), Shown(single));
    }
    EXPECT_EQ(Shown(Single(queries[0], 2)), "row [d1] [Alice]");
    EXPECT_EQ(Shown(Single(queries[1], 2)), "no row");
    EXPECT_EQ(Shown(Single(queries[2], 2)), sqlite ? "no row" : "row [d1] [Alice]");
  }
}

// A NULL cannot be read as text: the compound or join that meets one gives
// nothing, and each of its queries then meets it, or not, on its own.
TEST_P(Ask_ahead, AnUnreadableRowLeavesEveryQueryToItself) {
  wiki_->set_user("Nully", "user_title", std::nullopt);
  const std::vector<sql::Batch_branch> queries = {
      {kTitle, {"Alice"}},
      {kTitle, {"Nully"}},
      {kAcl, {"Alice"}},
      {"select date from history where id = ? and title = ?", {"1", "Page"}}};
  Db_handle db = Open(*run_, *wiki_);
  const std::vector<std::optional<sql::Single_row>> answers = db.ask_ahead(queries, 1);
  // The settings of one table are one family, asked at once.
  EXPECT_FALSE(answers[0]);
  EXPECT_FALSE(answers[1]);
  EXPECT_FALSE(answers[2]);
  // A file's join of another text is not touched by it.
  EXPECT_EQ(answers[3].has_value(), GetParam() == "sqlite");
  EXPECT_EQ(Shown(Single(queries[0], 1)), "row [<b>A</b>]");
  EXPECT_EQ(Shown(Single(queries[1], 1)), "failed");
  EXPECT_EQ(Shown(Single(queries[2], 1)), "row [admin]");
  EXPECT_EQ(Shown(Single(queries[3], 1)), "row [d1]");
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

  // Several queries, so that branch numbers start again in each, and
  // families split among terms; joins on SQLite only, whose VALUES lists
  // name their columns column1, column2...
  Db_handle handle = Open(*run_, *wiki_);
  std::size_t answered = 0;
  std::vector<sql::Batch_query> queries = sql::Build_batch_queries(
      branches, 3, GetParam() == "sqlite" ? sql::Dialect::sqlite : sql::Dialect::mysql);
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
    std::optional<sql::Cursor> cursor =
        statement->query(static_cast<int>(sql::Leading_columns(query)) + 1);
    ASSERT_TRUE(cursor);
    sql::Batch_answers answers(query, 1);
    std::vector<std::string> row;
    while (cursor->next(row) == sql::Cursor_step::row) ASSERT_TRUE(answers.add_row(row));

    for (std::size_t number = 0; number < query.count; ++number) {
      const sql::Batch_branch& branch = branches[query.first + number];
      const std::string key = branch.values.empty() ? "" : std::string(branch.values[0]);
      SCOPED_TRACE(std::string(branch.text) + " with [" + key + "]");
      const std::optional<sql::Single_row> answer = answers.answer(number);
      const sql::Single_row single = Single(branch, 1);
      if (!answer) {
        // Several rows, or a row that other keys of its family find too.
        const auto shares_the_row = [&](const sql::Batch_branch& other) {
          return other.text == branch.text && other.values != branch.values &&
                 single.status == sql::Row_status::row && Shown(Single(other, 1)) == Shown(single);
        };
        EXPECT_TRUE(Matches(branch) >= 2 ||
                    std::any_of(branches.begin(), branches.end(), shares_the_row));
        continue;
      }
      ++answered;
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

}  // namespace
