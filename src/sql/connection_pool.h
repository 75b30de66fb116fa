// The run's connections, one per data source. Handles borrow from here, so a
// reply that opens the database hundreds of times connects once. Built on
// first use (routes without a database pay nothing) and closed at exit.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "sql/connection.h"
#include "sql/sql.h"
#include "sql/testing.h"

namespace sql {

class Connection_pool {
 public:
  static Connection_pool& Instance();

  Connection_pool(const Connection_pool&) = delete;
  Connection_pool& operator=(const Connection_pool&) = delete;
  ~Connection_pool();

  // The data source's connection, set up (not opened) on first request.
  Connection* connection_for(const Data_source& source);

 private:
  friend void testing::Close_idle_connections();

  Connection_pool() = default;
  void close_idle();

  // A run has one data source, rarely two: a list beats hashing the settings.
  std::vector<std::pair<Data_source, std::unique_ptr<Connection>>> connections_;
};

}  // namespace sql
