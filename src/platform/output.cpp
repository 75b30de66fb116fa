#include "platform/output.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace {

// The request's deadline (SIGALRM) waits while bytes are going out: a reply
// is written whole or not at all. A deadline that passed meanwhile ends the
// request as soon as the write is done.
class Deadline_held {
 public:
  Deadline_held() {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    ::sigprocmask(SIG_BLOCK, &alarm, &previous_);
  }
  Deadline_held(const Deadline_held&) = delete;
  Deadline_held& operator=(const Deadline_held&) = delete;
  ~Deadline_held() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

 private:
  sigset_t previous_;
};

std::size_t writes = 0;

}  // namespace

std::size_t Stdout_writes() { return writes; }

void Write_stdout(std::string_view bytes) {
  ++writes;
  const Deadline_held held;
  while (!bytes.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // the reader went away (EPIPE, SIGPIPE being ignored); nobody is left to tell
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}
