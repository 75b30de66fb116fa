// The service's listening Unix stream socket: the one the service manager
// passes (socket activation: LISTEN_PID and LISTEN_FDS, the socket as fd 3),
// or one bound at a path, which its owner removes again. Never TCP: requests
// carry database passwords.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

class Listening_socket {
 public:
  // The socket passed by the service manager to this process, checked to be
  // a listening Unix stream socket; the LISTEN_* variables are removed so
  // that child processes do not take it for theirs. None without them;
  // `error` says what is wrong when they are there and the socket is not.
  static std::optional<Listening_socket> Activated(std::string& error);

  // Binds `path` (mode 0660) and listens. A socket file where nothing
  // answers is replaced; one where a service answers is refused, as is a
  // path that is not a socket. None, with the reason in `error`, on failure.
  static std::optional<Listening_socket> Bound(const std::string& path, std::string& error);

  Listening_socket(Listening_socket&& other) noexcept;
  Listening_socket& operator=(Listening_socket&&) = delete;
  Listening_socket(const Listening_socket&) = delete;
  Listening_socket& operator=(const Listening_socket&) = delete;
  // Closes the socket; the file it bound is left (see remove_file).
  ~Listening_socket();

  int fd() const { return fd_; }
  // The path it bound; empty for an activated socket.
  const std::string& path() const { return path_; }
  // Removes the socket file this process bound, if it is still that file,
  // so that new callers find nothing there; the socket keeps listening.
  void remove_file();

 private:
  Listening_socket(int fd, std::string path, dev_t device, ino_t inode)
      : fd_(fd), path_(std::move(path)), device_(device), inode_(inode) {}

  int fd_;
  std::string path_;
  dev_t device_;
  ino_t inode_;
};

// Why Listening_socket::Bound would fail for `path`, checked without binding:
// its length, a file there that is not a socket, a folder that is missing or
// that this process may not create a file in. Empty when none of these is in
// the way (a service that answers there now is not looked for).
std::string Socket_path_problem(const std::string& path);

// Whether `fd` is a Unix stream socket that listens.
bool Is_listening_unix_socket(int fd);

// What callers may queue before a worker takes them.
inline constexpr int kListenBacklog = 4096;
