#include "serve/supervisor.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/diagnostics.h"
#include "platform/listening_socket.h"
#include "platform/request_guard.h"
#include "serve/serve_options.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kUsageStatus = 2;
constexpr int kNoSocketStatus = 1;
// A worker that fails sooner than this after its start died at start.
constexpr auto kYoungDeath = std::chrono::seconds(1);
constexpr auto kFirstBackOff = std::chrono::milliseconds(100);
constexpr auto kLongestBackOff = std::chrono::seconds(10);
// Workers' request limits vary by up to a tenth, so that they are not all
// recycled at once.
constexpr std::uint64_t kJitterShare = 10;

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

std::string End_cause(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int signal_number = WTERMSIG(wait_status);
    const char* name = ::sigabbrev_np(signal_number);
    return "signal " + std::to_string(signal_number) +
           (name ? std::string(" (SIG") + name + ")" : "");
  }
  return "status " + std::to_string(wait_status);
}

bool Clean_end(int wait_status) { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::string Seconds_text(Clock::duration duration) {
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(duration);
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(milliseconds.count()) / 1000.0);
  return text;
}

// One place in the pool.
struct Worker_slot {
  unsigned number = 0;  // from 1, named in the log
  pid_t pid = 0;        // the newest worker; 0 while none runs
  bool ready = false;   // it said it waits for connections
  // The worker a reload replaces: it serves until `pid` is ready.
  pid_t predecessor = 0;
  Clock::time_point started;
  unsigned young_deaths = 0;  // in a row
  Clock::time_point start_after;
};

class Supervisor {
 public:
  Supervisor(const Serve_options& options, Listening_socket socket, std::string executable,
             unsigned workers)
      : options_(options), socket_(std::move(socket)), executable_(std::move(executable)) {
    for (unsigned number = 1; number <= workers; ++number) {
      Worker_slot slot;
      slot.number = number;
      slots_.push_back(slot);
    }
  }

  int run(const sigset_t& handled, const sigset_t& original_mask) {
    original_mask_ = original_mask;
    for (Worker_slot& slot : slots_) start(slot);
    while (true) {
      siginfo_t info{};
      const timespec wait = Until_next_start();
      const int signal_number = ::sigtimedwait(&handled, &info, &wait);
      if (signal_number == SIGTERM || signal_number == SIGINT) break;
      if (signal_number == SIGHUP) reload();
      if (signal_number == SIGCHLD) reap();
      if (signal_number == Worker_ready_signal()) take_over(info.si_pid);
      start_due();
    }
    stop();
    return 0;
  }

