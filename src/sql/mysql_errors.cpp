#include "sql/mysql_errors.h"

#include <errmsg.h>
#include <mysqld_error.h>

#include <algorithm>
#include <array>

namespace sql {
namespace {

// MySQL's own numbers, which the MariaDB headers do not name (MariaDB leaves
// 3000 to 3999 unused; its 4031 is a trigger definition's error, which no
// read can meet).
constexpr unsigned kMysqlServerOfflineMode = 3032;
constexpr unsigned kMysqlSessionWasKilled = 3169;
constexpr unsigned kMysqlClientInteractionTimeout = 4031;

struct Known_error {
  unsigned code;
  Mysql_failure failure;
};

// Every code not here is a query's own failure. Left out on purpose: 1290
// (a read-only node: it still serves reads, and no query here writes), 1040
// (too many connections: only at connect, where nothing is kept yet), lock
// waits and deadlocks (a snapshot read takes no locks).
constexpr auto kKnownErrors = std::to_array<Known_error>({
    // The client lost the server, timed out, or failed in the network, the
    // TLS layer or its memory.
    {CR_SERVER_GONE_ERROR, Mysql_failure::connection},     // 2006
    {CR_OUT_OF_MEMORY, Mysql_failure::connection},         // 2008
    {CR_SERVER_LOST, Mysql_failure::connection},           // 2013
    {CR_NET_PACKET_TOO_LARGE, Mysql_failure::connection},  // 2020
    {CR_SSL_CONNECTION_ERROR, Mysql_failure::connection},  // 2026
    {CR_SERVER_LOST_EXTENDED, Mysql_failure::connection},  // 2055
    {CR_ERR_NET_READ, Mysql_failure::connection},          // 5013
    {CR_ERR_NET_WRITE, Mysql_failure::connection},         // 5014
    {CR_ERR_NET_UNCOMPRESS, Mysql_failure::connection},    // 5015
    // The server ends the session: shutting down, the thread killed or
    // forced closed, the connection aborted, idle too long (MySQL 8), or the
    // server put offline.
    {ER_SERVER_SHUTDOWN, Mysql_failure::connection},              // 1053
    {ER_FORCING_CLOSE, Mysql_failure::connection},                // 1080
    {ER_ABORTING_CONNECTION, Mysql_failure::connection},          // 1152
    {ER_NEW_ABORTING_CONNECTION, Mysql_failure::connection},      // 1184
    {ER_CONNECTION_KILLED, Mysql_failure::connection},            // 1927
    {kMysqlServerOfflineMode, Mysql_failure::connection},         // 3032
    {kMysqlSessionWasKilled, Mysql_failure::connection},          // 3169
    {kMysqlClientInteractionTimeout, Mysql_failure::connection},  // 4031
    // A cluster node that is not serving: Galera's "WSREP has not yet
    // prepared node for application use" comes as "unknown command", which
    // no command of this client meets from a serving server.
    {ER_UNKNOWN_COM_ERROR, Mysql_failure::connection},  // 1047
    // The statement was interrupted or timed out, or the server ran out of
    // memory or disk: its answer tells nothing about the data.
    {ER_DISK_FULL, Mysql_failure::connection},          // 1021
    {ER_OUTOFMEMORY, Mysql_failure::connection},        // 1037
    {ER_OUT_OF_SORTMEMORY, Mysql_failure::connection},  // 1038
    {ER_OUT_OF_RESOURCES, Mysql_failure::connection},   // 1041
    {ER_RECORD_FILE_FULL, Mysql_failure::connection},   // 1114
    {ER_QUERY_INTERRUPTED, Mysql_failure::connection},  // 1317
    {ER_STATEMENT_TIMEOUT, Mysql_failure::connection},  // 1969
    // The server's network layer failed to read or write our packets.
    {ER_NET_PACKET_TOO_LARGE, Mysql_failure::connection},   // 1153
    {ER_NET_UNCOMPRESS_ERROR, Mysql_failure::connection},   // 1157
    {ER_NET_READ_ERROR, Mysql_failure::connection},         // 1158
    {ER_NET_READ_INTERRUPTED, Mysql_failure::connection},   // 1159
    {ER_NET_ERROR_ON_WRITE, Mysql_failure::connection},     // 1160
    {ER_NET_WRITE_INTERRUPTED, Mysql_failure::connection},  // 1161
    // Packets out of order, either way (the client reports it too), a
    // malformed packet or error packet, replies out of step with the
    // commands: the stream is broken.
    {ER_NET_PACKETS_OUT_OF_ORDER, Mysql_failure::stream},  // 1156
    {ER_MALFORMED_PACKET, Mysql_failure::stream},          // 1835
    {CR_UNKNOWN_ERROR, Mysql_failure::stream},             // 2000
    {CR_COMMANDS_OUT_OF_SYNC, Mysql_failure::stream},      // 2014
    {CR_MALFORMED_PACKET, Mysql_failure::stream},          // 2027
    {CR_ERR_MISSING_ERROR_INFO, Mysql_failure::stream},    // 5026
    // The server does not know the statement the client runs, or counts
    // its values otherwise: an id or a count that a damaged prepare reply
    // gave.
    {ER_WRONG_ARGUMENTS, Mysql_failure::stream},       // 1210
    {ER_UNKNOWN_STMT_HANDLER, Mysql_failure::stream},  // 1243
    {CR_INVALID_PARAMETER_NO, Mysql_failure::stream},  // 2034
});

}  // namespace

Mysql_failure Classify_mysql_error(unsigned code) {
  const auto known = std::find_if(kKnownErrors.begin(), kKnownErrors.end(),
                                  [code](const Known_error& error) { return error.code == code; });
  return known != kKnownErrors.end() ? known->failure : Mysql_failure::query;
}

}  // namespace sql
