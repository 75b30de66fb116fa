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

// False when the reader went away (EPIPE, SIGPIPE being ignored); nobody is
// left to tell.
bool Write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

void Write_stdout(std::string_view bytes) { Write_stdout({bytes}); }

void Write_stdout(std::initializer_list<std::string_view> pieces) {
  const Deadline_held held;
  for (const std::string_view piece : pieces) {
    if (!Write_all(piece)) return;
  }
}
