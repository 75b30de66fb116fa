// Settings that are valid but almost surely not what the wiki meant: they
// reach another database than intended and the request fails far from its
// cause. Said in the operator's log only; the request goes on unchanged.
#pragma once

#include <span>

#include "json/request_decoder.h"
#include "json/text_map.h"

// Logs a hint line (WIKI_QUERY_LOG) for each setting the back end reads that
// was given as another JSON value than a string, and so reads as empty (a
// port given as the number 3306 reads as the default port); for a "type"
// that is "sqlite" in another letter case, which selects a MySQL server; and
// for an SQLite "name" that already ends in ".db", which opens
// "<name>.db.db".
void Hint_at_settings(const Text_map& db_set, std::span<const Non_string_member> non_strings);
