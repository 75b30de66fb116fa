#include "sql/testing.h"

#include "sql/connection.h"
#include "sql/connection_pool.h"

namespace sql::testing {

void Close_idle_connections() {
  Connection_pool::Instance().close_idle();
  Forget_transport_failure();
}

void Prepare_statements_apart(bool apart) { Prepare_mysql_statements_apart(apart); }

}  // namespace sql::testing
