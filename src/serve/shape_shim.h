// TEMPORARY: the shared request loop as the protocol's owner will offer it,
// over the current code, until that lands. Deleted at the merge.
#pragma once

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "entry/frame.h"
#include "entry/run_request.h"
#include "platform/request_guard.h"
#include "route/request.h"
#include "route/routes.h"
#include "sql/connection_keeper.h"

namespace sql {
class Connection_pool_shim : public Connection_keeper {
 public:
  void close_all() { close_idle(std::chrono::seconds(0), Clock::now()); }
};
}  // namespace sql

inline constexpr std::chrono::seconds kIdleConnection{60};

// How a reader waits for input. With no idle_after, or when it returns none, the wait has no
// limit. on_idle is called only after a time-out, so it must be set wherever idle_after can return
// a time; false from it ends the input. The signal mask applies during the wait alone, and null
// leaves the current one in place.
struct Input_wait {
  std::function<std::optional<std::chrono::milliseconds>()> idle_after;
  std::function<bool()> on_idle;
  const sigset_t* signals_let_through = nullptr;
};

// Buffers what it reads and hands out one frame at a time. next() leaves the frame in the buffer,
// so consume() must follow before the next one can be seen; bytes read beyond a frame are kept for
// the one after it.
class Frame_input {
 public:
  using Clock = std::chrono::steady_clock;
  Frame_input(int fd, Input_wait wait) : fd_(fd), wait_(std::move(wait)) {}
  Frame_read next() {
    Frame_read frame = Read_frame(buffer_);
    while (frame.kind == Frame_read::Kind::need_more && fill(frame.needed)) {
      frame = Read_frame(buffer_);
    }
    return frame;
  }
  void consume(const Frame_read& request) {
    buffer_.erase(0, request.consumed);
    // The bytes left over already belong to the next request. fill() sets the start only when it
    // reads into an empty buffer, so their time has to be set here.
    if (!buffer_.empty()) began_ = Clock::now();
  }
  bool empty() const { return buffer_.empty(); }
  Clock::time_point request_began() const { return began_; }

 private:
  bool fill(std::size_t needed) {
    while (buffer_.size() < needed) {
      if (!wait_for_bytes()) return false;
      const std::size_t old_size = buffer_.size();
      const std::size_t want = std::max<std::size_t>(needed - old_size, 65536);
      buffer_.resize(old_size + want);
      const ssize_t got = ::read(fd_, buffer_.data() + old_size, want);
      // Cuts the buffer back to what really arrived; after a failed or interrupted read that is
      // its old size.
      buffer_.resize(old_size + (got > 0 ? static_cast<std::size_t>(got) : 0));
      if (got > 0 && old_size == 0) began_ = Clock::now();
      if (got == 0) return false;
      if (got < 0 && errno != EINTR) return false;
    }
    return true;
  }
  bool wait_for_bytes() {
    for (;;) {
      const std::optional<std::chrono::milliseconds> idle_after =
          wait_.idle_after ? wait_.idle_after() : std::nullopt;
      pollfd input{fd_, POLLIN, 0};
      timespec timeout{};
      if (idle_after) {
        // Splits milliseconds into seconds and nanoseconds: 1500 gives 1 and 500000000.
        timeout = {static_cast<time_t>(idle_after->count() / 1000),
                   static_cast<long>(idle_after->count() % 1000 * 1000000)};
      }
      const int ready =
          ::ppoll(&input, 1, idle_after ? &timeout : nullptr, wait_.signals_let_through);
      if (ready > 0) return true;
      // A signal that is let through interrupts ppoll; the next round asks idle_after again, so a
      // changed limit takes effect.
      if (ready < 0) continue;
      if (!wait_.on_idle()) return false;
    }
  }
  int fd_;
  Input_wait wait_;
  std::string buffer_;
  Clock::time_point began_;
};

enum class Early_end_reply { nothing, empty_frame };
class Reply_writer {
 public:
  // Standard output becomes a copy of `fd` for the writer's lifetime. The destructor points it at
  // /dev/null, so later output does not reach the caller, and leaves `fd` itself open.
  Reply_writer(int fd, Reply_framing, Early_end_reply) : fd_(fd) { ::dup2(fd_, STDOUT_FILENO); }
  ~Reply_writer() {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  Reply_writer(const Reply_writer&) = delete;
  int fd_;
};

struct Request_loop {
  std::uint64_t& number;
  std::function<bool()> go_on;
  std::function<void()> answered;
  std::function<void(std::uint64_t, std::string_view)> say;
};

// Answers requests one after another until go_on() declines, the input ends or the reader is gone,
// which all return 0. Input that ends inside a request or breaks the framing returns 2. The number
// in the caller's variable goes up only once a frame is whole, so messages about a broken one use
// the number it would have had.
inline int Answer_requests(Frame_input& input, const Reply_writer&, sql::Connection_pool_shim& pool,
                           const Request_loop& loop) {
  while (loop.go_on()) {
    const std::uint64_t number = loop.number + 1;
    const Frame_read frame = input.next();
    if (frame.kind == Frame_read::Kind::need_more) {
      // next() returns need_more only when no further bytes will come, so an empty buffer means
      // the input ended between two requests.
      if (input.empty()) return 0;
      loop.say(number, "the input ended inside the request");
      return 2;
    }
    if (frame.kind == Frame_read::Kind::malformed) {
      loop.say(number, frame.error);
      return 2;
    }
    ++loop.number;
    Reply_frame_owed();
    Request request(Reply_framing::framed, number, &pool);
    const Request_outcome outcome = Run_request(frame.items, request);
    loop.answered();
    if (outcome.reader_gone) return 0;
    input.consume(frame);
  }
  return 0;
}

// Setting the threshold also turns off glibc's own adjustment of it, which would raise it as large
// blocks are freed. Blocks above it keep being mapped separately and go back to the system when
// freed.
inline void Prepare_long_running_process() { ::mallopt(M_MMAP_THRESHOLD, 256 * 1024); }
