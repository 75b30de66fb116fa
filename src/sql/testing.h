// Test-only hooks into the SQL layer. A test process plays many runs of the
// program one after another; a production run never calls these.
#pragma once

namespace sql::testing {

// Ends the "run" for the SQL layer, as the end of the process would: closes
// the connections that lend no statement just then, with their prepared
// texts and remembered rows, and forgets a lost connection (Transport_failed).
// Their handles stay usable, and the next prepare
// opens them anew, so a fixture that rewrote a database is seen afresh.
void Close_idle_connections();

// Makes the MySQL connections opened from now on prepare each statement in a
// request of its own before its first run, as they do on MySQL servers, which
// lack MariaDB's direct execution; false goes back to asking the server.
void Prepare_statements_apart(bool apart);

}  // namespace sql::testing
