// The plan of asking ahead: which queries are asked on their own, which in
// compound queries and which in joins, and in what order, for each kind of
// connection. What the rows then answer is checked against the single
// queries on real databases (ask_ahead_test.cpp).
#include "sql/ask_ahead_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kAcl = "select data from user_set where id = ? and name = 'acl'";
constexpr std::string_view kTitle =
    "select data from user_set where name = 'user_title' and id = ?";
constexpr std::string_view kUser = "select name from user where id = ?";

// How a query of the plan asks its branches.
std::string Form_of(const sql::Batch_query& query) {
  if (query.label == sql::Row_label::keys) return "join";
  if (query.text.starts_with("select case")) return "join with case";
  return "compound";
}

// Each branch's form, by its place in `branches`: "alone" where no query
// asks it.
std::vector<std::string> Forms(const sql::Ask_ahead_plan& plan, std::size_t branches) {
  std::vector<std::string> forms(branches, "alone");
  for (const sql::Batch_query& query : plan.queries) {
    for (std::size_t number = 0; number < query.count; ++number) {
      forms.at(plan.order.at(query.first + number)) = Form_of(query);
    }
  }
  return forms;
}

sql::Ask_ahead_terms Terms(bool remote, bool pooled, bool ids_by_bytes) {
  sql::Ask_ahead_terms terms;
  terms.remote = remote;
  terms.pooled = pooled;
  terms.dialect = remote ? sql::Dialect::mysql : sql::Dialect::sqlite;
  if (ids_by_bytes) {
    terms.exact_key = [](std::string_view, std::string_view column) { return column == "id"; };
  }
  return terms;
}

TEST(Ask_ahead_plan, ChoosesEachQuerysFormByTheConnection) {
  // Three users' acl, two users' title, one user's name.
  const std::vector<sql::Batch_branch> branches = {
      {kAcl, {"1"}}, {kTitle, {"1"}}, {kAcl, {"2"}}, {kUser, {"1"}}, {kTitle, {"2"}}, {kAcl, {"3"}},
  };
  struct Case {
    const char* connection;
    sql::Ask_ahead_terms terms;
    std::vector<bool> worth;
    std::vector<std::string> forms;
  };
  const std::vector<bool> all(branches.size(), true);
  const auto each = [&](const char* form) {
    return std::vector<std::string>(branches.size(), form);
  };
  const std::vector<Case> cases = {
      {"a server, one-shot", Terms(true, false, false), all, each("compound")},
      {"a server, pooled", Terms(true, true, true), all, each("compound")},
      {"a pooled file, case", Terms(false, true, false), all, each("join with case")},
      {"a pooled file, ids by bytes", Terms(false, true, true), all, each("join")},
      // For one use: the family of acl and title is asked five times, the
      // user once; only joins without a case, for three queries of a text.
      {"a file for one use, ids by bytes",
       Terms(false, false, true),
       {true, true, true, false, true, true},
       {"join", "alone", "join", "alone", "alone", "join"}},
      {"a file for one use, case",
       Terms(false, false, false),
       {true, true, true, false, true, true},
       each("alone")},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.connection);
    EXPECT_EQ(sql::Worth_asking_ahead(branches, test.terms), test.worth);
    EXPECT_EQ(Forms(sql::Plan_ask_ahead(branches, test.terms), branches.size()), test.forms);
  }
}

// Each family together, in the order families came; within one, on a server
// (whose statement tells a family's rows apart), each key with every
// constant of it, in the order keys came; on a file whose columns do not
// compare by bytes, each text together.
TEST(Ask_ahead_plan, AsksEachFamilyTogetherAndWithinItEachKeyOrEachText) {
  const std::vector<sql::Batch_branch> branches = {
      {kUser, {"1"}}, {kAcl, {"1"}}, {kUser, {"2"}}, {kTitle, {"1"}}, {kAcl, {"2"}},
  };
  const sql::Ask_ahead_plan on_server = sql::Plan_ask_ahead(branches, Terms(true, false, false));
  EXPECT_EQ(on_server.order, (std::vector<std::size_t>{0, 2, 1, 3, 4}));
  EXPECT_EQ(Forms(on_server, branches.size()),
            std::vector<std::string>(branches.size(), "compound"));
  const sql::Ask_ahead_plan on_file = sql::Plan_ask_ahead(branches, Terms(false, true, false));
  EXPECT_EQ(on_file.order, (std::vector<std::size_t>{0, 2, 1, 4, 3}));
}

}  // namespace
