// Which indexes serve what the routes' queries need: an index counts when its
// key parts begin with the needed ones; an expression is read from SQLite's
// statement.
#include "route/tool/wiki_schema.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// Tests Index_serves with a table of cases. Each case describes an index as a database might
// report it, looks up the first kWikiIndexes entry for its table through Needed, and compares the
// verdict with the expected one. Needed throws for a table without an entry, so a mistyped case
// cannot pass unnoticed.
const Wiki_index& Needed(std::string_view table) {
  for (const Wiki_index& index : kWikiIndexes) {
    if (index.table == table) return index;
  }
  throw std::invalid_argument("no index for " + std::string(table));
}

TEST(Index_serves, WhenItsKeyPartsBeginWithTheNeededOnes) {
  struct Case {
    const char* table;
    // Selects the rules: key parts code and id serve topic when this is false, but not when it is
    // true.
    bool sqlite;
    // Order matters and extra parts at the end do not: title, id, date serves history, while id,
    // title does not.
    std::vector<std::string> parts;
    // Case, quoting and spacing may differ, but the expression must match whole: id+0 serves, id +
    // 00 and id + 0 * 2 do not.
    const char* statement;
    bool serves;
  } cases[] = {
      {"history", true, {"title", "id"}, "", true},
      {"history", true, {"title", "id", "date"}, "", true},
      {"history", true, {"id", "title"}, "", false},
      {"history", true, {"title"}, "", false},
      {"history", false, {"title", "id"}, "", true},
      {"data", false, {"title", "data"}, "", true},
      {"data", false, {"data"}, "", false},
      // MariaDB indexes no expression: the topic's number alone.
      {"topic", false, {"code", "id"}, "", true},
      {"topic", false, {"id", "code"}, "", false},
      {"topic", true, {"code", ""}, "create index t on topic (code, id + 0)", true},
      {"topic", true, {"code", ""}, "CREATE INDEX \"t\" ON \"topic\" (\"code\",id+0)", true},
      {"topic", true, {"code", "", "date"}, "create index t on topic (code, id + 0, date)", true},
      {"topic", true, {"code", ""}, "create index t on topic (code, id + 00)", false},
      {"topic", true, {"code", ""}, "create index t on topic (code, id + 0 * 2)", false},
      {"topic", true, {"code", "id"}, "create index t on topic (code, id)", false},
      {"topic", true, {"code"}, "create index t on topic (code)", false},
      {"topic", true, {"", ""}, "create index t on topic (code || '', id + 0)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table) + (c.sqlite ? " sqlite " : " mysql ") + c.statement);
    const Present_index present{"t", c.parts, Compact_statement(c.statement)};
    EXPECT_EQ(Index_serves(present, Needed(c.table), c.sqlite), c.serves);
  }
}

}  // namespace
