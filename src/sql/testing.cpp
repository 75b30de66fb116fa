#include "sql/testing.h"

#include "sql/connection_pool.h"

namespace sql::testing {

void Close_idle_connections() {
  Connection_pool::Instance().close_idle();
  Forget_transport_failure();
}

}  // namespace sql::testing
