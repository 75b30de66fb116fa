// What a co-process (--batch) or a service's worker keeps from one request to
// the next, for its whole life: the connections and SQLite handles that
// ended their request well, and up to four decoded language files. The mode
// owns it and lends it to each request (Request); a one-shot run keeps
// nothing.
#pragma once

#include "route/tool/language_cache.h"
#include "sql/connection_pool.h"

struct Kept {
  sql::Connection_pool connections;
  Language_cache languages;
};
