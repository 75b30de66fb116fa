/*
 * Keeps one current worker in each numbered slot, started by fork and exec with a socket pair as
 * its channel. A new worker becomes idle when take_over hears that it is ready; take_idle lends it
 * out, and answered puts it back or closes its channel. links_ owns each worker until reap has
 * collected its process, while idle_ and a slot's current are plain pointers, so they must be
 * cleared before the link goes. A failed start or early death only sets a time: the caller must
 * run start_due when next_start says so. The request limit and a reload start successors directly.
 */
#include "serve/worker_pool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/diagnostics.h"
#include "platform/duration.h"
#include "platform/request_guard.h"

namespace {

using Clock = std::chrono::steady_clock;

// A worker that fails sooner than this after its start died at start.
constexpr auto kYoungDeath = std::chrono::seconds(1);
constexpr auto kFirstBackOff = std::chrono::milliseconds(100);
constexpr auto kLongestBackOff = std::chrono::seconds(10);
// Workers' request limits vary by up to a tenth, so that they are not all
// recycled at once.
constexpr std::uint64_t kJitterShare = 10;

// For the log, such as "signal 9 (SIGKILL)"; a signal without an abbreviation is given by number
// alone.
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

}  // namespace

Worker_pool::Worker_pool(const Serve_options& options, std::string executable, unsigned workers,
                         Readiness& readiness, const sigset_t& original_mask,
                         const rlimit& original_files)
    : options_(options),
      executable_(std::move(executable)),
      readiness_(readiness),
      original_mask_(original_mask),
      original_files_(original_files) {
  // Numbers begin at 1, as Run_serve starts the front's own diagnostics with 0. No process runs
  // before start_all.
  for (unsigned number = 1; number <= workers; ++number) {
    Slot slot;
    slot.number = number;
    slots_.push_back(slot);
  }
}

void Worker_pool::start_all() {
  for (Slot& slot : slots_) start(slot);
}

// Expects a slot whose current is null. If the socket pair or the fork fails, current stays null
// and back_off sets the time at which start_due tries again.
void Worker_pool::start(Slot& slot) {
  const std::uint64_t limit = request_limit();
  std::vector<std::string> arguments{executable_};
  for (std::string& argument : Worker_arguments(slot.number, ::getpid(), limit, options_)) {
    arguments.push_back(std::move(argument));
  }
  // These pointers lead into the strings of arguments, which must not change or go away before the
  // exec.
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // Close-on-exec keeps this pair out of workers started later: a stray copy of the front's end
  // would hide the channel's end from this worker.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    diagnostics::Note("worker-start-failed", "socketpair: " + std::string(std::strerror(errno)));
    back_off(slot);
    return;
  }
  File_descriptor ours(pair[0]);
  // Closed in the front when start returns, so that the worker then holds its end alone and its
  // exit shows as the channel's end.
  const File_descriptor theirs(pair[1]);
  work_board::Shared_board board = work_board::Make_shared_board();
  const pid_t supervisor = ::getpid();
  const pid_t pid = ::fork();
  // The child never comes back from this call: it becomes the new program or exits.
  if (pid == 0) become_worker(argv.data(), supervisor, theirs.get(), board.fd);
  if (pid < 0) {
    diagnostics::Note("worker-start-failed", "fork: " + std::string(std::strerror(errno)));
    work_board::Release_shared_board(board);
    back_off(slot);
    return;
  }
  ::fcntl(ours.get(), F_SETFL, ::fcntl(ours.get(), F_GETFL) | O_NONBLOCK);
  auto link = std::make_unique<Worker_link>();
  link->number = slot.number;
  link->pid = pid;
  link->channel.reset(ours.release());
  link->started = Clock::now();
  link->limit = limit;
  link->writable = true;
  // The front keeps the mapping only.
  if (board.fd >= 0) ::close(board.fd);
  board.fd = -1;
  link->board = board;
  // An unwatched worker is of no use, but it stays the slot's current until reap collects it,
  // which then sets the next start. Marked as retiring, it is ignored by take_over should its
  // ready signal still arrive.
  if (!readiness_.watch(link->channel.get(), *link)) {
    diagnostics::Note("worker-start-failed", "epoll: " + std::string(std::strerror(errno)));
    ::kill(pid, SIGKILL);
    link->channel.reset();
    link->retiring = true;
  }
  slot.current = link.get();
  links_.push_back(std::move(link));
}

