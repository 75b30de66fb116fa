// wiki_query: answers one request of the wiki's web server, or, as a
// co-process, every request its caller sends.
//
//   wiki_query ROUTE [ARGUMENT...]
//   wiki_query --batch
//   wiki_query --serve [SOCKET] [OPTION...]
//
// The server starts the program once per request; the route works out its
// reply and it is written on standard output, once (entry/run_request.h). A
// name that matches no route does nothing. With --batch the same is done for
// each request read from standard input (entry/batch.h); with --serve for
// each request of the connections to a Unix socket, by a pool of workers
// (serve/supervisor.h, serve/worker.h).
#include <unistd.h>

#include <string_view>
#include <vector>

#include "entry/batch.h"
#include "entry/channel.h"
#include "entry/command_line.h"
#include "entry/run_request.h"
#include "platform/private_memory.h"
#include "route/request.h"
#include "serve/supervisor.h"
#include "serve/worker.h"
#include "sql/sql.h"

int main(int argc, char** argv) {
  // Before any request is read, in every mode.
  Keep_memory_private();
  const std::vector<std::string_view> items(argv + 1, argv + argc);
  if (items.size() == 1 && items[0] == "--batch") return Run_batch();
  if (!items.empty() && items[0] == "--serve") return Run_serve(std::span(items).subspan(1));
  if (!items.empty() && items[0] == "--serve-worker") {
    return Run_serve_worker(std::span(items).subspan(1));
  }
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
