// The wiki's database, as the settings map `db_set` names it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/text_map.h"
#include "sql/sql.h"

// A handle on the SQLite file "name" + ".db" when "type" is exactly "sqlite",
// else on the MySQL server the "mysql_*" settings name. Writes the error and a
// newline to standard output and gives none when the settings cannot be used.
std::optional<sql::Handle> DB_connect(const Text_map& db_set);

// Reads one setting: runs a one-column query (passed through DB_change), with
// `parameter` bound as text when given. The value of the first row,
// `fallback` when there is no row, none when the query fails (a NULL
// included). The statement is closed before this returns.
std::optional<std::string> Read_setting(sql::Handle& handle, const Text_map& db_set,
                                        std::string_view query_text, std::string_view fallback,
                                        std::optional<std::string_view> parameter = std::nullopt);

// Rewrites the two SQLite-only pieces of a query text when "type" is exactly
// "mysql": "random()" and "collate nocase".
std::string DB_change(const Text_map& db_set, std::string_view data);