// In the child, between fork and exec: only what the exec needs.
void Worker_pool::become_worker(char** argv, pid_t supervisor, int channel, int board) {
  // A log rotation's SIGUSR1 is held until the new program catches it: its
  // default action would end the worker.
  sigset_t mask = original_mask_;
  sigaddset(&mask, SIGUSR1);
  ::sigprocmask(SIG_SETMASK, &mask, nullptr);
  ::setrlimit(RLIMIT_NOFILE, &original_files_);
  // A worker whose supervisor is gone stops too.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The supervisor may have ended before the prctl took effect, and then no signal would come; a
  // changed parent shows it. The check must therefore follow the prctl.
  if (::getppid() != supervisor) ::_exit(1);
  // Out of the way of fd 3 and 4 first.
  if (board >= 0) board = ::fcntl(board, F_DUPFD_CLOEXEC, 10);
  // A copy made by dup2 stays open across exec, but dup2 onto the same number changes nothing, so
  // a channel already at fd 3 has its close-on-exec flag cleared instead. This comes before the
  // board is placed, whose number the channel might occupy.
  if (channel == kWorkerChannelFd ? ::fcntl(channel, F_SETFD, 0) != 0
                                  : ::dup2(channel, kWorkerChannelFd) < 0) {
    ::_exit(127);
  }
  // The board is optional: without one its descriptor is closed, so that the worker does not find
  // something else there.
  if (board < 0 || ::dup2(board, work_board::kWorkerBoardFd) < 0) {
    ::close(work_board::kWorkerBoardFd);
  }
  ::execv(argv[0], argv);
  // Reached only when the exec failed. Plain write and _exit leave alone the stdio buffers copied
  // from the front; status 127 makes reap see a failed worker.
  const char message[] = "wiki_query --serve: cannot start a worker from the program's file\n";
  const ssize_t ignored = ::write(STDERR_FILENO, message, sizeof message - 1);
  (void)ignored;
  ::_exit(127);
}

// With 1000 configured the jitter is 100 and the limit falls between 900 and 1000, both included.
// Below 10 the jitter is 0 and the limit is exact.
std::uint64_t Worker_pool::request_limit() {
  const std::uint64_t jitter = options_.max_requests / kJitterShare;
  if (jitter == 0) return options_.max_requests;
  return options_.max_requests - std::uniform_int_distribution<std::uint64_t>(0, jitter)(random_);
}

// The first failure in a row costs no delay, the second 100 ms, the third 200 ms, doubling up to
// 6.4 s at the eighth; from the ninth on it is 10 s. Capping the shift at 10 keeps the product
// from overflowing however long the failures go on.
void Worker_pool::back_off(Slot& slot) {
  ++slot.young_deaths;
  Clock::duration delay = Clock::duration::zero();
  if (slot.young_deaths > 1) {
    delay = std::min<Clock::duration>(
        kLongestBackOff, kFirstBackOff * (1LL << std::min(slot.young_deaths - 2, 10u)));
  }
  slot.start_after = Clock::now() + delay;
  if (delay > Clock::duration::zero()) {
    diagnostics::Note(
        "back-off", "worker " + std::to_string(slot.number) +
                        " died at start; the next starts in " +
                        Seconds_text(std::chrono::duration_cast<std::chrono::milliseconds>(delay)));
  }
}

// The worker that became idle last goes first, so light load stays on few workers. Null when none
// is idle.
Worker_link* Worker_pool::take_idle() {
  if (idle_.empty()) return nullptr;
  Worker_link* worker = idle_.back();
  idle_.pop_back();
  return worker;
}

void Worker_pool::answered(Worker_link& worker) {
  ++worker.answered;
  // Retired while it held this request: retire left the channel open for the reply.
  if (worker.retiring) {
    close_channel(worker);
    return;
  }
  // Its request limit: it exits after this reply, as it was told at start;
  // the successor starts now.
  if (worker.answered >= worker.limit) {
    Slot& slot = slot_of(worker);
    worker.retiring = true;
    close_channel(worker);
    // During a reload the slot may already belong to a successor; starting another here would give
    // it two.
    if (slot.current == &worker) {
      slot.current = nullptr;
      slot.young_deaths = 0;
      start(slot);
    }
    return;
  }
  idle_.push_back(&worker);
}

// Takes the worker out of use only. It remains its slot's current until reap collects the process,
// so no successor starts before then.
void Worker_pool::channel_lost(Worker_link& worker) {
  std::erase(idle_, &worker);
  close_channel(worker);
}

// May be called again on a closed channel. The watch is dropped before the close, while the
// descriptor's number still means this channel.
void Worker_pool::close_channel(Worker_link& worker) {
  if (worker.channel.get() < 0) return;
  readiness_.forget(worker.channel.get());
  worker.channel.reset();
}

