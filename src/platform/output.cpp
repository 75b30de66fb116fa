#include "platform/output.h"

#include <unistd.h>

#include <cerrno>

void Write_stdout(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // the reader went away; nobody is left to tell
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}
