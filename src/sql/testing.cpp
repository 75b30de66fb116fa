/*
 * Forwards each test hook to a single call in the SQL layer and keeps no state of its own.
 */
#include "sql/testing.h"

#include "sql/connection.h"
#include "sql/request_connections.h"

namespace sql::testing {

void Close_idle_connections(Request_connections& connections) { connections.close_idle(); }

// Takes no connections object, unlike the hook above, so the choice is not tied to one request.
void Prepare_statements_apart(bool apart) { Prepare_mysql_statements_apart(apart); }

void Ask_ahead_of_sqlite(bool ask) { Ask_ahead_of_sqlite_files(ask); }

std::size_t Backend_runs() { return Counted_backend_runs(); }

}  // namespace sql::testing
