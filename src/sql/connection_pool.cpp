#include "sql/connection_pool.h"

#include <utility>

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
  if (mysql_used_) End_mysql_library();
}

Connection* Connection_pool::connection_for(const Data_source& source) {
  std::string key = source.pool_key();
  const auto found = connections_.find(key);
  if (found != connections_.end()) return found->second.get();

  std::unique_ptr<Connection> connection;
  if (source.backend() == Data_source::Backend::sqlite) {
    connection = Make_sqlite_connection(source.sqlite_path());
  } else {
    connection = Make_mysql_connection(source.mysql());
    mysql_used_ = true;
  }
  Connection* lent = connection.get();
  connections_.emplace(std::move(key), std::move(connection));
  return lent;
}

void Connection_pool::close_idle() {
  for (auto& [key, connection] : connections_) {
    if (connection->lent_count() == 0) connection->close();
  }
}

void Close_pooled_connections() { Connection_pool::Instance().close_idle(); }

}  // namespace sql
