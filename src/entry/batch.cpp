#include "entry/batch.h"

#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "entry/frame.h"
#include "entry/run_request.h"
#include "platform/request_guard.h"
#include "route/request.h"
#include "route/routes.h"
#include "sql/connection_keeper.h"
#include "sql/sql.h"

namespace {

constexpr std::size_t kReadBytes = 64 * 1024;
// A buffer that held a large request is given back once it is done.
constexpr std::size_t kRestingBufferBytes = 1024 * 1024;
// The memory a co-process keeps between requests: blocks below this size
// come from the heap, whose free top is kept up to the same size, so that a
// reply of the usual sizes (a long discussion is a few hundred KiB, and it
// takes as much again for its rows) reuses the pages the last one touched
// instead of mapping and faulting in fresh ones every time. Larger blocks
// come from the system and go back to it when freed, so that memory returns
// to its resting size after an unusually large reply; glibc's default raises
// this bound as large blocks are freed, which would keep them.
constexpr int kKeptHeapBytes = 2 * 1024 * 1024;

// Waits until standard input can be read, closing idle connections on the
// way.
void Wait_for_input(sql::Connection_keeper& keeper) {
  constexpr auto kIdle = std::chrono::seconds(kIdleConnectionSeconds);
  while (!keeper.empty()) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&input, 1, static_cast<int>(kIdle.count() * 1000));
    if (ready != 0) return;
    keeper.close_idle(kIdle, sql::Connection_keeper::Clock::now());
  }
}

// Standard input, read in chunks; the bytes of the requests not answered yet.
class Request_input {
 public:
  // The next request's bytes start at the front; false when the input ended
  // (or failed) before `needed` bytes were there. While it waits, the kept
  // connections that have been idle for kIdleConnectionSeconds are closed.
  bool fill(std::size_t needed, sql::Connection_keeper& keeper) {
    if (needed + kReadBytes > buffer_.capacity()) buffer_.reserve(needed + kReadBytes);
    while (buffer_.size() < needed) {
      Wait_for_input(keeper);
      const std::size_t old_size = buffer_.size();
      const std::size_t want = std::max(needed - old_size, kReadBytes);
      buffer_.resize(old_size + want);
      const ssize_t got = ::read(STDIN_FILENO, buffer_.data() + old_size, want);
      buffer_.resize(old_size + (got > 0 ? static_cast<std::size_t>(got) : 0));
      if (got == 0) return false;
      if (got < 0 && errno != EINTR) return false;
    }
    return true;
  }

  std::string_view bytes() const { return buffer_; }
  bool empty() const { return buffer_.empty(); }

  // Drops the request just answered.
  void consume(std::size_t count) {
    buffer_.erase(0, count);
    if (buffer_.capacity() > kRestingBufferBytes) buffer_.shrink_to_fit();
  }

 private:
  std::string buffer_;
};

bool Holds_nul(std::span<const std::string_view> items) {
  for (const std::string_view item : items) {
    if (item.find('\0') != std::string_view::npos) return true;
  }
  return false;
}

void Say(std::uint64_t number, std::string_view what) {
  std::fprintf(stderr, "wiki_query --batch: request %llu: %.*s\n",
               static_cast<unsigned long long>(number), static_cast<int>(what.size()), what.data());
}

}  // namespace

int Run_batch() {
  ::mallopt(M_MMAP_THRESHOLD, kKeptHeapBytes);
  ::mallopt(M_TRIM_THRESHOLD, kKeptHeapBytes);
  sql::Connection_keeper keeper;
  Language_cache languages;
  Request_input input;
  int status = 0;
  for (std::uint64_t number = 1;; ++number) {
    Frame_read frame = Read_frame(input.bytes());
    while (frame.kind == Frame_read::Kind::need_more) {
      if (!input.fill(frame.needed, keeper)) break;
      frame = Read_frame(input.bytes());
    }
    if (frame.kind == Frame_read::Kind::need_more) {
      if (!input.empty()) {
        Say(number, "the input ended inside the request");
        status = kUsageStatus;
      }
      break;
    }
    if (frame.kind == Frame_read::Kind::malformed) {
      Say(number, frame.error);
      status = kUsageStatus;
      break;
    }

    Reply_frame_owed();
    Request request(Reply_framing::framed, number, &keeper, &languages);
    Request_outcome outcome;
    if (Holds_nul(frame.items)) {
      // No command line can carry one.
      Say(number, "an item holds a NUL byte");
      outcome = {kUsageStatus, !Write_route_reply(request, kUsageStatus, Route_reply::Gave_up())};
    } else {
      outcome = Run_request(frame.items, request);
    }
    if (outcome.reader_gone) break;
    input.consume(frame.consumed);
  }
  keeper.close_idle(std::chrono::seconds(0), sql::Connection_keeper::Clock::now());
  sql::End_client_libraries();
  return status;
}