 private:
  void start(Worker_slot& slot) {
    const std::uint64_t limit = Request_limit();
    std::vector<std::string> arguments{executable_};
    for (std::string& argument : Worker_arguments(slot.number, ::getpid(), limit, options_)) {
      arguments.push_back(std::move(argument));
    }
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const pid_t supervisor = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) Become_worker(argv.data(), supervisor);
    if (pid < 0) {
      diagnostics::Note("worker-start-failed", "fork: " + std::string(std::strerror(errno)));
      Back_off(slot);
      return;
    }
    slot.pid = pid;
    slot.ready = false;
    slot.started = Clock::now();
  }

  // In the child, between fork and exec: only what the exec needs.
  [[noreturn]] void Become_worker(char** argv, pid_t supervisor) {
    ::sigprocmask(SIG_SETMASK, &original_mask_, nullptr);
    // A worker whose supervisor is gone stops too.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != supervisor) ::_exit(1);
    const int fd = socket_.fd();
    if (fd == kWorkerSocketFd ? ::fcntl(fd, F_SETFD, 0) != 0 : ::dup2(fd, kWorkerSocketFd) < 0) {
      ::_exit(127);
    }
    ::execv(argv[0], argv);
    const char message[] = "wiki_query --serve: cannot start a worker from the program's file\n";
    const ssize_t ignored = ::write(STDERR_FILENO, message, sizeof message - 1);
    (void)ignored;
    ::_exit(127);
  }

  std::uint64_t Request_limit() {
    const std::uint64_t jitter = options_.max_requests / kJitterShare;
    if (jitter == 0) return options_.max_requests;
    return options_.max_requests - std::uniform_int_distribution<std::uint64_t>(0, jitter)(random_);
  }

  void Back_off(Worker_slot& slot) {
    ++slot.young_deaths;
    Clock::duration delay = Clock::duration::zero();
    if (slot.young_deaths > 1) {
      delay = std::min<Clock::duration>(
          kLongestBackOff, kFirstBackOff * (1LL << std::min(slot.young_deaths - 2, 10u)));
    }
    slot.start_after = Clock::now() + delay;
    if (delay > Clock::duration::zero()) {
      diagnostics::Note("back-off", "worker " + std::to_string(slot.number) +
                                        " died at start; the next starts in " +
                                        Seconds_text(delay));
    }
  }

  void reap() {
    int wait_status = 0;
    pid_t pid = 0;
    while ((pid = ::waitpid(-1, &wait_status, WNOHANG)) > 0) {
      const auto draining = std::find(draining_.begin(), draining_.end(), pid);
      if (draining != draining_.end()) {
        draining_.erase(draining);
        diagnostics::Note("worker-end", "pid " + std::to_string(pid) +
                                            " (replaced) ended: " + End_cause(wait_status));
        continue;
      }
      const auto replaced = std::find_if(slots_.begin(), slots_.end(),
                                         [pid](const auto& one) { return one.predecessor == pid; });
      if (replaced != slots_.end()) {
        replaced->predecessor = 0;
        diagnostics::Note("worker-end", "worker " + std::to_string(replaced->number) + " pid " +
                                            std::to_string(pid) +
                                            " (being replaced) ended: " + End_cause(wait_status));
        continue;
      }
      const auto slot = std::find_if(slots_.begin(), slots_.end(),
                                     [pid](const Worker_slot& one) { return one.pid == pid; });
      if (slot == slots_.end()) continue;
      slot->pid = 0;
      slot->ready = false;
      diagnostics::Note("worker-end", "worker " + std::to_string(slot->number) + " pid " +
                                          std::to_string(pid) +
                                          " ended: " + End_cause(wait_status));
      if (!Clean_end(wait_status) && Clock::now() - slot->started < kYoungDeath) {
        Back_off(*slot);
      } else {
        slot->young_deaths = 0;
        slot->start_after = Clock::now();
      }
    }
  }

  void start_due() {
    const Clock::time_point now = Clock::now();
    for (Worker_slot& slot : slots_) {
      if (slot.pid == 0 && slot.start_after <= now) start(slot);
    }
  }

  timespec Until_next_start() const {
    Clock::duration wait = std::chrono::hours(1);
    const Clock::time_point now = Clock::now();
    for (const Worker_slot& slot : slots_) {
      if (slot.pid == 0)
        wait = std::min(wait, std::max(Clock::duration::zero(), slot.start_after - now));
    }
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    return {static_cast<time_t>(nanoseconds / 1000000000),
            static_cast<long>(nanoseconds % 1000000000)};
  }

  // New workers from the file on disk; each old one goes on serving until
  // its successor is ready (take_over), then finishes its connection and
  // exits, so that the pool never waits for workers that are still starting.
  // One that was still starting itself is replaced at once.
  void reload() {
    diagnostics::Note("reload",
                      "starting " + std::to_string(slots_.size()) + " workers from " + executable_);
    for (Worker_slot& slot : slots_) {
      if (slot.pid != 0 && slot.ready) {
        slot.predecessor = slot.pid;
      } else if (slot.pid != 0) {
        retire(slot.pid);
      }
      slot.pid = 0;
      slot.young_deaths = 0;
      start(slot);
    }
  }

  // A worker that says it is ready: the one it replaces may go.
  void take_over(pid_t pid) {
    const auto slot = std::find_if(slots_.begin(), slots_.end(),
                                   [pid](const Worker_slot& one) { return one.pid == pid; });
    if (slot == slots_.end()) return;
    slot->ready = true;
    if (slot->predecessor != 0) retire(slot->predecessor);
    slot->predecessor = 0;
  }

  // Asked to finish the connection it serves and exit.
  void retire(pid_t pid) {
    ::kill(pid, SIGTERM);
    draining_.push_back(pid);
  }

  // Callers find no socket file any more; the workers answer the requests
  // they hold and exit, each within the request's deadline.
  void stop() {
    diagnostics::Note("stop", "waiting for the requests in flight");
    socket_.remove_file();
    std::vector<pid_t> running = draining_;
    for (const Worker_slot& slot : slots_) {
      for (const pid_t pid : {slot.pid, slot.predecessor}) {
        if (pid != 0) running.push_back(pid);
      }
    }
    for (const pid_t pid : running) ::kill(pid, SIGTERM);
    Clock::time_point give_up =
        Clock::now() + kRequestDeadline + options_.read_timeout + std::chrono::seconds(5);
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    while (!running.empty()) {
      int wait_status = 0;
      const pid_t pid = ::waitpid(-1, &wait_status, WNOHANG);
      if (pid > 0) {
        std::erase(running, pid);
        continue;
      }
      if (pid < 0 && errno == ECHILD) break;
      const Clock::duration left = give_up - Clock::now();
      if (left <= Clock::duration::zero()) {
        for (const pid_t late : running) ::kill(late, SIGKILL);
        diagnostics::Note("stop",
                          std::to_string(running.size()) + " workers killed after the deadline");
        give_up = Clock::now() + std::chrono::hours(1);
        continue;
      }
      const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      const timespec wait{static_cast<time_t>(nanoseconds / 1000000000),
                          static_cast<long>(nanoseconds % 1000000000)};
      ::sigtimedwait(&child, nullptr, &wait);
    }
    diagnostics::Note("stopped", "");
  }

  static constexpr int kWorkerSocketFd = 3;

  Serve_options options_;
  Listening_socket socket_;
  std::string executable_;
  std::vector<Worker_slot> slots_;
  std::vector<pid_t> draining_;
  // Read a few bytes per worker start: no generator of its own to seed.
  std::random_device random_;
  sigset_t original_mask_{};
};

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
  // socket file left behind.
  // They are waited for (sigtimedwait), whatever the parent left them as.
  sigset_t handled;
  sigset_t original_mask;
  sigemptyset(&handled);
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, Worker_ready_signal()}) {
    sigaddset(&handled, signal_number);
    ::signal(signal_number, SIG_DFL);
  }
  ::sigprocmask(SIG_BLOCK, &handled, &original_mask);
  // A log reader that went away must not end the service.
  ::signal(SIGPIPE, SIG_IGN);

  int status = 0;
  std::optional<Listening_socket> socket = Socket_for(options, status);
  if (!socket) return status;
  diagnostics::Start_service(0);
  const unsigned workers = options.workers.value_or(Usable_cpus());
  const std::string where =
      socket->path().empty() ? "the socket passed by the service manager" : socket->path();
  diagnostics::Note("start",
                    std::to_string(workers) + " workers on " + where + ", program " + *executable);
  Supervisor supervisor(options, std::move(*socket), *executable, workers);
  return supervisor.run(handled, original_mask);
}
