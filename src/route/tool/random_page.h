// A random ordinary page of an SQLite wiki without reading every title: a
// row number drawn evenly between the table's first and last, drawn again
// when no row has it or its page is no ordinary one. Every ordinary page is
// as likely as under "order by random()", which reads the whole table.
#pragma once

#include <optional>
#include <random>
#include <string>

#include "route/tool/db_connect.h"

// The draws before a wiki with few ordinary pages among its rows, or with
// many deleted row numbers, is left to the statement that reads every title.
inline constexpr int kMostRowDraws = 32;

// The title of a page drawn with `generator`, or none when no draw found an
// ordinary page or the draw could not be made (a table without row numbers,
// a failed query): the caller asks its own statement then.
std::optional<std::string> Draw_ordinary_title(Db_handle& db, std::mt19937_64& generator);
