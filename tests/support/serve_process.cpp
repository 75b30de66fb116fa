/*
 * Runs the service program as a child process on a Unix socket and talks to it over stream
 * connections. The Serve_process constructor spawns the child and then asks over fresh connections
 * until a reply comes back, so a finished constructor means the service has answered.
 * Service_connection keeps bytes it has read but not yet handed out in pending_, so replies may
 * arrive in pieces or several at once. wait() and the destructor learn through running() that the
 * child has ended.
 */
#include "support/serve_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

using Clock = std::chrono::steady_clock;

int Connect_to(const std::string& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that fills sun_path exactly is refused too, so the zeroed address keeps a null byte
  // after the copied path.
  if (socket_path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Service_connection::Service_connection(const std::string& socket_path)
    : fd_(Connect_to(socket_path)) {}

Service_connection::Service_connection(Service_connection&& other) noexcept
    : fd_(other.fd_), pending_(std::move(other.pending_)) {
  // The moved-from object must give up the descriptor, or both destructors would close it.
  other.fd_ = -1;
}

Service_connection::~Service_connection() { close(); }

void Service_connection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Service_connection::send(const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of SIGPIPE.
    const ssize_t wrote = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    sent += static_cast<std::size_t>(wrote);
  }
  return true;
}

bool Service_connection::read_more(Clock::time_point deadline) {
  for (;;) {
    // The time left is worked out anew on each round, so interrupted calls do not stretch the
    // deadline.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) return false;
    pollfd input{fd_, POLLIN, 0};
    const int ready = ::poll(&input, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[65536];
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }
}

std::optional<Batch_reply> Service_connection::read_reply(std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  std::size_t header_end = 0;
  while ((header_end = pending_.find('\n')) == std::string::npos) {
    // A header is a short line, so more than 32 bytes without a newline cannot be the start of a
    // reply.
    if (pending_.size() > 32 || !read_more(deadline)) return std::nullopt;
  }
  std::istringstream fields(pending_.substr(0, header_end));
  Batch_reply reply;
  std::size_t length = 0;
  if (!(fields >> reply.status >> length)) return std::nullopt;
  // For "0 5\nhello" header_end is 3 and length 5: the body is complete at 9 pending bytes, and
  // those 9 are erased below. Bytes after them stay for the next call. On a timeout pending_ keeps
  // what came, so a later call can go on from there.
  while (pending_.size() - header_end - 1 < length) {
    if (!read_more(deadline)) return std::nullopt;
  }
  reply.out = pending_.substr(header_end + 1, length);
  pending_.erase(0, header_end + 1 + length);
  return reply;
}

std::optional<Batch_reply> Service_connection::ask(const std::vector<std::string>& items) {
  if (!send(Request_frame(items))) return std::nullopt;
  return read_reply();
}

bool Service_connection::closed_without_a_byte(std::chrono::milliseconds timeout) {
  pollfd input{fd_, POLLIN, 0};
  if (::poll(&input, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char byte = 0;
  // A read of 0 bytes is the end of the stream. Bytes still in pending_ were sent by the service,
  // so they make the answer false.
  return pending_.empty() && ::read(fd_, &byte, 1) == 0;
}

Serve_process::Serve_process(const std::string& cwd, const std::vector<std::string>& options,
                             const Environment_changes& environment, const std::string& program,
                             const std::string& socket_path) {
  ::signal(SIGPIPE, SIG_IGN);
  char folder_template[] = "/tmp/wiki_serve.XXXXXX";
  if (::mkdtemp(folder_template) == nullptr) throw std::runtime_error("mkdtemp failed");
  folder_ = folder_template;
  socket_path_ = socket_path.empty() ? folder_ + "/wiki.sock" : socket_path;
  err_path_ = folder_ + "/err";
  const int err_fd = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The duplicate does not inherit O_CLOEXEC, so the child keeps its standard error while err_fd
  // itself closes at exec.
  posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<std::string> argv{program, "--serve", socket_path_};
  argv.insert(argv.end(), options.begin(), options.end());
  std::vector<char*> arg_pointers;
  // These pointers lead into the strings of `argv`, which must stay unchanged until posix_spawn
  // returns. The same holds for owned_environment below.
  for (std::string& item : argv) arg_pointers.push_back(item.data());
  arg_pointers.push_back(nullptr);
  std::vector<std::string> owned_environment = Wiki_query_environment(environment);
  std::vector<char*> environment_pointers;
  for (std::string& entry : owned_environment) environment_pointers.push_back(entry.data());
  environment_pointers.push_back(nullptr);
  const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, arg_pointers.data(),
                                    environment_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(err_fd);
  if (spawned != 0) throw std::runtime_error("cannot start " + program + " --serve");
  // It answers once a worker serves: the first reply is the sign.
  const bool answers = Eventually(
      [this] {
        // A child that has exited ends the waiting early; the check after the loop then reports it
        // with its error text.
        return ask({"api_func_sha224", ""}).has_value() || !running();
      },
      20s);
  if (!answers || !running()) {
    throw std::runtime_error("wiki_query --serve did not start; it said: " + err());
  }
}

Serve_process::~Serve_process() {
  if (running()) {
    // SIGTERM gives the service 20 s to stop by itself. After SIGKILL the second wait() lets the
    // child's end be noticed before its folder goes.
    signal(SIGTERM);
    if (!wait(20s)) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::optional<Batch_reply> Serve_process::ask(const std::vector<std::string>& items) const {
  Service_connection connection = connect();
  if (!connection.connected()) return std::nullopt;
  return connection.ask(items);
}

void Serve_process::signal(int signal_number) const {
  // kill() takes -1 as every process it may signal, so an unset pid_ must not reach it.
  if (pid_ > 0) ::kill(pid_, signal_number);
}

std::optional<int> Serve_process::wait(std::chrono::milliseconds timeout) {
  if (!Eventually([this] { return !running(); }, timeout)) return std::nullopt;
  return status_;
}

bool Serve_process::running() { return Child_running(pid_, status_); }

std::vector<pid_t> Serve_process::workers() const {
  std::vector<pid_t> pids;
  // The kernel lists children per thread: this file names those of the main thread. If it cannot
  // be opened, the list is empty.
  std::ifstream children("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) +
                         "/children");
  pid_t pid = 0;
  while (children >> pid) pids.push_back(pid);
  return pids;
}

std::string Serve_process::err() const { return File_text(err_path_); }

std::string Program_copy(const Scratch_dir& work) {
  const std::string program = work.path() + "/wiki_query";
  std::filesystem::copy_file(WIKI_QUERY_PATH, program);
  return program;
}

void Replace_program(const Scratch_dir& work, const std::string& script) {
  work.write_file("wiki_query.new", script);
  std::filesystem::permissions(work.path() + "/wiki_query.new", std::filesystem::perms::owner_all);
  // The rename swaps the directory entry in one step. A running service keeps the old file's
  // contents, and a new start finds a complete, executable script, because the permissions were
  // set before.
  std::filesystem::rename(work.path() + "/wiki_query.new", work.path() + "/wiki_query");
}
