#include "serve/supervisor.h"

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "entry/batch.h"
#include "entry/exit_status.h"
#include "platform/diagnostics.h"
#include "platform/listening_socket.h"
#include "serve/front.h"
#include "serve/serve_options.h"
#include "serve/worker_handoff.h"

namespace {

constexpr int kNoSocketStatus = 1;

constexpr std::string_view kUsage =
    "usage: wiki_query --serve [SOCKET] [--workers N] [--max-requests N]\n"
    "                          [--read-timeout SECONDS] [--keep-alive SECONDS]\n";

void Complain(std::string_view what) {
  std::fprintf(stderr, "wiki_query --serve: %.*s\n", static_cast<int>(what.size()), what.data());
}

unsigned Usable_cpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&cpus)));
}

// The program's file as a path, read once at start: the workers are started
// from that path, which after an upgrade names the new file (/proc/self/exe
// would name the old one, deleted).
std::optional<std::string> Executable_path() {
  std::string path(4096, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) return {};
  path.resize(static_cast<std::size_t>(length));
  return path;
}

// Descriptors the front needs besides its connections: standard streams,
// the listening socket, epoll, signalfd, the log, and each worker's channel
// (up to three per place during a reload: the old, the new, one retiring).
std::size_t Descriptors_besides_connections(unsigned workers) {
  return 16 + 3 * static_cast<std::size_t>(workers);
}

// Raises the soft limit on descriptors as far as the connections need and
// the hard limit allows (under the shipped unit, LimitNOFILE has done it);
// the connections that fit.
std::size_t Connection_limit(unsigned workers) {
  const std::size_t besides = Descriptors_besides_connections(workers);
  const rlim_t wanted = static_cast<rlim_t>(kMostConnections + besides);
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return kMostConnections;
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < wanted) {
    rlimit raised = files;
    raised.rlim_cur = files.rlim_max == RLIM_INFINITY ? wanted : std::min(files.rlim_max, wanted);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  if (files.rlim_cur == RLIM_INFINITY || files.rlim_cur >= wanted) return kMostConnections;
  return files.rlim_cur > besides + 1 ? static_cast<std::size_t>(files.rlim_cur) - besides : 1;
}

std::optional<Listening_socket> Socket_for(const Serve_options& options, int& status) {
  std::string error;
  std::optional<Listening_socket> activated = Listening_socket::Activated(error);
  if (activated) return activated;
  if (error.empty() && options.socket_path.empty()) {
    Complain("no socket: give its path, or start the service by socket activation");
    std::fputs(kUsage.data(), stderr);
    status = kUsageStatus;
    return {};
  }
  if (error.empty()) {
    std::optional<Listening_socket> bound = Listening_socket::Bound(options.socket_path, error);
    if (bound) return bound;
  }
  Complain(error);
  status = kNoSocketStatus;
  return {};
}

}  // namespace

int Run_serve(std::span<const std::string_view> items) {
  const Serve_options_read read = Read_serve_options(items);
  if (!read.options) {
    Complain(read.error);
    std::fputs(kUsage.data(), stderr);
    return kUsageStatus;
  }
  const Serve_options& options = *read.options;
  const std::optional<std::string> executable = Executable_path();
  if (!executable) {
    Complain("cannot read the program's own path from /proc/self/exe");
    return kNoSocketStatus;
  }
  // Taken before the socket, so that no signal ends the process with the
  // socket file left behind. The front reads them as events (signalfd),
  // whatever the parent left them as.
  sigset_t handled;
  sigset_t original_mask;
  sigemptyset(&handled);
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, Worker_ready_signal()}) {
    sigaddset(&handled, signal_number);
    ::signal(signal_number, SIG_DFL);
  }
  // A log rotation's: main's handler keeps it harmless until it is held.
  sigaddset(&handled, SIGUSR1);
  ::sigprocmask(SIG_BLOCK, &handled, &original_mask);
  // A log reader that went away must not end the service.
  ::signal(SIGPIPE, SIG_IGN);

  int status = 0;
  std::optional<Listening_socket> socket = Socket_for(options, status);
  if (!socket) return status;
  diagnostics::Start_service(0);
  // Large requests and replies in blocks of their own, given back once done.
  Prepare_long_running_process();
  Front_settings settings;
  settings.options = options;
  settings.executable = *executable;
  settings.workers = options.workers.value_or(Usable_cpus());
  settings.handled = handled;
  settings.original_mask = original_mask;
  ::getrlimit(RLIMIT_NOFILE, &settings.original_files);
  settings.most_connections = Connection_limit(settings.workers);
  const std::string where =
      socket->path().empty() ? "the socket passed by the service manager" : socket->path();
  diagnostics::Note("start", std::to_string(settings.workers) + " workers on " + where +
                                 ", at most " + std::to_string(settings.most_connections) +
                                 " connections, program " + *executable);
  return Run_front(settings, std::move(*socket));
}
