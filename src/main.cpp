// wiki_query: answers one request of the wiki's web server, or, as a
// co-process, every request its caller sends.
//
//   wiki_query ROUTE [ARGUMENT...]
//   wiki_query --batch
//   wiki_query --serve [SOCKET] [OPTION...] [--check-config]
//   wiki_query --check DB_SET_JSON
//   wiki_query --status SOCKET [--format text|json|prometheus]
//
// The server starts the program once per request; the route works out its
// reply and it is written on standard output, once (entry/run_request.h). A
// name that matches no route does nothing. With --batch the same is done for
// each request read from standard input (entry/batch.h); with --serve for
// each request of the connections to a Unix socket, by a pool of workers
// (serve/supervisor.h, serve/worker.h); --check-config only checks its
// settings (serve/check_config.h). --check tells the operator which of the
// indexes the routes need the wiki lacks (entry/check.h).
#include <unistd.h>

#include <cstdio>
#include <span>
#include <string_view>
#include <vector>

#include "entry/batch.h"
#include "entry/channel.h"
#include "entry/check.h"
#include "entry/command_line.h"
#include "entry/run_request.h"
#include "platform/diagnostics.h"
#include "platform/private_memory.h"
#include "platform/request_guard.h"
#include "route/request.h"
#include "serve/check_config.h"
#include "serve/status_client.h"
#include "serve/supervisor.h"
#include "serve/worker.h"
#include "sql/sql.h"

namespace {

// --batch takes nothing after it: what would it be but a mistake?
int Refuse_batch_arguments(std::string_view first) {
  std::fprintf(stderr, "wiki_query --batch: unknown option %.*s (--batch takes no argument)\n",
               static_cast<int>(first.size()), first.data());
  return kUsageStatus;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any request is read, in every mode.
  Keep_memory_private();
  const std::vector<std::string_view> items(argv + 1, argv + argc);
  const std::string_view mode = items.empty() ? std::string_view() : items[0];
  const std::span<const std::string_view> rest =
      items.empty() ? std::span<const std::string_view>() : std::span(items).subspan(1);
  if (mode == "--batch") return rest.empty() ? Run_batch() : Refuse_batch_arguments(rest[0]);
  if (mode == "--check") return Run_check(rest);
  if (mode == "--serve" && Asks_check_config(rest)) return Run_check_config(rest);
  if (mode == "--status") return Run_status_client(rest);
  if (mode == "--serve" || mode == "--serve-worker") {
    // A log rotation's SIGUSR1 must never end the service.
    diagnostics::Catch_reopen_signal();
    return mode == "--serve" ? Run_serve(rest) : Run_serve_worker(rest);
  }
  Give_up_on_stop_signals();
  int status = 0;
  {
    // The password leaves the command line first.
    const Command_line_items command_line(argc, argv);
    Request request;
    const Reply_writer writer(STDOUT_FILENO, Reply_framing::bare, Early_end_reply::nothing);
    status = Run_request(command_line.items(), request, writer).status;
  }
  sql::End_client_libraries();
  return status;
}
