#include "sql/connection_pool.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "sql/connection_keeper.h"

namespace sql {

Connection_pool::~Connection_pool() {
  if (keeper_ != nullptr) {
    for (auto& [source, connection] : connections_) {
      keeper_->give_back(source, std::move(connection));
    }
  }
  connections_.clear();  // each connection finalises its statements, then closes
}

Connection* Connection_pool::connection_for(const Data_source& source) {
  for (const auto& [known, connection] : connections_) {
    if (known == source) return connection.get();
  }

  std::unique_ptr<Connection> connection;
  if (keeper_ != nullptr) connection = keeper_->take(source);
  if (connection == nullptr) {
    connection =
        std::visit([](const auto& address) { return Make_connection(address); }, source.address());
  }
  Connection* lent = connection.get();
  connections_.emplace_back(source, std::move(connection));
  return lent;
}

bool Connection_pool::transport_failed() const {
  return std::any_of(connections_.begin(), connections_.end(),
                     [](const auto& entry) { return entry.second->lost(); });
}

bool Connection_pool::lost_before_answering() const {
  return std::any_of(connections_.begin(), connections_.end(),
                     [](const auto& entry) { return entry.second->lost_before_answering(); });
}

void Connection_pool::close_idle() {
  for (auto& [source, connection] : connections_) connection->close_if_unused();
}

}  // namespace sql
