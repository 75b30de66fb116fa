/*
 * Runs a child program and reads its standard output from a pipe, each wait bounded by a deadline.
 * The constructor spawns the child and keeps the pipe's read end. read_more moves bytes from there
 * into buffered_, from which both read_line and read_to_end take their results, so the two can be
 * mixed. reap collects the child and sets pid_ to -1.
 */
#include "support/background_program.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

Background_program::Background_program(
    const std::vector<std::string>& argv_in,
    const std::optional<std::vector<std::string>>& environment_in) {
  std::vector<std::string> owned(argv_in);
  std::vector<char*> argv;
  for (std::string& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> owned_environment = environment_in.value_or(std::vector<std::string>());
  std::vector<char*> environment;
  for (std::string& entry : owned_environment) environment.push_back(entry.data());
  environment.push_back(nullptr);
  // at() throws on an empty argument list, before there is a pipe to close.
  const std::string& program = owned.at(0);

  int out_pipe[2];
  if (::pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child runs these actions in order, so standard output must be in place before the last one
  // closes everything above standard error.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", 0, 0);
  // The test's own descriptors (its database connections) are not the
  // program's.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(),
                                    environment_in ? environment.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  // No destructor runs after a constructor throws, so the read end is closed here.
  if (spawned != 0) {
    ::close(out_pipe[0]);
    pid_ = -1;
    throw std::runtime_error("cannot start " + program);
  }
  out_fd_ = out_pipe[0];
}

Background_program::~Background_program() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
  reap();
  if (out_fd_ >= 0) ::close(out_fd_);
}

bool Background_program::read_more(std::chrono::steady_clock::time_point deadline) {
  if (out_ended_) return false;
  for (;;) {
    // Recomputed on each pass, so interrupted polls cannot stretch the wait. Less than a whole
    // millisecond left counts as 0.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd watched{out_fd_, POLLIN, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[4096];
    const ssize_t got = ::read(out_fd_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    // Remembering the end lets read_to_end tell it from a timeout.
    if (got <= 0) {
      out_ended_ = true;
      return false;
    }
    buffered_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }
}

std::optional<std::string> Background_program::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // With "a\nb" buffered this returns "a" and keeps "b", which read_to_end can still return if
    // no newline follows.
    const std::size_t end = buffered_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      return line;
    }
    if (!read_more(deadline)) return std::nullopt;
  }
}

std::optional<std::string> Background_program::read_to_end(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (read_more(deadline)) {
  }
  if (!out_ended_) return std::nullopt;
  reap();
  std::string rest;
  rest.swap(buffered_);
  return rest;
}

void Background_program::reap() {
  if (pid_ <= 0) return;
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}
