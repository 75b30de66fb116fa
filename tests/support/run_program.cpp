/*
 * Run_program starts a child process, collects both its output streams and reaps it;
 * Run_wiki_query builds on it with a cleaned environment. When the matching environment variables
 * are set, Run_wiki_query then repeats the request through a kept --batch co-process and a kept
 * --serve service, and records a test failure if status or output differs from the one-shot run.
 * The kept processes live in function-local statics and are replaced when the folder or the
 * environment changes. This shared state has no lock, so requests are to be run from one thread at
 * a time.
 */
#include "support/run_program.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "support/batch_process.h"
#include "support/serve_process.h"

extern char** environ;

namespace {

// Reads both pipes to their ends without letting either fill up.
void Drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&out, &err};
  int open_count = 2;
  char buffer[65536];
  while (open_count > 0) {
    // Waits without a time limit: the loop ends only when both pipes have reached their end, which
    // needs every process holding a write end to have closed it.
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Any event leads to a read, a hang-up included: bytes still in the pipe come out first, and
      // only a read of 0 marks the end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so a finished pipe can keep its slot while the other
        // is read on.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

// Without a "=", find gives npos and substr the whole text, so "NAME=value" and a bare "NAME" both
// yield "NAME".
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
  // Bare names only suppress inherited entries; they never cancel a value given in the same list.
  // Wiki_query_changes relies on this: its bare "WIKI_QUERY_LOG" followed by a caller's
  // "WIKI_QUERY_LOG=x" leaves the variable set to x.
  for (const std::string& change : changes) {
    if (change.find('=') != std::string::npos) result.push_back(change);
  }
  return result;
}

// The pointers lead into the strings of `texts`, which must outlive the result and stay unchanged.
// The closing null is how posix_spawnp finds the end of an argument or environment list.
std::vector<char*> Pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

namespace {

// The tester's own diagnostics, TLS settings and debugging switch must not
// change what a run writes or how it guards its memory.
Environment_changes Wiki_query_changes(const Environment_changes& environment) {
  Environment_changes changes{"WIKI_QUERY_LOG", "WIKI_QUERY_MYSQL_SSL_MODE",
                              "WIKI_QUERY_MYSQL_SSL_CA", "WIKI_QUERY_MYSQL_SERVER_PUBLIC_KEY",
                              "WIKI_QUERY_DEBUGGABLE_EXPOSES_PASSWORDS"};
  changes.insert(changes.end(), environment.begin(), environment.end());
  return changes;
}

// A count and not a flag, so that nested No_batch_comparison objects hold the comparisons off
// until the last one is gone.
int batch_comparison_held = 0;

// The co-process the requests of one folder and environment go through;
// started again for another folder or environment, or when it ended (a
// deadline ends it, as it ends a one-shot run).
struct Shared_batch {
  std::string cwd;
  Environment_changes environment;
  std::unique_ptr<Batch_process> process;
};

// A log file would get the co-process's lines too, which the tests that read
// it do not expect; a log changes nothing that is written on standard output.
Environment_changes Without_log(const Environment_changes& environment) {
  Environment_changes without_log(environment);
  // Matches by prefix, so both "WIKI_QUERY_LOG=file" and the bare name go. Dropping the bare name
  // loses nothing, as Wiki_query_changes removes the inherited variable anyway.
  std::erase_if(without_log,
                [](const std::string& change) { return change.rfind("WIKI_QUERY_LOG", 0) == 0; });
  return without_log;
}

Batch_process& Batch_for(const std::string& cwd, const Environment_changes& environment) {
  static Shared_batch shared;
  const Environment_changes without_log = Without_log(environment);
  // The null test comes first and guards the running() call at the end.
  if (!shared.process || shared.cwd != cwd || shared.environment != without_log ||
      !shared.process->running()) {
    // Ends the old co-process before the new one starts. Should the start throw, the pointer stays
    // null and the next request tries again.
    shared.process.reset();
    shared.process = std::make_unique<Batch_process>(cwd, without_log);
    shared.cwd = cwd;
    shared.environment = without_log;
  }
  return *shared.process;
}

// The reply `through` gave must be the one-shot run's.
void Expect_as_run(const Batch_reply& reply, const Program_run& run, std::string_view through) {
  EXPECT_EQ(reply.status, run.status) << "status through " << through;
  if (reply.out != run.out) {
    // The four-iterator form stops at the end of the shorter text, so when one is a prefix of the
    // other the byte reported is the shorter one's length: "abc" against "abcde" gives 3.
    const auto [differs, _] =
        std::mismatch(reply.out.begin(), reply.out.end(), run.out.begin(), run.out.end());
    ADD_FAILURE() << "the reply through " << through << " (" << reply.out.size()
                  << " bytes) differs from the run's (" << run.out.size() << " bytes) from byte "
                  << differs - reply.out.begin() << "; the run's begins " << run.out.substr(0, 300)
                  << "\nthe other's begins " << reply.out.substr(0, 300);
  }
}

void Compare_through_batch(const std::vector<std::string>& args, const std::string& cwd,
                           const Environment_changes& environment, const Program_run& run) {
  // Batch_for may start a new co-process here, so a request after a deadline has ended the
  // previous one still gets its comparison.
  Batch_process& batch = Batch_for(cwd, environment);
  const std::optional<Batch_reply> reply = batch.ask(args);
  if (!reply) {
    ADD_FAILURE() << "the co-process gave no reply; its standard error: " << batch.err();
    return;
  }
  Expect_as_run(*reply, run, "--batch");
}

// The service the requests of one folder and environment go through, with
// one worker, and the connection kept to it.
struct Shared_service {
  std::string cwd;
  Environment_changes environment;
  std::unique_ptr<Serve_process> process;
  std::unique_ptr<Service_connection> connection;
};

void Compare_through_service(const std::vector<std::string>& args, const std::string& cwd,
                             const Environment_changes& environment, const Program_run& run) {
  static Shared_service shared;
  if (!shared.process || shared.cwd != cwd || shared.environment != environment) {
    // The connection goes before the service it leads to, and both go before the next service
    // starts.
    shared.connection.reset();
    shared.process.reset();
    shared.process = std::make_unique<Serve_process>(
        cwd, std::vector<std::string>{"--workers", "1"}, environment);
    shared.cwd = cwd;
    shared.environment = environment;
  }
  std::optional<Batch_reply> reply;
  // Just after a start there is no connection yet, and the request goes straight to the branch
  // that opens one. A request is thus asked at most twice, and only a failure on a fresh
  // connection is reported.
  if (shared.connection) reply = shared.connection->ask(args);
  // A kept connection is closed after its keep-alive time: asked again on a
  // new one, as a caller that keeps its connection does.
  if (!reply) {
    shared.connection = std::make_unique<Service_connection>(shared.process->connect());
    reply = shared.connection->ask(args);
  }
  if (!reply) {
    ADD_FAILURE() << "the service gave no reply; it said: " << shared.process->err();
    return;
  }
  Expect_as_run(*reply, run, "--serve");
}

}  // namespace

