/*
 * Obtains the service's listening Unix socket, either by taking over a descriptor a service
 * manager passed or by binding a path itself. Activated leaves the error text alone when nothing
 * was passed to this process, which sets that case apart from a bad socket. Both ways end in an
 * object that owns the descriptor; only a bound one also carries a path, with the device and inode
 * that remove_file compares before it unlinks. Socket_path_problem tests a path beforehand without
 * creating anything.
 */
#include "platform/listening_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/file_descriptor.h"

namespace {

// Socket activation passes descriptors from 3 upwards, after the three standard streams.
constexpr int kActivatedFd = 3;

std::string Errno_text(int code) { return std::strerror(code); }

// The whole text must be a number in range: an unset or empty variable gives none, and so does
// "12x".
std::optional<long> Number_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return {};
  const std::string_view text(value);
  long number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return {};
  return number;
}

// The -1 for a failed query equals none of the values it is compared with, so a closed descriptor
// or a non-socket simply fails the test.
int Socket_option(int fd, int option) {
  int value = -1;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, SOL_SOCKET, option, &value, &length) != 0) return -1;
  return value;
}

std::optional<sockaddr_un> Unix_address(const std::string& path, std::string& error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path as long as sun_path is refused, so the zeroed address always keeps a NUL after the
  // copied bytes.
  if (path.empty() || path.size() >= sizeof address.sun_path ||
      path.find('\0') != std::string::npos) {
    error = "the socket path must be 1 to " + std::to_string(sizeof address.sun_path - 1) +
            " bytes without NUL: " + path;
    return {};
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

// True when a process accepts connections at `address`.
bool Someone_listens(const sockaddr_un& address) {
  const File_descriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (probe.get() < 0) return false;
  const int connected =
      ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // A full backlog (EAGAIN) still means a live service.
  return connected == 0 || errno == EAGAIN;
}

// Binds with mode 0660 from the start: a chmod afterwards would leave a
// moment in which the umask's mode holds.
int Bind_0660(int fd, const sockaddr_un& address) {
  // Masking 0117 out of 0777 leaves 0660. The umask belongs to the whole process, so a file
  // another thread creates before it is restored gets this mask too.
  const mode_t previous = ::umask(0117);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // Kept for Bound, which treats EADDRINUSE differently from other failures.
  const int saved = errno;
  ::umask(previous);
  errno = saved;
  return bound;
}

}  // namespace

bool Is_listening_unix_socket(int fd) {
  return Socket_option(fd, SO_DOMAIN) == AF_UNIX && Socket_option(fd, SO_TYPE) == SOCK_STREAM &&
         Socket_option(fd, SO_ACCEPTCONN) == 1;
}

std::optional<Listening_socket> Listening_socket::Activated(std::string& error) {
  const std::optional<long> pid = Number_variable("LISTEN_PID");
  const std::optional<long> count = Number_variable("LISTEN_FDS");
  // The variables may be inherited from a parent they were meant for, so the pid must match. They
  // are then unset, before the checks that can fail, so that no child sees them.
  if (!pid || !count || *pid != static_cast<long>(::getpid())) return {};
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  if (*count != 1) {
    error = "the service manager passed " + std::to_string(*count) + " sockets; one is served";
    return {};
  }
  if (!Is_listening_unix_socket(kActivatedFd)) {
    error = "the passed socket (fd " + std::to_string(kActivatedFd) +
            ") is not a listening Unix stream socket";
    return {};
  }
  ::fcntl(kActivatedFd, F_SETFD, FD_CLOEXEC);
  // With an empty path remove_file does nothing: the socket's file belongs to the service manager.
  return Listening_socket(kActivatedFd, "", 0, 0);
}

std::optional<Listening_socket> Listening_socket::Bound(const std::string& path,
                                                        std::string& error) {
  const std::optional<sockaddr_un> address = Unix_address(path, error);
  if (!address) return {};
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = "cannot create a socket: " + Errno_text(errno);
    return {};
  }
  // Closes the descriptor on each early return below.
  File_descriptor owned(fd);
  int bound = Bind_0660(fd, *address);
  if (bound != 0 && errno == EADDRINUSE) {
    struct stat found {};
    // lstat judges a symbolic link itself, not its target, so a link is reported as not being a
    // socket and is never unlinked.
    if (::lstat(path.c_str(), &found) != 0 || !S_ISSOCK(found.st_mode)) {
      error = path + " exists and is not a socket";
      return {};
    }
    if (Someone_listens(*address)) {
      error = "another service answers on " + path;
      return {};
    }
    // Left by a service that ended without removing it.
    ::unlink(path.c_str());
    bound = Bind_0660(fd, *address);
  }
  // Records which file the bind created, so that remove_file can recognise it later.
  struct stat file {};
  if (bound != 0 || ::lstat(path.c_str(), &file) != 0) {
    error = "cannot bind " + path + ": " + Errno_text(errno);
    return {};
  }
  if (::listen(fd, kListenBacklog) != 0) {
    // The text is built before the unlink, which could overwrite errno.
    error = "cannot listen on " + path + ": " + Errno_text(errno);
    ::unlink(path.c_str());
    return {};
  }
  // Built before the release, so that the descriptor is still closed if copying the path throws.
  Listening_socket socket(fd, path, file.st_dev, file.st_ino);
  owned.release();
  return socket;
}

// Returns an empty string when no problem is found. An existing socket passes without being
// probed, so Bound can still refuse it if a service answers there.
std::string Socket_path_problem(const std::string& path) {
  std::string error;
  if (!Unix_address(path, error)) return error;
  struct stat found {};
  if (::lstat(path.c_str(), &found) == 0 && !S_ISSOCK(found.st_mode)) {
    return path + " exists and is not a socket";
  }
  const std::size_t slash = path.rfind('/');
  // "wiki.sock" gives ".", "/wiki.sock" gives "/", and "/run/wiki.sock" gives "/run".
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  struct stat folder_found {};
  if (::stat(folder.c_str(), &folder_found) != 0) {
    return "the folder " + folder + ": " + Errno_text(errno);
  }
  if (!S_ISDIR(folder_found.st_mode)) return "the folder " + folder + " is not a folder";
  // Creating an entry in a folder needs both write and search permission.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    return "cannot create the socket in " + folder + ": " + Errno_text(errno);
  }
  return "";
}

Listening_socket::Listening_socket(Listening_socket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      device_(other.device_),
      inode_(other.inode_) {}

// Only closes the descriptor; the file stays on disk unless remove_file was called.
Listening_socket::~Listening_socket() {
  if (fd_ >= 0) ::close(fd_);
}

void Listening_socket::remove_file() {
  if (path_.empty()) return;
  struct stat now {};
  // Another service may have replaced the file at this path since; its socket has a different
  // inode and is left in place.
  if (::lstat(path_.c_str(), &now) == 0 && now.st_dev == device_ && now.st_ino == inode_) {
    ::unlink(path_.c_str());
  }
  // Makes a second call do nothing.
  path_.clear();
}
