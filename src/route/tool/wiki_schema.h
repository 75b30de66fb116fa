// What a wiki's database holds of the tables the routes read: whether each
// exists, how many rows it has, and its indexes, read through the routes' own
// handle (wiki_query --check compares them with kWikiIndexes).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "route/tool/db_connect.h"
#include "route/tool/wiki_indexes.h"

// An index on a table: its name and its key parts in order, each a column's
// name in lower case, or the empty text for an expression. On SQLite also the
// statement that made it, with every space and quote taken out and in lower
// case, where an expression can be read; empty for one a constraint made.
struct Present_index {
  std::string name;
  std::vector<std::string> parts;
  std::string compact_statement;
};

struct Table_state {
  bool exists = false;
  // As digits: SQLite's count, or the server's estimate; empty when unknown.
  std::string rows;
  std::vector<Present_index> indexes;
};

// The state of `table` on the handle's database (SQLite's own tables there,
// the server's information_schema elsewhere); none when the database could
// not be read. Reads only.
std::optional<Table_state> Read_table_state(Db_handle& db, bool sqlite, std::string_view table);

// Whether `present` serves what `needed` asks of its table on that back end:
// its key parts begin with the needed ones. An expression ("id + 0") is found
// in the SQLite statement's key list.
bool Index_serves(const Present_index& present, const Wiki_index& needed, bool sqlite);

// A statement as Present_index keeps it: lower case, without spaces or
// identifier quotes.
std::string Compact_statement(std::string_view statement);
