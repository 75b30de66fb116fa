// Single-row queries asked ahead, on MariaDB and on MariaDB prepared as on a
// MySQL server (a request for the prepare, one for the run): every answer
// given ahead is the one the single query gives, letter case, trailing
// spaces and duplicate rows included, and the single queries that follow
// answer as they would without it. An SQLite file, where a query costs no
// request, is asked nothing ahead.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/request_decoder.h"
#include "route/tool/db_connect.h"
#include "sql/batch_query.h"
#include "sql/sql.h"
#include "sql/testing.h"
#include "support/wiki_db.h"

namespace {

constexpr std::string_view kAcl = "select data from user_set where id = ? and name = 'acl'";
constexpr std::string_view kTitle =
    "select data from user_set where name = 'user_title' and id = ?";
constexpr std::string_view kLanguage = "select data from other where name = 'language'";
constexpr std::string_view kRevision =
    "select date, ip from history where id = ? and title = ? and hide = ''";

class Ask_ahead : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    sql::testing::Prepare_statements_apart(GetParam() == "mysql_prepared_apart");
    wiki_ = Make_test_wiki(GetParam() == "sqlite" ? "sqlite" : "mysql", "ask_ahead_" + GetParam());
    if (!wiki_) return;
    for (const auto& [id, data] :
         std::vector<std::pair<std::string, std::string>>{{"Alice", "admin"},
                                                          {"Bob ", "spaced"},
                                                          {"Carol", "one"},
                                                          {"Carol", "two"},
                                                          {"Dave", "dave"},
                                                          {"dave", "lower dave"}}) {
      wiki_->set_user(id, "acl", data);
    }
    wiki_->set_user("Alice", "user_title", "<b>A</b>");
    wiki_->set_other("language", "en-US");
    wiki_->exec(
        "insert into history (id, title, date, ip, hide) values ('1', 'Page', 'd1', 'Alice', ''), "
        "('2', 'Page', 'd2', 'Bob', 'O')");
  }
  void TearDown() override { sql::testing::Prepare_statements_apart(false); }

  Db_handle Open() const {
    std::optional<Db_handle> db = DB_connect(Decode_request_map(wiki_->db_set_json()));
    if (!db) throw std::runtime_error("DB_connect gave no handle");
    return std::move(*db);
  }

  // The single query's own answer.
  sql::Single_row Single(const sql::Batch_branch& query, int columns) const {
    Db_handle db = Open();
    std::optional<sql::Statement> statement = db.prepare(query.text);
    if (!statement) return sql::Single_row::Failed();
    for (std::size_t index = 0; index < query.values.size(); ++index) {
      statement->bind_text(static_cast<int>(index) + 1, query.values[index]);
    }
    return statement->query_row(columns);
  }

  std::unique_ptr<Wiki_db> wiki_;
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

  Db_handle db = Open();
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
  // one.
  EXPECT_EQ(answered, GetParam() == "sqlite" ? 0 : queries.size() - 3);
  EXPECT_FALSE(answers.back());
}

TEST_P(Ask_ahead, SeveralColumnsAndValuesPerQuery) {
  const std::vector<sql::Batch_branch> queries = {
      {kRevision, {"1", "Page"}}, {kRevision, {"2", "Page"}}, {kRevision, {"1", "page"}}};
  Db_handle db = Open();
  const std::vector<std::optional<sql::Single_row>> answers = db.ask_ahead(queries, 2);
  ASSERT_EQ(answers.size(), 3u);
  for (std::size_t index = 0; index < queries.size(); ++index) {
    const sql::Single_row single = Single(queries[index], 2);
    if (GetParam() == "sqlite") {
      EXPECT_FALSE(answers[index]);
      continue;
    }
    ASSERT_TRUE(answers[index]);
    EXPECT_EQ(Shown(*answers[index]), Shown(single));
  }
  EXPECT_EQ(Shown(Single(queries[0], 2)), "row [d1] [Alice]");
  EXPECT_EQ(Shown(Single(queries[1], 2)), "no row");
  EXPECT_EQ(Shown(Single(queries[2], 2)), GetParam() == "sqlite" ? "no row" : "row [d1] [Alice]");
}

// A NULL cannot be read as text: the compound that meets one gives nothing,
// and each query then meets it, or not, on its own.
TEST_P(Ask_ahead, AnUnreadableRowLeavesEveryQueryToItself) {
  wiki_->set_user("Nully", "user_title", std::nullopt);
  const std::vector<sql::Batch_branch> queries = {
      {kTitle, {"Alice"}}, {kTitle, {"Nully"}}, {kAcl, {"Alice"}}};
  Db_handle db = Open();
  for (const std::optional<sql::Single_row>& answer : db.ask_ahead(queries, 1)) {
    EXPECT_FALSE(answer);
  }
  EXPECT_EQ(Shown(Single(queries[0], 1)), "row [<b>A</b>]");
  EXPECT_EQ(Shown(Single(queries[1], 1)), "failed");
  EXPECT_EQ(Shown(Single(queries[2], 1)), "row [admin]");
}

TEST_P(Ask_ahead, AMissingTableAnswersNothingAhead) {
  wiki_->exec("drop table user_set");
  const std::vector<sql::Batch_branch> queries = {{kLanguage, {}}, {kAcl, {"Alice"}}};
  Db_handle db = Open();
  // The compound that holds the missing table fails as a whole.
  for (const std::optional<sql::Single_row>& answer : db.ask_ahead(queries, 1)) {
    EXPECT_FALSE(answer);
  }
  EXPECT_EQ(Shown(Single(queries[0], 1)), "row [en-US]");
  EXPECT_EQ(Shown(Single(queries[1], 1)), "failed");
}

INSTANTIATE_TEST_SUITE_P(Backends, Ask_ahead,
                         testing::Values("sqlite", "mysql", "mysql_prepared_apart"),
                         [](const testing::TestParamInfo<std::string>& param_info) {
                           return param_info.param;
                         });

}  // namespace
