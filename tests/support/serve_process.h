// wiki_query --serve run beside a test, on a socket in a folder of its own,
// and connections to it that speak the co-process's frames.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/batch_process.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"

using namespace std::chrono_literals;

// One connection to a service's socket.
class Service_connection {
 public:
  // Connects to `socket_path`; connected() tells whether it could.
  explicit Service_connection(const std::string& socket_path);
  Service_connection(Service_connection&& other) noexcept;
  Service_connection(const Service_connection&) = delete;
  Service_connection& operator=(const Service_connection&) = delete;
  ~Service_connection();

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Sends bytes as they are; false when the service no longer reads.
  bool send(const std::string& bytes);
  // Reads one reply within `timeout`; none when the connection ended, or
  // held something else, first.
  std::optional<Batch_reply> read_reply(std::chrono::milliseconds timeout = 20s);
  std::optional<Batch_reply> ask(const std::vector<std::string>& items);
  // Waits for the service to close the connection: true when it did within
  // `timeout`, without sending a byte.
  bool closed_without_a_byte(std::chrono::milliseconds timeout);
  // Closes this end.
  void close();

 private:
  // False at the end of the connection or past `deadline`.
  bool read_more(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string pending_;
};

class Serve_process {
 public:
  // Starts `program` --serve on a socket in a fresh folder, with `options`
  // after the socket path, in `cwd` (the current folder when empty) and the
  // environment changed as Run_wiki_query changes it; waits until it
  // answers. `program` defaults to the built one; the socket may be put at
  // `socket_path` instead.
  explicit Serve_process(const std::string& cwd, const std::vector<std::string>& options = {},
                         const Environment_changes& environment = {},
                         const std::string& program = WIKI_QUERY_PATH,
                         const std::string& socket_path = "");
  Serve_process(const Serve_process&) = delete;
  Serve_process& operator=(const Serve_process&) = delete;
  // Stops it (SIGKILL when it does not stop) and removes its folder.
  ~Serve_process();

  const std::string& socket_path() const { return socket_path_; }
  pid_t pid() const { return pid_; }
  Service_connection connect() const { return Service_connection(socket_path_); }
  // One request on a connection of its own.
  std::optional<Batch_reply> ask(const std::vector<std::string>& items) const;

  void signal(int signal_number) const;
  // Waits for it to exit, at most `timeout`: its exit status, -1 when it did
  // not exit normally, none when it is still running.
  std::optional<int> wait(std::chrono::milliseconds timeout = 60s);
  bool running();
  // Its workers' process ids, as the system lists its children.
  std::vector<pid_t> workers() const;
  // What the supervisor and the workers wrote on standard error.
  std::string err() const;

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string folder_;
  std::string socket_path_;
  std::string err_path_;
};

// Calls `done` every few milliseconds until it is true or `timeout` passed;
// its last answer.
template <typename Done>
bool Eventually(Done done, std::chrono::milliseconds timeout = 10s) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    ::usleep(5000);
  }
  return true;
}

// A copy of the program in `work`, for a service whose program file a test
// replaces while it runs.
std::string Program_copy(const Scratch_dir& work);
// Replaces that copy by `script`, as a package manager replaces a file: a
// new file renamed over the old one.
void Replace_program(const Scratch_dir& work, const std::string& script);
