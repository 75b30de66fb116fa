#include "entry/batch.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <span>
#include <string_view>

#include "entry/run_request.h"
#include "route/request.h"
#include "sql/sql.h"

namespace {

// Blocks this large come from the system and go back to it when freed, so
// that memory returns to its resting size after a large reply; glibc's
// default raises this bound as large blocks are freed, which would keep them.
constexpr int kMmapThresholdBytes = 256 * 1024;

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
  return {.idle_after = [&pool]() -> std::optional<std::chrono::milliseconds> {
            if (pool.empty()) return std::nullopt;
            return kIdleConnection;
          },
          .on_idle =
              [&pool] {
                pool.close_idle(kIdleConnection);
                return true;
              }};
}

int Answer_requests(Frame_input& input, const Reply_writer& writer, sql::Connection_pool& pool,
                    Request_loop& loop, std::chrono::milliseconds deadline) {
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
    Request request(number, &pool);
    Request_outcome outcome;
    if (Holds_nul(frame.items)) {
      // No command line can carry one.
      tell(number, "an item holds a NUL byte");
      writer.begin_request();
      outcome = {kUsageStatus, !Write_reply(request, writer, kUsageStatus, Route_reply::Gave_up())};
    } else {
      outcome = Run_request(frame.items, request, writer, deadline);
    }
    if (outcome.reader_gone) return 0;
    input.consume(frame);
  }
  return 0;
}

int Answer_requests(Frame_input& input, const Reply_writer& writer, sql::Connection_pool& pool,
                    std::chrono::milliseconds deadline) {
  Request_loop loop;
  return Answer_requests(input, writer, pool, loop, deadline);
}

void Prepare_long_running_process() { ::mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes); }

int Run_batch() {
  Prepare_long_running_process();
  int status = 0;
  {
    sql::Connection_pool pool;
    Frame_input input(STDIN_FILENO, Closing_idle_connections(pool));
    const Reply_writer writer(STDOUT_FILENO, Reply_framing::framed, Early_end_reply::empty_frame);
    status = Answer_requests(input, writer, pool);
    pool.close_all();
  }
  sql::End_client_libraries();
  return status;
}
