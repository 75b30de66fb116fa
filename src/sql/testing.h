// Test-only hooks into the SQL layer. A test process plays many runs of the
// program one after another; a production run never calls these.
#pragma once

#include <cstddef>

namespace sql {
class Request_connections;
}

namespace sql::testing {

// Ends the "run" for the SQL layer, as the end of the request would: closes
// the request's connections that lend no statement just then, with their
// prepared texts and remembered rows, and forgets a lost connection
// (Request_connections::transport_failed). Their handles stay usable, and the next
// prepare opens them anew, so a fixture that rewrote a database is seen afresh.
void Close_idle_connections(Request_connections& connections);

// Makes the MySQL connections opened from now on prepare each statement in a
// request of its own before its first run, as they do on MySQL servers, which
// lack MariaDB's direct execution; false goes back to asking the server.
void Prepare_statements_apart(bool apart);

// Makes the SQLite connections opened from now on ask queries ahead as a
// server connection does, so that what a route asks ahead can be checked
// without a server; false goes back to asking an SQLite file nothing ahead.
void Ask_ahead_of_sqlite(bool ask);

// How many times a query ran on a back end in this process, compound queries
// included; answers from the run's memory do not count.
std::size_t Backend_runs();

}  // namespace sql::testing
