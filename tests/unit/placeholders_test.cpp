// The "?" marks of a MySQL text, counted before the server has seen it.
#include "sql/placeholders.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(Count_placeholders, CountsOnlyTheMarksTheServerReadsAsPlaceholders) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"select data from other where name = 'language'", 0},
      {"select data from user_set where id = ? and name = 'acl'", 1},
      {"select title from data where title collate utf8mb4_general_ci like ? order by title "
       "limit ?, 50",
       2},
      {"select 1 from t where a = '?' and b = \"?\" and `c?` = ?", 1},
      {"select 1 from t where a = 'it''s ?' and b = ?", 1},
      {"select 1 from t where a = 'back\\' ?' and b = ?", 1},
      {"select 1 from t where a = ? -- ?\n and b = ?", 2},
      {"select 1 from t where a = ? --? and b = ?", 3},
      {"select 1 from t # ?\n where a = ?", 1},
      {"select 1 /* ? */ from t where a = ?", 1},
      {"select 1 /*! + ? */ from t where a = ?", 2},
      {"select 1 from t where a = 'never closed ?", 0},
      {"???", 3},
  };
  for (const auto& [text, count] : cases) EXPECT_EQ(sql::Count_placeholders(text), count) << text;
}

}  // namespace
