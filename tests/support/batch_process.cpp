/*
 * Talks to a child program started with --batch over two pipes: framed requests go to its standard
 * input, and replies with a status and a length come back from its standard output. ask sends one
 * request and then reads one reply, while send and read_reply do the halves separately. Bytes read
 * past the current reply wait in pending_ for the next. Standard error goes to a temporary file
 * that err reads and the destructor removes.
 */
#include "support/batch_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

// The sizes are in bytes and let items hold spaces or newlines: "ab" and "c" become "2 2 1", a
// newline, then "abc".
std::string Request_frame(const std::vector<std::string>& items) {
  std::string frame = std::to_string(items.size());
  for (const std::string& item : items) {
    frame += ' ';
    frame += std::to_string(item.size());
  }
  frame += "\n";
  for (const std::string& item : items) frame += item;
  return frame;
}

Batch_process::Batch_process(const std::string& cwd, const Environment_changes& environment,
                             const std::string& program_path) {
  // SIGPIPE would end the test when the co-process is gone.
  ::signal(SIGPIPE, SIG_IGN);
  // Errors go to a file because a pipe that nobody reads could fill up and block the child.
  char err_template[] = "/tmp/wiki_batch_err.XXXXXX";
  const int err_fd = ::mkstemp(err_template);
  if (err_fd < 0) throw std::runtime_error("mkstemp failed");
  err_path_ = err_template;

  int in_pipe[2];
  int out_pipe[2];
  // dup2 clears close-on-exec on its copies, so the child keeps only its standard descriptors from
  // these pipes. If it also held the write end of its own input, it would never see that input
  // end.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  // The pointers below point into these strings, which must outlive the spawn.
  std::vector<std::string> owned_environment = Wiki_query_environment(environment);
  std::vector<char*> environment_pointers;
  for (std::string& entry : owned_environment) environment_pointers.push_back(entry.data());
  environment_pointers.push_back(nullptr);
  std::string program = program_path;
  std::string batch = "--batch";
  char* argv[] = {program.data(), batch.data(), nullptr};
  const int spawned =
      ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environment_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_fd);
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
  if (spawned != 0) throw std::runtime_error("cannot start " + program_path + " --batch");
}

Batch_process::~Batch_process() {
  close_input();
  close_output();
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  ::unlink(err_path_.c_str());
}

// A write may take only part of the bytes, hence the loop. With SIGPIPE ignored, a child that has
// gone shows up as false.
bool Batch_process::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t wrote = ::write(in_fd_, bytes.data() + sent, bytes.size() - sent);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    sent += static_cast<std::size_t>(wrote);
  }
  return true;
}

// Blocks until enough bytes have come, with no time limit. On a false return, what did arrive
// stays in pending_.
bool Batch_process::read_exact(std::string& into, std::size_t count) {
  char buffer[65536];
  while (pending_.size() < count) {
    const ssize_t got = ::read(out_fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
  into = pending_.substr(0, count);
  pending_.erase(0, count);
  return true;
}

std::optional<Batch_reply> Batch_process::read_reply() {
  std::string header;
  for (;;) {
    std::string byte;
    if (!read_exact(byte, 1)) return std::nullopt;
    if (byte == "\n") break;
    header += byte;
    // Bounds the header, so output that is not a reply is given up after 33 bytes without a
    // newline.
    if (header.size() > 32) return std::nullopt;
  }
  std::istringstream fields(header);
  Batch_reply reply;
  std::size_t length = 0;
  if (!(fields >> reply.status >> length)) return std::nullopt;
  if (!read_exact(reply.out, length)) return std::nullopt;
  return reply;
}

std::optional<Batch_reply> Batch_process::ask(const std::vector<std::string>& items) {
  if (!send(Request_frame(items))) return std::nullopt;
  return read_reply();
}

void Batch_process::close_input() {
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
}

void Batch_process::close_output() {
  if (out_fd_ >= 0) ::close(out_fd_);
  out_fd_ = -1;
}

// Only the first call waits for the child; later ones return the saved status. An exit by signal
// gives -1.
int Batch_process::wait() {
  if (pid_ <= 0) return status_;
  int wait_status = 0;
  while (::waitpid(pid_, &wait_status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  status_ = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  return status_;
}

bool Batch_process::running() { return Child_running(pid_, status_); }

std::string Batch_process::err() const { return File_text(err_path_); }
