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
  show_kept();
  if (!connection->begin_request()) return nullptr;
  return connection;
}

void Connection_pool::give_back(const Data_source& source, std::unique_ptr<Connection> connection) {
  if (!connection->end_request()) return;
  const std::uint32_t board_source = work_board::Attached()
                                         ? work_board::Source_index(Source_name(source))
                                         : work_board::kNoSource;
  kept_.push_back({source, board_source, std::move(connection), now_()});
  show_kept();
}

void Connection_pool::show_kept() const {
  if (!work_board::Attached()) return;
  std::uint64_t kept[work_board::kSources] = {};
  for (const Kept& connection : kept_) {
    if (connection.board_source < work_board::kSources) ++kept[connection.board_source];
  }
  for (std::uint32_t index = 0; index < work_board::kSources; ++index) {
    work_board::Set_kept(index, kept[index]);
  }
}

void Connection_pool::close_idle(Clock::duration idle) {
  const Clock::time_point now = now_();
  if (std::erase_if(kept_, [&](const Kept& kept) { return now - kept.since >= idle; }) != 0) {
    show_kept();
  }
}

}  // namespace sql
