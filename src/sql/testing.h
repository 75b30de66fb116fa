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

}  // namespace sql::testing
