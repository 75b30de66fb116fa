#include "platform/request_guard.h"

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <new>

#include "platform/diagnostics.h"
#include "platform/duration.h"
#include "platform/work_board.h"

namespace {

using Clock = std::chrono::steady_clock;

// What an early ending owes; read by the handlers below, so the bytes are
// set before the flag is.
struct Owed_reply {
  int fd = -1;
  const char* bytes = nullptr;
  std::size_t size = 0;
};
Owed_reply owed_reply;
volatile sig_atomic_t reply_owed = 0;

// The armed deadline, for the log's line, and when it passes.
std::chrono::milliseconds armed_deadline = kRequestDeadline;
Clock::time_point deadline_at;

// The request's state as the handlers see it.
volatile sig_atomic_t request_running = 0;
volatile sig_atomic_t given_up = 0;
volatile sig_atomic_t given_up_cause = 0;
volatile sig_atomic_t stop_signal = 0;  // the one that came, for its default action

// The database wait in progress, if any (Database_wait).
std::atomic<Database_wait*> current_wait = nullptr;
static_assert(std::atomic<Database_wait*>::is_always_lock_free,
              "a signal handler reads the wait in progress");

// The signals whose handlers end a request; each handler holds the others.
constexpr int kEndingSignals[] = {SIGALRM, SIGTERM, SIGINT, SIGHUP};

sigset_t Ending_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal_number : kEndingSignals) sigaddset(&signals, signal_number);
  return signals;
}

// A stop signal's default action, once the line is written: the process ends
// as its starter expects of that signal.
void Take_default_action(int signal_number) {
  ::signal(signal_number, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal_number);
}

// Each ending reports its cause and leaves at once: no destructor runs and no
// buffered output exists (replies go out with one write each, the deadline
// held). Every signal waits meanwhile, so that nothing is written twice.
[[noreturn]] void End_process_early(std::string_view step, long long code, std::string_view message,
                                    int default_action = 0) {
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_BLOCK, &all, nullptr);
  diagnostics::Report({"process", "", step, code, message});
  if (reply_owed != 0) {
    const ssize_t ignored = ::write(owed_reply.fd, owed_reply.bytes, owed_reply.size);
    (void)ignored;
  }
  if (default_action != 0) Take_default_action(default_action);
  ::_exit(0);
}

[[noreturn]] void End_given_up(Give_up_cause cause) {
  switch (cause) {
    case Give_up_cause::deadline: {
      work_board::End_early(work_board::Early_end::deadline);
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(armed_deadline);
      End_process_early("deadline", seconds.count(), "the request took too long and was ended");
    }
    case Give_up_cause::stop_signal:
      End_process_early("stop-signal", stop_signal,
                        "the process was told to stop during the request", stop_signal);
    case Give_up_cause::caller_gone:
      End_process_early("caller-gone", 0, "the caller went away during the request");
    case Give_up_cause::stopping:
      End_process_early("stopping", 0, "the worker was told to stop during the request");
  }
  End_process_early("given-up", 0, "the request was given up");
}

// Zero disarms it.
void Set_deadline_timer(std::chrono::milliseconds deadline) {
  itimerval timer{};
  timer.it_value = As_timeval(deadline);
  ::setitimer(ITIMER_REAL, &timer, nullptr);
}

void On_deadline(int) { Give_up_request(Give_up_cause::deadline); }

void On_stop_signal(int signal_number) {
  stop_signal = signal_number;
  if (request_running == 0) {
    End_process_early("stop-signal", signal_number, "the process was told to stop", signal_number);
  }
  Give_up_request(Give_up_cause::stop_signal);
}

void Handle(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_mask = Ending_signals();
  ::sigaction(signal_number, &action, nullptr);
}

// Called by operator new when the allocator has nothing left: unwinding from
// there could need memory too.
void On_out_of_memory() {
  work_board::End_early(work_board::Early_end::memory);
  End_process_early("memory", 0, "out of memory");
}

void On_terminate() { End_process_early("exception", 0, "an exception was not handled"); }

// Once per process.
void Install_handlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  // A reader that went away makes the write fail with EPIPE instead.
  ::signal(SIGPIPE, SIG_IGN);
  std::set_new_handler(On_out_of_memory);
  std::set_terminate(On_terminate);
  Handle(SIGALRM, On_deadline);
}

}  // namespace

Request_guard::Request_guard(std::string_view route, std::uint64_t number,
                             std::chrono::milliseconds deadline) {
  diagnostics::Start(route, number);
  Install_handlers();
  armed_deadline = deadline;
  deadline_at = Clock::now() + deadline;
  given_up = 0;
  current_wait = nullptr;
  request_running = 1;
  Set_deadline_timer(deadline);
}

Request_guard::~Request_guard() {
  Set_deadline_timer(std::chrono::milliseconds(0));
  request_running = 0;
}

Deadline_held::Deadline_held() {
  const sigset_t ending = Ending_signals();
  ::sigprocmask(SIG_BLOCK, &ending, &previous_);
}

Deadline_held::~Deadline_held() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

void Owe_on_early_end(int fd, std::string_view bytes) {
  reply_owed = 0;
  owed_reply = {fd, bytes.data(), bytes.size()};
  reply_owed = 1;
}

void Owe_nothing_on_early_end() { reply_owed = 0; }

void Give_up_request(Give_up_cause cause) noexcept {
  if (request_running == 0) return;
  if (given_up != 0) End_given_up(static_cast<Give_up_cause>(given_up_cause));
  given_up_cause = static_cast<sig_atomic_t>(cause);
  given_up = 1;
  Database_wait* const wait = current_wait.load();
  if (wait == nullptr) End_given_up(cause);
  wait->interrupted_ = 1;
  wait->interrupt_(wait->context_);
  Set_deadline_timer(kGiveUpGrace);
}

bool Request_given_up() noexcept { return given_up != 0; }

void End_if_given_up() {
  if (given_up != 0) End_given_up(static_cast<Give_up_cause>(given_up_cause));
}

std::optional<std::chrono::milliseconds> Request_time_left() {
  if (request_running == 0) return std::nullopt;
  const Clock::time_point now = Clock::now();
  if (now >= deadline_at) return std::chrono::milliseconds::zero();
  return std::chrono::ceil<std::chrono::milliseconds>(deadline_at - now);
}

void Give_up_on_stop_signals() {
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) Handle(signal_number, On_stop_signal);
}

Database_wait::Database_wait(Interrupt interrupt, void* context) noexcept
    : interrupt_(interrupt), context_(context) {
  current_wait.store(this);
}

Database_wait::~Database_wait() { current_wait.store(nullptr); }
