#include "platform/output.h"

#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/request_guard.h"

namespace {

// The pieces left to write, the empty ones left out.
std::vector<iovec> Pieces_left(std::initializer_list<std::string_view> pieces) {
  std::vector<iovec> left;
  left.reserve(pieces.size());
  for (const std::string_view piece : pieces) {
    if (!piece.empty()) left.push_back({const_cast<char*>(piece.data()), piece.size()});
  }
  return left;
}

// Moves past `written` bytes of the pieces from `first` on; the index of the
// first piece not yet whole.
std::size_t Advance(std::vector<iovec>& left, std::size_t first, std::size_t written) {
  while (first < left.size() && written >= left[first].iov_len) {
    written -= left[first].iov_len;
    ++first;
  }
  if (first < left.size()) {
    left[first].iov_base = static_cast<char*>(left[first].iov_base) + written;
    left[first].iov_len -= written;
  }
  return first;
}

}  // namespace

// One system call for a reply and its frame header, unless the reader takes
// less at a time. False when the reader went away (EPIPE, SIGPIPE being
// ignored); nobody is left to tell.
bool Write_whole(int fd, std::initializer_list<std::string_view> pieces) {
  const Deadline_held held;
  std::vector<iovec> left = Pieces_left(pieces);
  std::size_t first = 0;
  while (first < left.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(left.size() - first, IOV_MAX));
    const ssize_t written = ::writev(fd, left.data() + first, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    first = Advance(left, first, static_cast<std::size_t>(written));
  }
  return true;
}
