#include "support/run_program.h"

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace {

// Reads both pipes to their ends without letting either fill up.
void Drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&out, &err};
  int open_count = 2;
  char buffer[65536];
  while (open_count > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

std::string Variable_name(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// This process's environment with `changes` applied.
std::vector<std::string> Changed_environment(const Environment_changes& changes) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string name = Variable_name(*entry);
    bool changed = false;
    for (const std::string& change : changes) changed = changed || Variable_name(change) == name;
    if (!changed) result.emplace_back(*entry);
  }
  for (const std::string& change : changes) {
    if (change.find('=') != std::string::npos) result.push_back(change);
  }
  return result;
}

std::vector<char*> Pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

Program_run Run_wiki_query(const std::vector<std::string>& args, const std::string& cwd,
                           const Environment_changes& environment) {
  std::vector<std::string> argv{WIKI_QUERY_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  // The tester's own diagnostics and TLS settings must not change what a run
  // writes.
  Environment_changes changes{"WIKI_QUERY_LOG", "WIKI_QUERY_MYSQL_SSL_MODE",
                              "WIKI_QUERY_MYSQL_SSL_CA", "WIKI_QUERY_MYSQL_SERVER_PUBLIC_KEY"};
  changes.insert(changes.end(), environment.begin(), environment.end());
  return Run_program(argv, cwd, changes);
}

Program_run Run_program(const std::vector<std::string>& argv, const std::string& cwd,
                        const Environment_changes& environment) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", 0, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  std::vector<std::string> owned_args(argv);
  std::vector<char*> arg_pointers = Pointers_to(owned_args);
  std::vector<std::string> owned_environment = Changed_environment(environment);
  std::vector<char*> environment_pointers = Pointers_to(owned_environment);
  const std::string& program = argv.at(0);

  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, arg_pointers.data(),
                                     environment_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error("cannot start " + program);
  }

  Program_run run;
  Drain(out_pipe[0], err_pipe[0], run.out, run.err);
  int wait_status = 0;
  while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  return run;
}
