#include "platform/request_guard.h"

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <exception>
#include <new>

#include "platform/diagnostics.h"
#include "platform/work_board.h"

namespace {

// What an early ending owes; read by the handlers below, so the bytes are
// set before the flag is.
struct Owed_reply {
  int fd = -1;
  const char* bytes = nullptr;
  std::size_t size = 0;
};
Owed_reply owed_reply;
volatile sig_atomic_t reply_owed = 0;

// The armed deadline, for the log's line.
std::chrono::milliseconds armed_deadline = kRequestDeadline;

// Each ending reports its cause and leaves at once: no destructor runs and no
// buffered output exists (replies go out with one write each, the deadline
// held).
[[noreturn]] void End_process_early(std::string_view step, long long code,
                                    std::string_view message) {
  diagnostics::Report({"process", "", step, code, message});
  if (reply_owed != 0) {
    const ssize_t ignored = ::write(owed_reply.fd, owed_reply.bytes, owed_reply.size);
    (void)ignored;
  }
  ::_exit(0);
}

void On_deadline(int) {
  work_board::End_early(work_board::Early_end::deadline);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(armed_deadline);
  End_process_early("deadline", seconds.count(), "the request took too long and was ended");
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
  struct sigaction action {};
  action.sa_handler = On_deadline;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGALRM, &action, nullptr);
}

// Zero disarms it.
void Set_deadline_timer(std::chrono::milliseconds deadline) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(deadline);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(deadline - seconds);
  itimerval timer{};
  timer.it_value.tv_sec = static_cast<time_t>(seconds.count());
  timer.it_value.tv_usec = static_cast<suseconds_t>(micros.count());
  ::setitimer(ITIMER_REAL, &timer, nullptr);
}

}  // namespace

Request_guard::Request_guard(std::string_view route, std::uint64_t number,
                             std::chrono::milliseconds deadline) {
  diagnostics::Start(route, number);
  Install_handlers();
  armed_deadline = deadline;
  Set_deadline_timer(deadline);
}

Request_guard::~Request_guard() { Set_deadline_timer(std::chrono::milliseconds(0)); }

Deadline_held::Deadline_held() {
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  ::sigprocmask(SIG_BLOCK, &alarm, &previous_);
}

Deadline_held::~Deadline_held() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

void Owe_on_early_end(int fd, std::string_view bytes) {
  reply_owed = 0;
  owed_reply = {fd, bytes.data(), bytes.size()};
  reply_owed = 1;
}

void Owe_nothing_on_early_end() { reply_owed = 0; }