// No request more; one that holds none is done now. One still starting is
// told to end: it may be slow to get as far as reading its channel.
void Worker_pool::retire(Worker_link& worker) {
  worker.retiring = true;
  std::erase(idle_, &worker);
  // Its channel has to carry the reply still; answered closes it afterwards.
  if (worker.serving != nullptr) return;
  close_channel(worker);
  if (!worker.ready) ::kill(worker.pid, SIGTERM);
}

// New workers from the file on disk; each old one goes on serving until its
// successor is ready (take_over), so that the pool never waits for workers
// that are still starting. One that was still starting itself is replaced
// at once.
void Worker_pool::reload() {
  ++reloads_;
  reloading_ = true;
  const std::string what =
      "starting " + std::to_string(slots_.size()) + " workers from " + executable_;
  diagnostics::Note("reload", what);
  tell(Pool_news::Kind::reloading, "reloading: " + what);
  for (Slot& slot : slots_) {
    // On a second reload during the first, this retires the unready worker of the first, while the
    // older ready one, no longer current, serves until take_over retires it.
    if (slot.current != nullptr && !slot.current->ready) retire(*slot.current);
    slot.current = nullptr;
    slot.young_deaths = 0;
    start(slot);
  }
}

void Worker_pool::reopen_logs() {
  for (const std::unique_ptr<Worker_link>& link : links_) {
    if (link->ready) {
      ::kill(link->pid, SIGUSR1);
    } else {
      // take_over sends the signal once the worker reports that it is ready.
      link->reopen_owed = true;
    }
  }
}

// Runs for the process that reported itself ready. An owed log signal goes out even to a worker
// being retired, which may still write to the log.
void Worker_pool::take_over(pid_t pid) {
  Worker_link* worker = find(pid);
  if (worker != nullptr && worker->reopen_owed && !worker->ready) {
    worker->reopen_owed = false;
    ::kill(worker->pid, SIGUSR1);
  }
  // Unknown processes and repeated reports change nothing; a second entry in idle_ would let one
  // worker be lent out twice.
  if (worker == nullptr || worker->retiring || worker->ready) return;
  if (slot_of(*worker).current != worker) return;
  worker->ready = true;
  idle_.push_back(worker);
  // The old worker goes only after its successor is idle. retire does not touch links_, so the
  // loop may go on.
  for (const std::unique_ptr<Worker_link>& other : links_) {
    if (other.get() != worker && other->number == worker->number && !other->retiring) {
      retire(*other);
    }
  }
  check_serving();
}

// Reports once when every slot's worker is ready: at first start, and after a reload, even one
// that had failed and recovered later. An ordinary replacement passes silently, because serving_
// is already set.
void Worker_pool::check_serving() {
  for (const Slot& slot : slots_) {
    if (slot.current == nullptr || !slot.current->ready) return;
  }
  if (serving_ && !reloading_ && !reload_failed_) return;
  const bool after_reload = reloading_ || reload_failed_;
  serving_ = true;
  reloading_ = false;
  reload_failed_ = false;
  const std::string what = std::to_string(slots_.size()) + " workers from " + executable_;
  if (after_reload) diagnostics::Note("reloaded", what + " serve");
  tell(Pool_news::Kind::serving, (after_reload ? "reloaded: " : "serving: ") + what);
}

void Worker_pool::tell(Pool_news::Kind kind, std::string detail) {
  if (on_news) on_news({kind, std::move(detail)});
}

// Searches only workers not yet collected. The system does not reuse a process id before its
// process is waited for, so at most one link matches.
Worker_link* Worker_pool::find(pid_t pid) {
  for (const std::unique_ptr<Worker_link>& link : links_) {
    if (link->pid == pid) return link.get();
  }
  return nullptr;
}

