// "api_w_random": the title of a random ordinary page; user pages,
// categories and files are never picked.
#include <set>
#include <string>

#include "page_route_fixture.h"

namespace {

class Random_route : public Page_route_test {
 protected:
  std::string Wiki_prefix() const override { return "random_"; }

  void Add_pages(std::initializer_list<const char*> titles) const {
    for (const char* title : titles) Add_page(title, "text");
  }

  Program_run Random() const { return Run("api_w_random", {}); }
};

// Prefixes of both letter cases, and the bare prefixes themselves.
constexpr std::initializer_list<const char*> kNot_ordinary = {
    "user:Alice", "category:Fruit", "file:a.png", "file:",
    "user:",      "User:Bob",       "FILE:B.PNG", "Category:Veg"};

TEST_P(Random_route, WithoutOrdinaryPagesTheTitleIsEmpty) {
  EXPECT_EQ(Random().out, R"({"data":""})");
  Add_pages(kNot_ordinary);
  const Unchanged_file_check unchanged(Sqlite_file());
  const Program_run run = Random();
  EXPECT_EQ(run.out, R"({"data":""})");
  EXPECT_EQ(run.status, 0);
}

// Three eligible pages: 40 runs miss one of them with odds of 3 * (2/3)^40,
// below one in a million.
TEST_P(Random_route, PicksAmongTheOrdinaryPagesOnly) {
  const No_batch_comparison drawn_anew_each_time;
  Add_pages(kNot_ordinary);
  Add_pages({"Apple", "A&B <i>", "my user:page"});
  const Unchanged_file_check unchanged(Sqlite_file());
  const std::set<std::string> eligible = {
      R"({"data":"Apple"})", R"({"data":"A\u0026B \u003ci\u003e"})", R"({"data":"my user:page"})"};
  std::set<std::string> seen;
  for (int run_index = 0; run_index < 40; ++run_index) {
    const std::string reply = Random().out;
    EXPECT_TRUE(eligible.contains(reply)) << reply;
    seen.insert(reply);
  }
  EXPECT_EQ(seen, eligible);
}

// A page is drawn by its row number where the table numbers its rows;
// elsewhere (a table without row numbers, a view) the route's statement
// picks, among the same pages.
TEST_P(Random_route, ATableWithoutRowNumbersIsAnsweredAlike) {
  if (wiki_->backend() != "sqlite") GTEST_SKIP() << "only an SQLite table numbers its rows";
  wiki_->exec("drop table data");
  wiki_->exec("create table data (title text primary key, data text) without rowid");
  Add_pages({"user:Alice", "Apple", "file:"});
  EXPECT_EQ(Random().out, R"({"data":"Apple"})");
  wiki_->exec("alter table data rename to pages");
  wiki_->exec("create view data as select title, data from pages");
  EXPECT_EQ(Random().out, R"({"data":"Apple"})");
}

TEST_P(Random_route, MissingTableWritesNothing) {
  wiki_->exec("drop table data");
  const Unchanged_file_check unchanged(Sqlite_file());
  EXPECT_EQ(Random().out, "");
}

INSTANTIATE_FOR_BOTH_BACKENDS(Random_route);

TEST(RandomRouteFailures, DatabasesThatCannotAnswerGiveNothing) {
  Expect_silent_failures("api_w_random", {});
}

}  // namespace
