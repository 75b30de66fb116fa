#include "platform/request_guard.h"

#include <signal.h>
#include <unistd.h>

#include <exception>
#include <new>

#include "platform/diagnostics.h"

namespace {

// Each ending reports its cause and leaves at once: no destructor runs and no
// buffered output exists (replies go out with one write each).
[[noreturn]] void End_request(std::string_view step, long long code, std::string_view message) {
  diagnostics::Report({"process", "", step, code, message});
  ::_exit(0);
}

void On_deadline(int) {
  End_request("deadline", kRequestDeadlineSeconds, "the request took too long and was ended");
}

// Called by operator new when the allocator has nothing left: unwinding from
// there could need memory too.
void On_out_of_memory() { End_request("memory", 0, "out of memory"); }

void On_terminate() { End_request("exception", 0, "an exception was not handled"); }

void Arm_deadline() {
  struct sigaction action {};
  action.sa_handler = On_deadline;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGALRM, &action, nullptr);
  ::alarm(kRequestDeadlineSeconds);
}

}  // namespace

void Guard_request(std::string_view route) {
  diagnostics::Start(route);
  // A reader that went away makes the write fail with EPIPE instead.
  ::signal(SIGPIPE, SIG_IGN);
  std::set_new_handler(On_out_of_memory);
  std::set_terminate(On_terminate);
  Arm_deadline();
}
