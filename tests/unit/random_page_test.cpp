// A random ordinary page drawn by row number (route/tool/random_page.h):
// every ordinary page equally likely, and no other page ever, on a wiki
// whose row numbers have gaps; wikis where no draw can succeed are left to
// the route's statement. The generator's seed is fixed, so the counts are
// the same on every run.
#include "route/tool/random_page.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "route/request.h"
#include "route/tool/db_connect.h"
#include "support/scratch_dir.h"
#include "support/wiki_db.h"

namespace {

class Random_page : public testing::Test {
 protected:
  void SetUp() override { wiki_ = Wiki_db::Sqlite(dir_.path() + "/random_page"); }

  void Add(long long row_number, const std::string& title) const {
    wiki_->insert("data", {{"rowid", std::to_string(row_number)}, {"title", title}, {"data", ""}});
  }

  Scratch_dir dir_;
  std::unique_ptr<Wiki_db> wiki_;
};

// 12 ordinary pages, the first and the last row among them, on row numbers
// from -3 to 60 with gaps and deleted rows; the others are user pages,
// categories and files, in either letter case, and the bare prefixes.
TEST_F(Random_page, EveryOrdinaryPageIsEquallyLikelyAndNoOtherComesOut) {
  const std::set<long long> ordinary_rows = {-3, 4, 9, 13, 18, 22, 27, 33, 38, 44, 51, 60};
  const std::vector<std::string> not_ordinary = {
      "user:Alice", "User:Bob",   "USER:Carol", "user:", "category:x", "Category:Veg",
      "category:",  "file:a.png", "FILE:B.PNG", "file:", "File:c.jpg"};
  std::set<std::string> ordinary;
  for (long long row = -3; row <= 60; ++row) {
    if (ordinary_rows.contains(row)) {
      const std::string title = row == 9 ? "my user:page" : "Page " + std::to_string(row);
      ordinary.insert(title);
      Add(row, title);
    } else if (row % 7 != 3) {  // the others are gaps
      Add(row, not_ordinary[static_cast<std::size_t>(row + 3) % not_ordinary.size()]);
    }
  }
  wiki_->exec("delete from data where rowid in (1, 20, 45)");

  Request request;
  Db_handle db = Open(request, *wiki_);
  std::mt19937_64 generator(36);
  constexpr int kDraws = 24000;
  std::map<std::string, int> counts;
  int left_to_the_statement = 0;
  for (int draw = 0; draw < kDraws; ++draw) {
    const std::optional<std::string> title = Draw_ordinary_title(db, generator);
    if (!title) {
      ++left_to_the_statement;
      continue;
    }
    ASSERT_TRUE(ordinary.contains(*title)) << *title;
    ++counts[*title];
  }
  EXPECT_EQ(counts.size(), ordinary.size());
  // 12 of the 64 row numbers hold an ordinary page: 32 misses in a row are
  // rare (0.81^32, about one in 750).
  EXPECT_LT(left_to_the_statement, 100);
  const double expected =
      static_cast<double>(kDraws - left_to_the_statement) / static_cast<double>(ordinary.size());
  double chi_square = 0;
  for (const auto& [title, count] : counts) {
    chi_square += (count - expected) * (count - expected) / expected;
  }
  // The 99.9 % point of the chi-square distribution with 11 degrees of
  // freedom.
  EXPECT_LT(chi_square, 31.26) << left_to_the_statement << " draws left to the statement";
}

TEST_F(Random_page, AWikiWithoutAnOrdinaryPageIsLeftToTheStatement) {
  {
    Request empty_run;
    Db_handle db = Open(empty_run, *wiki_);
    std::mt19937_64 generator(1);
    EXPECT_FALSE(Draw_ordinary_title(db, generator));
  }
  for (int page = 1; page <= 20; ++page) Add(page, "user:User " + std::to_string(page));
  Request run;
  Db_handle db = Open(run, *wiki_);
  std::mt19937_64 generator(1);
  EXPECT_FALSE(Draw_ordinary_title(db, generator));
}

// One ordinary page among row numbers spread over a trillion: 32 draws
// find nothing.
TEST_F(Random_page, ARowNumberRangeOfFewPagesIsLeftToTheStatement) {
  Add(1, "Page");
  Add(1000000000000, "user:Far");
  Request run;
  Db_handle db = Open(run, *wiki_);
  std::mt19937_64 generator(1);
  EXPECT_FALSE(Draw_ordinary_title(db, generator));
}

}  // namespace