void Worker_pool::reap(const std::function<void(Worker_link&)>& drain) {
  int wait_status = 0;
  pid_t pid = 0;
  // Several ends may arrive as one SIGCHLD, so this collects until none is left.
  while ((pid = ::waitpid(-1, &wait_status, WNOHANG)) > 0) {
    Worker_link* const ended = find(pid);
    if (ended == nullptr) continue;
    // What it wrote before it ended may hold a whole reply; reading it may
    // start workers (a request limit reached).
    if (ended->channel.get() >= 0) drain(*ended);
    // Looked up only after drain, which may append to links_ and so invalidate an iterator; the
    // Worker_link itself does not move.
    const auto found = std::find_if(links_.begin(), links_.end(),
                                    [pid](const auto& link) { return link->pid == pid; });
    Worker_link& worker = **found;
    channel_lost(worker);
    count_end(worker, wait_status);
    Slot& slot = slot_of(worker);
    const std::string who =
        "worker " + std::to_string(worker.number) + " pid " + std::to_string(pid);
    // If drain reached the request limit, answered has already given the slot to a successor, and
    // this end counts as that of a replaced worker.
    if (slot.current == &worker) {
      slot.current = nullptr;
      diagnostics::Note("worker-end", who + " ended: " + End_cause(wait_status));
      // A failed exec, status 127 within milliseconds, is a death at start and backs off. A clean
      // exit, or a crash after a second or more, clears the count and makes the slot due at once.
      if (!Clean_end(wait_status) && Clock::now() - worker.started < kYoungDeath) {
        if (reloading_) {
          reloading_ = false;
          reload_failed_ = true;
          ++failed_reloads_;
          const std::string why = "worker " + std::to_string(worker.number) +
                                  " of the new program died at start (" + End_cause(wait_status) +
                                  "); the workers from before serve on";
          diagnostics::Note("reload-failed", why);
          tell(Pool_news::Kind::reload_failed, "reload failed: " + why);
        }
        back_off(slot);
      } else {
        slot.young_deaths = 0;
        slot.start_after = Clock::now();
      }
    } else if (worker.retiring) {
      diagnostics::Note("worker-end", who + " (replaced) ended: " + End_cause(wait_status));
    } else {
      diagnostics::Note("worker-end", who + " (being replaced) ended: " + End_cause(wait_status));
    }
    // Moved rather than destroyed, so pointers to the worker still hold after it leaves links_.
    ended_.push_back(std::move(*found));
    links_.erase(found);
  }
}

// The order decides: a signal or a non-zero status counts first, whatever the board says. Among
// clean exits the board tells the deadline and memory apart; what remains is the request limit or
// a replacement.
void Worker_pool::count_end(const Worker_link& worker, int wait_status) {
  const work_board::Board* board = worker.board.board;
  const auto early = board != nullptr ? static_cast<work_board::Early_end>(board->early_end.load())
                                      : work_board::Early_end::none;
  if (WIFSIGNALED(wait_status)) {
    ++ends_.signal;
  } else if (!Clean_end(wait_status)) {
    ++ends_.exit_status;
  } else if (early == work_board::Early_end::deadline) {
    ++ends_.deadline;
  } else if (early == work_board::Early_end::memory) {
    ++ends_.memory;
  } else if (worker.answered >= worker.limit) {
    ++ends_.request_limit;
  } else {
    ++ends_.replaced;
  }
  if (board == nullptr) return;
  // Its connections are gone with it; what they cost stays counted.
  const std::uint32_t count = std::min<std::uint32_t>(
      board->source_count.load(std::memory_order_acquire), work_board::kSources);
  for (std::uint32_t index = 0; index < count; ++index) {
    const std::string name(work_board::Source_name(*board, index));
    const work_board::Source& source = board->sources[index];
    auto known = std::find_if(ended_sources_.begin(), ended_sources_.end(),
                              [&](const Source_status& ended) { return ended.name == name; });
    // push_back may move the elements, so the iterator is taken anew.
    if (known == ended_sources_.end()) {
      ended_sources_.push_back({name});
      known = ended_sources_.end() - 1;
    }
    known->logins += source.logins.load();
    known->retries += source.retries.load();
    known->lost += source.lost.load();
  }
}

void Worker_pool::start_due() {
  const Clock::time_point now = Clock::now();
  for (Slot& slot : slots_) {
    if (slot.current == nullptr && slot.start_after <= now) start(slot);
  }
}

// Empty when every slot has a worker. The time may already be past, which means a start is due
// now.
std::optional<Clock::time_point> Worker_pool::next_start() const {
  std::optional<Clock::time_point> next;
  for (const Slot& slot : slots_) {
    if (slot.current == nullptr && (!next || slot.start_after < *next)) next = slot.start_after;
  }
  return next;
}

// Collects the processes itself rather than through reap, so these ends are neither counted nor
// noted one by one.
void Worker_pool::stop() {
  std::vector<pid_t> running;
  for (const std::unique_ptr<Worker_link>& link : links_) {
    close_channel(*link);
    ::kill(link->pid, SIGTERM);
    running.push_back(link->pid);
  }
  // Time for a request in flight to reach its own deadline, and five seconds more to exit.
  Clock::time_point give_up = Clock::now() + kRequestDeadline + std::chrono::seconds(5);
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
      // Far enough off that the kill and its note are not repeated while the killed workers are
      // collected.
      give_up = Clock::now() + std::chrono::hours(1);
      continue;
    }
    // SIGCHLD must be blocked, as Run_serve leaves it: a worker that ends between the waitpid and
    // this wait then leaves the signal pending, and the wait returns at once.
    const timespec wait = As_timespec(left);
    ::sigtimedwait(&child, nullptr, &wait);
  }
  links_.clear();
  idle_.clear();
}
