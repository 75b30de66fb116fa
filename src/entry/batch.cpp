#include "entry/batch.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>

#include "entry/run_request.h"
#include "route/kept.h"
#include "route/request.h"
#include "sql/sql.h"

namespace {

// The memory a co-process keeps between requests: blocks below this size
// come from the heap, whose free top is kept up to the same size, so that a
// reply of the usual sizes (a long discussion is a few hundred KiB, and it
// takes as much again for its rows) reuses the pages the last one touched
// instead of mapping and faulting in fresh ones every time. Larger blocks
// come from the system and go back to it when freed; glibc's default raises
// this bound as large blocks are freed, which would keep them.
constexpr int kKeptHeapBytes = 2 * 1024 * 1024;

// After an unusually large request, memory goes back to its resting size:
// many blocks below kKeptHeapBytes (a MySQL result's rows, say) leave free
// memory inside the heap, not only at its top, which only this gives back.
void Return_free_memory_beyond_rest() {
  if (::mallinfo2().fordblks > 2 * static_cast<std::size_t>(kKeptHeapBytes)) ::malloc_trim(0);
}

bool Holds_nul(std::span<const std::string_view> items) {
  for (const std::string_view item : items) {
    if (item.find('\0') != std::string_view::npos) return true;
  }
  return false;
}

void Say_on_stderr(std::uint64_t number, std::string_view what) {
  std::fprintf(stderr, "wiki_query --batch: request %llu: %.*s\n",
               static_cast<unsigned long long>(number), static_cast<int>(what.size()), what.data());
}

}  // namespace

Input_wait Closing_idle_connections(sql::Connection_pool& pool) {
  return {.idle_after = [&pool](const Frame_input&) -> std::optional<std::chrono::milliseconds> {
            if (pool.empty()) return std::nullopt;
            return kIdleConnection;
          },
          .on_idle =
              [&pool](const Frame_input&) {
                pool.close_idle(kIdleConnection);
                return true;
              }};
}

int Answer_requests(Frame_input& input, const Reply_writer& writer, Kept& kept, Request_loop& loop,
                    std::chrono::milliseconds deadline) {
  const auto tell = [&loop](std::uint64_t number, std::string_view what) {
    if (loop.say) {
      loop.say(number, what);
    } else {
      Say_on_stderr(number, what);
    }
  };
  while (!loop.go_on || loop.go_on()) {
    const std::uint64_t number = loop.number + 1;
    const Frame_read frame = input.next();
    if (frame.kind == Frame_read::Kind::need_more) {
      if (input.empty()) return 0;
      tell(number, "the input ended inside the request");
      return kUsageStatus;
    }
    if (frame.kind == Frame_read::Kind::malformed) {
      tell(number, frame.error);
      return kUsageStatus;
    }

    loop.number = number;
    Request_outcome outcome;
    {
      Request request(number, &kept);
      if (Holds_nul(frame.items)) {
        // No command line can carry one.
        tell(number, "an item holds a NUL byte");
        writer.begin_request();
        outcome = {kUsageStatus,
                   !Write_reply(request, writer, kUsageStatus, Route_reply::Gave_up())};
      } else {
        outcome = Run_request(frame.items, request, writer, deadline);
      }
    }
    if (outcome.reader_gone) return 0;
    input.consume(frame);
    Return_free_memory_beyond_rest();
  }
  return 0;
}

int Answer_requests(Frame_input& input, const Reply_writer& writer, Kept& kept,
                    std::chrono::milliseconds deadline) {
  Request_loop loop;
  return Answer_requests(input, writer, kept, loop, deadline);
}

void Prepare_long_running_process() {
  ::mallopt(M_MMAP_THRESHOLD, kKeptHeapBytes);
  ::mallopt(M_TRIM_THRESHOLD, kKeptHeapBytes);
}

int Run_batch() {
  Prepare_long_running_process();
  Give_up_on_stop_signals();
  int status = 0;
  {
    Kept kept;
    Frame_input input(STDIN_FILENO, Closing_idle_connections(kept.connections));
    const Reply_writer writer(STDOUT_FILENO, Reply_framing::framed, Early_end_reply::empty_frame);
    status = Answer_requests(input, writer, kept);
    kept.connections.close_all();
  }
  sql::End_client_libraries();
  return status;
}
