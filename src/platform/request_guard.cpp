#include "platform/request_guard.h"

#include <signal.h>
#include <unistd.h>

#include <exception>
#include <new>

#include "platform/diagnostics.h"

namespace {

// Set while a co-process's request has not been answered; read by the
// handlers below.
volatile sig_atomic_t reply_frame_owed = 0;

constexpr char kEmptyReplyFrame[] = "0 0\n";

// Each ending reports its cause and leaves at once: no destructor runs and no
// buffered output exists (replies go out with one write each, the deadline
// held).
[[noreturn]] void End_request(std::string_view step, long long code, std::string_view message) {
  diagnostics::Report({"process", "", step, code, message});
  if (reply_frame_owed != 0) {
    const ssize_t ignored = ::write(STDOUT_FILENO, kEmptyReplyFrame, sizeof kEmptyReplyFrame - 1);
    (void)ignored;
  }
  ::_exit(0);
}

void On_deadline(int) {
  End_request("deadline", kRequestDeadlineSeconds, "the request took too long and was ended");
}

// Called by operator new when the allocator has nothing left: unwinding from
// there could need memory too.
void On_out_of_memory() { End_request("memory", 0, "out of memory"); }

void On_terminate() { End_request("exception", 0, "an exception was not handled"); }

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

}  // namespace

Request_guard::Request_guard(std::string_view route, std::uint64_t number) {
  diagnostics::Start(route, number);
  Install_handlers();
  ::alarm(kRequestDeadlineSeconds);
}

Request_guard::~Request_guard() { ::alarm(0); }

Deadline_held::Deadline_held() {
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  ::sigprocmask(SIG_BLOCK, &alarm, &previous_);
}

Deadline_held::~Deadline_held() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

void Reply_frame_owed() { reply_frame_owed = 1; }

void Reply_frame_written() { reply_frame_owed = 0; }
