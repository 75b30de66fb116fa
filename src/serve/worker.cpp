#include "serve/worker.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "entry/batch.h"
#include "entry/channel.h"
#include "entry/exit_status.h"
#include "platform/diagnostics.h"
#include "platform/file_descriptor.h"
#include "platform/work_board.h"
#include "route/kept.h"
#include "serve/serve_options.h"
#include "serve/worker_handoff.h"
#include "sql/sql.h"

namespace {

// Set by SIGTERM, which is held except while the worker waits for its next
// request: a request being answered is never interrupted.
volatile sig_atomic_t stop_asked = 0;

void On_stop(int) { stop_asked = 1; }

// SIGTERM held from here on; the mask to wait under, with it let through.
sigset_t Hold_stop_signal() {
  ::signal(SIGINT, SIG_IGN);  // the supervisor's to handle: it tells the workers
  ::signal(SIGHUP, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = On_stop;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigset_t waiting;
  ::sigprocmask(SIG_BLOCK, &stop, &waiting);
  sigdelset(&waiting, SIGTERM);
  return waiting;
}

// Only to the process that started this one: another parent would take the
// signal's default action, its end.
void Tell_supervisor_ready(pid_t supervisor) {
  if (supervisor == 0 || ::getppid() != supervisor) return;
  ::sigqueue(supervisor, Worker_ready_signal(), sigval{});
}

// The front's end of the channel is the other half of a socket pair.
bool Is_channel(int fd) {
  const auto option = [fd](int name) {
    int value = -1;
    socklen_t length = sizeof value;
    return ::getsockopt(fd, SOL_SOCKET, name, &value, &length) == 0 ? value : -1;
  };
  return option(SO_DOMAIN) == AF_UNIX && option(SO_TYPE) == SOCK_STREAM &&
         option(SO_ACCEPTCONN) == 0;
}

// A log rotation's SIGUSR1, forwarded by the front: taken between requests,
// so that a request's lines all go to one file.
void Reopen_log_if_asked() {
  if (!diagnostics::Take_reopen_request()) return;
  if (diagnostics::Reopen_log() && diagnostics::Logs_to_file()) {
    diagnostics::Note("log-reopened", "");
  }
}

class Worker {
 public:
  Worker(const Worker_options& options, const sigset_t& waiting)
      : options_(options.serve), waiting_(waiting) {
    loop_.go_on = [this] {
      work_board::Set_step(work_board::Step::waiting);
      Reopen_log_if_asked();
      return stop_asked == 0 && !done();
    };
    loop_.say = [](std::uint64_t number, std::string_view what) {
      diagnostics::Note("channel-closed",
                        "request " + std::to_string(number) + ": " + std::string(what));
    };
  }

  // Answers requests until the request limit, the channel's end or a stop.
  int run() {
    Frame_input input(kWorkerChannelFd, channel_wait());
    const Reply_writer writer(kWorkerChannelFd, Reply_framing::framed, Early_end_reply::nothing);
    (void)Answer_requests(input, writer, kept_, loop_);
    kept_.connections.close_all();
    if (done()) {
      diagnostics::Note("recycle", "replaced after " + std::to_string(loop_.number) + " requests");
    }
    return 0;
  }

 private:
  // Between requests: SIGTERM let through, and the kept database
  // connections idle too long closed. A request's bytes come whole from the
  // front, so inside one it only waits.
  Input_wait channel_wait() {
    return {
        .idle_after = [this](const Frame_input& input) -> std::optional<std::chrono::milliseconds> {
          if (!input.empty()) return std::nullopt;
          Reopen_log_if_asked();
          if (stop_asked != 0) return std::chrono::milliseconds::zero();
          if (kept_.connections.empty()) return std::nullopt;
          return std::chrono::duration_cast<std::chrono::milliseconds>(kIdleConnection);
        },
        .on_idle =
            [this](const Frame_input&) {
              if (stop_asked != 0) return false;
              kept_.connections.close_idle(kIdleConnection);
              return true;
            },
        .signals_let_through = &waiting_};
  }

  // The request limit reached: the front replaces the worker.
  bool done() const { return loop_.number >= options_.max_requests; }

  Serve_options options_;
  sigset_t waiting_;
  Kept kept_;
  Request_loop loop_;
};

}  // namespace

int Run_serve_worker(std::span<const std::string_view> items) {
  const Worker_options_read read = Read_worker_options(items);
  if (!read.options) {
    std::fprintf(stderr, "wiki_query --serve-worker: %s\n", read.error.c_str());
    return kUsageStatus;
  }
  if (!Is_channel(kWorkerChannelFd)) {
    std::fprintf(stderr,
                 "wiki_query --serve-worker: fd %d is not a connected Unix stream socket; "
                 "workers are started by wiki_query --serve\n",
                 kWorkerChannelFd);
    return kUsageStatus;
  }
  const sigset_t waiting = Hold_stop_signal();
  work_board::Attach(work_board::kWorkerBoardFd);
  diagnostics::Start_service(read.options->number);
  Prepare_long_running_process();
  Tell_supervisor_ready(read.options->supervisor);
  int status = 0;
  {
    Worker worker(*read.options, waiting);
    status = worker.run();
  }
  sql::End_client_libraries();
  return status;
}
