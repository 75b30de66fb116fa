// Settings that are valid but almost surely not what the wiki meant: they
// reach another database than intended and the request fails far from its
// cause. Said in the operator's log only; the request goes on unchanged.
#pragma once

#include "json/text_map.h"

// Logs a hint line (WIKI_QUERY_LOG) for a "type" that is "sqlite" in another
// letter case, which selects a MySQL server, and for an SQLite "name" that
// already ends in ".db", which opens "<name>.db.db".
void Hint_at_settings(const Text_map& db_set);
