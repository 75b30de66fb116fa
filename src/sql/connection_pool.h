// What a co-process (--batch) keeps between requests: the connections that
// ended their request well, one per data source, to be lent again to a later
// request with exactly the same settings. Each is checked before it is lent
// (Connection::still_usable) and closed once it has been idle too long.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "sql/connection.h"
#include "sql/values.h"

namespace sql {

class Connection_pool {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // `now` tells the time connections are kept and idle from.
  explicit Connection_pool(Now now = Clock::now) : now_(std::move(now)) {}
  Connection_pool(const Connection_pool&) = delete;
  Connection_pool& operator=(const Connection_pool&) = delete;
  ~Connection_pool() = default;

  // The kept connection to `source`, ready for a new request; none when
  // there is none or it is no longer usable (it is closed then).
  std::unique_ptr<Connection> take(const Data_source& source);
  // Keeps a connection at the end of its request (ending its snapshot), or
  // closes it when it is not worth keeping.
  void give_back(const Data_source& source, std::unique_ptr<Connection> connection);

  // Closes the connections idle for `idle` or longer.
  void close_idle(Clock::duration idle);
  void close_all() { kept_.clear(); }
  bool empty() const { return kept_.empty(); }

 private:
  struct Kept {
    Data_source source;
    std::unique_ptr<Connection> connection;
    Clock::time_point since;
  };
  Now now_;
  std::vector<Kept> kept_;
};

}  // namespace sql
