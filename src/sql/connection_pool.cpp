/*
 * Lending moves a connection out of the list and giving back moves it in, with the work board's
 * count adjusted at each step.
 */
#include "sql/connection_pool.h"

#include <algorithm>

#include "platform/work_board.h"

namespace sql {

std::unique_ptr<Connection> Connection_pool::take(const Data_source& source) {
  const auto found = std::find_if(kept_.begin(), kept_.end(),
                                  [&](const Kept& kept) { return kept.source == source; });
  if (found == kept_.end()) return nullptr;
  std::unique_ptr<Connection> connection = std::move(found->connection);
  kept_.erase(found);
  work_board::Add_kept(connection->board_source(), -1);
  // Already off the list and the count, so an unusable connection is just destroyed on return.
  if (!connection->still_usable()) return nullptr;
  return connection;
}

void Connection_pool::give_back(const Data_source& source, std::unique_ptr<Connection> connection) {
  if (!connection->end_request()) return;
  // Counted first: the next line moves the connection away.
  work_board::Add_kept(connection->board_source(), 1);
  kept_.push_back({source, std::move(connection), now_()});
}

void Connection_pool::close_idle(Clock::duration idle) {
  const Clock::time_point now = now_();
  std::erase_if(kept_, [&](const Kept& kept) {
    // With `idle` at 30 s, one kept exactly 30 s is closed.
    if (now - kept.since < idle) return false;
    work_board::Add_kept(kept.connection->board_source(), -1);
    return true;
  });
}

}  // namespace sql