No_batch_comparison::No_batch_comparison() { ++batch_comparison_held; }
No_batch_comparison::~No_batch_comparison() { --batch_comparison_held; }

std::vector<std::string> Wiki_query_environment(const Environment_changes& environment) {
  return Changed_environment(Wiki_query_changes(environment));
}

Program_run Run_wiki_query(const std::vector<std::string>& args, const std::string& cwd,
                           const Environment_changes& environment) {
  std::vector<std::string> argv{WIKI_QUERY_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  // The one-shot run comes first and its result is what the caller gets; the comparisons can only
  // add test failures.
  Program_run run = Run_program(argv, cwd, Wiki_query_changes(environment));
  // A request of no items cannot be framed.
  if (!args.empty() && batch_comparison_held == 0) {
    if (std::getenv("WIKI_TEST_THROUGH_BATCH") != nullptr) {
      Compare_through_batch(args, cwd, environment, run);
    }
    if (std::getenv("WIKI_TEST_THROUGH_SERVE") != nullptr) {
      // The log is taken out here because Compare_through_service compares and passes on the
      // environment as given, whereas Batch_for does this itself.
      Compare_through_service(args, cwd, Without_log(environment), run);
    }
  }
  return run;
}

Program_run Run_program(const std::vector<std::string>& argv, const std::string& cwd,
                        const Environment_changes& environment) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions are carried out in the child in the order they are added.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  // The child must not keep the read ends: holding its own reader, it would not notice when this
  // process stops reading.
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", 0, 0);
  // The folder is changed before the program is executed, so a relative program path that contains
  // a slash is looked up from `cwd`.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  // posix_spawnp wants arrays of non-const char pointers, hence these copies; they have to live
  // until the call returns.
  std::vector<std::string> owned_args(argv);
  std::vector<char*> arg_pointers = Pointers_to(owned_args);
  std::vector<std::string> owned_environment = Changed_environment(environment);
  std::vector<char*> environment_pointers = Pointers_to(owned_environment);
  const std::string& program = argv.at(0);

  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, arg_pointers.data(),
                                     environment_pointers.data());
  // Once the child has been started, this process closes its own write ends. With one left open,
  // Drain would never see the end of that pipe.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error("cannot start " + program);
  }

  Program_run run;
  // Reads to the end before waiting: a child blocked on a full pipe would never exit, and waitpid
  // would not return.
  Drain(out_pipe[0], err_pipe[0], run.out, run.err);
  int wait_status = 0;
  // A signal may interrupt the wait, which is then simply taken up again.
  while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  // The exit code has a meaning only after a normal exit; a child ended by a signal gives -1.
  run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  return run;
}

bool Child_running(pid_t& pid, int& status) {
  if (pid <= 0) return false;
  int wait_status = 0;
  // With WNOHANG, waitpid returns 0 at once while the child runs. After any other result `pid`
  // becomes -1, so later calls stop at the first test, leave `status` as it is and cannot wait on
  // a process number that has since been reused.
  if (::waitpid(pid, &wait_status, WNOHANG) == 0) return true;
  pid = -1;
  status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  return false;
}

std::string File_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  // For a file that could not be opened this inserts nothing, and the text stays empty.
  text << file.rdbuf();
  return text.str();
}
