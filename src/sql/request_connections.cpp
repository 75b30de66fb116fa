/*
 * Keeps a request's connections in a list searched by data source and adds one at the first ask,
 * from the pool if it has one, otherwise newly made for the kind of address. The health checks
 * scan that list, and the end of the request empties it.
 */
#include "sql/request_connections.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "platform/work_board.h"
#include "sql/connection_pool.h"

namespace sql {

void Request_connections::end_request() {
  if (pool_ != nullptr) {
    for (auto& [source, connection] : connections_) {
      pool_->give_back(source, std::move(connection));
    }
  }
  connections_.clear();  // each connection finalises its statements, then closes
}

Connection* Request_connections::connection_for(const Data_source& source) {
  for (const auto& [known, connection] : connections_) {
    if (known == source) return connection.get();
  }

  std::unique_ptr<Connection> connection;
  if (pool_ != nullptr) connection = pool_->take(source);
  if (connection == nullptr) {
    connection = std::visit([&](const auto& address) { return Make_connection(address, options_); },
                            source.address());
  }
  if (work_board::Attached()) {
    // A connection that already carries its index, as a pooled one may, skips the lookup by name.
    if (connection->board_source() == work_board::kNoSource) {
      connection->set_board_source(work_board::Source_index(source.name()));
    }
    work_board::Use_source_index(connection->board_source());
  }
  // Connection::remember_ahead reads this: an unpooled connection to a file joins queries only
  // where enough of them share the cost.
  connection->set_pooled(pool_ != nullptr);
  // Taken before the move; it stays valid when the list grows, because only the owning pointers
  // move.
  Connection* lent = connection.get();
  connections_.emplace_back(source, std::move(connection));
  return lent;
}

bool Request_connections::transport_failed() const {
  return std::any_of(connections_.begin(), connections_.end(),
                     [](const auto& entry) { return entry.second->lost(); });
}

void Request_connections::check_for_stray_bytes() {
  for (const auto& [source, connection] : connections_) connection->check_for_stray_bytes();
}

bool Request_connections::lost_before_answering() const {
  return std::any_of(connections_.begin(), connections_.end(),
                     [](const auto& entry) { return entry.second->lost_before_answering(); });
}

}  // namespace sql
