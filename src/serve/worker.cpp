#include "serve/worker.h"

#include <fcntl.h>
#include <poll.h>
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
#include "platform/diagnostics.h"
#include "platform/file_descriptor.h"
#include "platform/listening_socket.h"
#include "serve/serve_options.h"
#include "sql/connection_pool.h"
#include "sql/sql.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kListeningFd = 3;

// Set by SIGTERM, which is held except while the worker waits for bytes or
// a connection: a request being answered is never interrupted.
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

std::chrono::milliseconds Left_until(Clock::time_point end, Clock::time_point now) {
  if (end <= now) return std::chrono::milliseconds::zero();
  return std::chrono::ceil<std::chrono::milliseconds>(end - now);
}

class Worker {
 public:
  Worker(const Worker_options& options, const sigset_t& waiting)
      : options_(options.serve), waiting_(waiting) {
    loop_.go_on = [this] {
      idle_since_ = Clock::now();
      return stop_asked == 0 && !done();
    };
    loop_.say = [this](std::uint64_t number, std::string_view what) {
      const std::string_view why =
          timed_out_ ? "it did not arrive whole within the read time-out" : what;
      diagnostics::Note("connection-closed",
                        "request " + std::to_string(number) + ": " + std::string(why));
    };
  }

  // Accepts and serves connections until the request limit or a stop.
  int run() {
    while (stop_asked == 0 && !done()) {
      const std::optional<int> connection = next_connection();
      if (!connection) continue;
      const File_descriptor owned(*connection);
      serve(owned.get());
    }
    pool_.close_all();
    if (done()) {
      diagnostics::Note("recycle", "replaced after " + std::to_string(loop_.number) + " requests");
    }
    return 0;
  }

 private:
  // A connection when one is there; none after a wait that ended otherwise
  // (a stop, the kept connections' idle time, another worker's accept).
  std::optional<int> next_connection() {
    pollfd listening{kListeningFd, POLLIN, 0};
    const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(kIdleConnection);
    const timespec wait{static_cast<time_t>(idle.count() / 1000),
                        static_cast<long>(idle.count() % 1000 * 1000000)};
    const int ready = ::ppoll(&listening, 1, pool_.empty() ? nullptr : &wait, &waiting_);
    if (ready == 0) pool_.close_idle(kIdleConnection);
    if (ready <= 0) return {};
    const int fd = ::accept4(kListeningFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
      diagnostics::Note("accept-failed", std::strerror(errno));
      // Out of descriptors or memory: give the others a moment to end.
      ::usleep(10000);
    }
    return {};
  }

  void serve(int connection) {
    // A caller that does not read its reply holds the worker at most this
    // long; the write then fails as if the caller had left.
    const auto send_limit = options_.read_timeout;
    const timeval send_timeout{static_cast<time_t>(send_limit.count() / 1000),
                               static_cast<suseconds_t>(send_limit.count() % 1000 * 1000)};
    ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);

    idle_since_ = Clock::now();
    timed_out_ = false;
    Frame_input input(connection, connection_wait());
    const Reply_writer writer(connection, Reply_framing::framed, Early_end_reply::nothing);
    (void)Answer_requests(input, writer, pool_, loop_);
  }

  // While a connection waits for bytes: between requests, the keep-alive
  // time (and a stop) closes it; inside a request, the read time-out counted
  // from its first byte.
  Input_wait connection_wait() {
    return {
        .idle_after = [this](const Frame_input& input) -> std::optional<std::chrono::milliseconds> {
          const Clock::time_point now = Clock::now();
          if (input.empty()) {
            if (stop_asked != 0) return std::chrono::milliseconds::zero();
            return Left_until(idle_since_ + options_.keep_alive, now);
          }
          return Left_until(input.request_began() + options_.read_timeout, now);
        },
        .on_idle =
            [this](const Frame_input& input) {
              const Clock::time_point now = Clock::now();
              if (input.empty()) return stop_asked == 0 && now < idle_since_ + options_.keep_alive;
              timed_out_ = now >= input.request_began() + options_.read_timeout;
              return !timed_out_;
            },
        .signals_let_through = &waiting_};
  }

  // The request limit reached: the supervisor replaces the worker.
  bool done() const { return loop_.number >= options_.max_requests; }

  Serve_options options_;
  sigset_t waiting_;
  sql::Connection_pool pool_;
  Request_loop loop_;
  Clock::time_point idle_since_;
  bool timed_out_ = false;
};

}  // namespace

int Run_serve_worker(std::span<const std::string_view> items) {
  const Worker_options_read read = Read_worker_options(items);
  if (!read.options) {
    std::fprintf(stderr, "wiki_query --serve-worker: %s\n", read.error.c_str());
    return 2;
  }
  if (!Is_listening_unix_socket(kListeningFd)) {
    std::fputs(
        "wiki_query --serve-worker: fd 3 is not a listening Unix socket; "
        "workers are started by wiki_query --serve\n",
        stderr);
    return 2;
  }
  const sigset_t waiting = Hold_stop_signal();
  diagnostics::Start_service(read.options->number);
  Prepare_long_running_process();
  // Taken by whichever worker accepts first; the others wait again.
  ::fcntl(kListeningFd, F_SETFL, ::fcntl(kListeningFd, F_GETFL) | O_NONBLOCK);
  Tell_supervisor_ready(read.options->supervisor);
  int status = 0;
  {
    Worker worker(*read.options, waiting);
    status = worker.run();
  }
  sql::End_client_libraries();
  return status;
}
