#include "platform/output.h"

#include <unistd.h>

#include <cerrno>

#include "platform/request_guard.h"

namespace {

// False when the reader went away (EPIPE, SIGPIPE being ignored); nobody is
// left to tell.
bool Write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

bool Write_whole(int fd, std::initializer_list<std::string_view> pieces) {
  const Deadline_held held;
  for (const std::string_view piece : pieces) {
    if (!Write_all(fd, piece)) return false;
  }
  return true;
}
