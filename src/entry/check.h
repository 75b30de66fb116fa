// wiki_query --check DB_SET_JSON: the operator's view of a wiki's schema. For
// each table the routes read it tells whether the table exists, its rows, and
// whether each index the queries need is there; for one that is not, the
// statement that adds it, in the database's own dialect, and the routes it
// serves. It connects as the routes do and only reads: an SQLite file is
// opened for reading only and never created.
#pragma once

#include <span>
#include <string_view>

// The exit statuses.
inline constexpr int kCheckAllThere = 0;
inline constexpr int kCheckSomeMissing = 1;
inline constexpr int kCheckUnreadable = 2;

// The items after "--check": the settings, alone. Writes the report on
// standard output in one piece, or, when the database cannot be read,
// nothing there and the reasons on standard error (the diagnostics log's
// lines, there unless WIKI_QUERY_LOG names a file). Returns the exit status;
// 2 with the usage line on standard error for other items.
int Run_check(std::span<const std::string_view> items);
