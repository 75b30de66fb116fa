#include "sql/connection_pool.h"

#include <utility>
#include <variant>

namespace sql {

Connection_pool& Connection_pool::Instance() {
  // A function-local static: built by the first Handle::Open, destroyed at
  // exit after everything that was built later, which includes every handle,
  // statement and cursor a route holds.
  static Connection_pool pool;
  return pool;
}

Connection_pool::~Connection_pool() {
  connections_.clear();  // each connection finalises its statements, then closes
  End_mysql_library();
}

Connection* Connection_pool::connection_for(const Data_source& source) {
  for (const auto& [known, connection] : connections_) {
    if (known == source) return connection.get();
  }

  std::unique_ptr<Connection> connection =
      std::visit([](const auto& address) { return Make_connection(address); }, source.address());
  Connection* lent = connection.get();
  connections_.emplace_back(source, std::move(connection));
  return lent;
}

void Connection_pool::close_idle() {
  for (auto& [source, connection] : connections_) connection->close_if_unused();
}

}  // namespace sql
