// A load client for bench/serve.sh: CALLERS threads send the requests of a
// frames file round robin, each waiting for its reply before the next, as a
// web server's workers do, through one of four ways:
//   connect  wiki_query --serve, a new connection per request
//   kept     wiki_query --serve, one connection per caller (a request that
//            got no byte of reply is sent again on a new connection)
//   batch    one wiki_query --batch co-process per caller
//   oneshot  one wiki_query run per request
// Prints one line: the way, callers, requests, seconds, requests per second,
// the 50th and 99th percentile latency in microseconds, and, with --check,
// the replies that differ from a one-shot run's (requests that read at
// random are not compared) and the requests that got no reply.
//
//   serve_load --way WAY --callers N --requests TOTAL --frames FILE
//              --program WIKI_QUERY [--socket PATH] [--cwd DIR] [--check]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "entry/protocol.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
  std::string way;
  int callers = 1;
  long requests = 1000;
  std::string frames_file;
  std::string program;
  std::string socket_path;
  std::string cwd = ".";
  bool check = false;
};

struct Request {
  std::string frame;
  std::vector<std::string> items;
  std::optional<std::string> expected;  // the one-shot run's reply frame
};

struct Reply {
  int status = -1;
  std::string out;
};

std::string Reply_frame(const Reply& reply) {
  return std::to_string(reply.status) + " " + std::to_string(reply.out.size()) + "\n" + reply.out;
}

bool Write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

// Reads one reply frame from `fd`; `pending` keeps what came after it.
std::optional<std::string> Read_reply_frame(int fd, std::string& pending) {
  char buffer[65536];
  for (;;) {
    const std::size_t header_end = pending.find('\n');
    if (header_end != std::string::npos) {
      std::istringstream fields(pending.substr(0, header_end));
      int status = 0;
      std::size_t length = 0;
      if (!(fields >> status >> length)) return std::nullopt;
      if (pending.size() >= header_end + 1 + length) {
        std::string frame = pending.substr(0, header_end + 1 + length);
        pending.erase(0, header_end + 1 + length);
        return frame;
      }
    }
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    pending.append(buffer, static_cast<std::size_t>(got));
  }
}

int Connect(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A child with pipes on its standard input and output.
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
};

Child Spawn(const Settings& settings, const std::vector<std::string>& arguments) {
  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, settings.cwd.c_str());
  std::vector<std::string> owned{settings.program};
  owned.insert(owned.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& item : owned) argv.push_back(item.data());
  argv.push_back(nullptr);
  Child child;
  const int spawned =
      ::posix_spawn(&child.pid, settings.program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  child.in = in_pipe[1];
  child.out = out_pipe[0];
  if (spawned != 0) child.pid = -1;
  return child;
}

// One run, as the wiki's server starts it: its reply as a frame.
std::optional<std::string> One_shot(const Settings& settings, const Request& request) {
  Child child = Spawn(settings, request.items);
  if (child.pid < 0) return std::nullopt;
  ::close(child.in);
  Reply reply;
  char buffer[65536];
  ssize_t got = 0;
  while ((got = ::read(child.out, buffer, sizeof buffer)) > 0) {
    reply.out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(child.out);
  int wait_status = 0;
  ::waitpid(child.pid, &wait_status, 0);
  reply.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  return Reply_frame(reply);
}

std::vector<Request> Read_requests(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<Request> requests;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const Frame_read frame = Read_frame(rest);
    if (frame.kind != Frame_read::Kind::request) break;
    Request request;
    request.frame = std::string(rest.substr(0, frame.consumed));
    for (const std::string_view item : frame.items) request.items.emplace_back(item);
    requests.push_back(std::move(request));
    rest.remove_prefix(frame.consumed);
  }
  return requests;
}

bool Reads_at_random(const Request& request) {
  return request.items[0] == "api_w_random" || request.items[0] == "main_func_easter_egg";
}

struct Tally {
  std::vector<std::int64_t> latencies_us;
  long mismatches = 0;
  long failures = 0;
};

class Caller {
 public:
  Caller(const Settings& settings, const std::vector<Request>& requests)
      : settings_(settings), requests_(requests) {}
  ~Caller() {
    if (fd_ >= 0) ::close(fd_);
    if (child_.pid > 0) {
      ::close(child_.in);
      ::close(child_.out);
      ::waitpid(child_.pid, nullptr, 0);
    }
  }

  void run(long count, long first, Tally& tally) {
    tally.latencies_us.reserve(static_cast<std::size_t>(count));
    for (long number = 0; number < count; ++number) {
      const Request& request = requests_[static_cast<std::size_t>(
          (first + number) % static_cast<long>(requests_.size()))];
      const auto start = Clock::now();
      const std::optional<std::string> reply = ask(request);
      tally.latencies_us.push_back(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
      if (!reply) {
        ++tally.failures;
      } else if (settings_.check && request.expected && *reply != *request.expected) {
        ++tally.mismatches;
      }
    }
  }

 private:
  std::optional<std::string> ask(const Request& request) {
    if (settings_.way == "oneshot") return One_shot(settings_, request);
    if (settings_.way == "batch") {
      if (child_.pid < 0) child_ = Spawn(settings_, {"--batch"});
      if (!Write_all(child_.in, request.frame)) return std::nullopt;
      return Read_reply_frame(child_.out, pending_);
    }
    const bool keep = settings_.way == "kept";
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0) {
        fd_ = Connect(settings_.socket_path);
        pending_.clear();
      }
      if (fd_ < 0) return std::nullopt;
      std::optional<std::string> reply;
      if (Write_all(fd_, request.frame)) reply = Read_reply_frame(fd_, pending_);
      const bool closed_before_a_byte = !reply && pending_.empty();
      if (!keep || !reply) {
        ::close(fd_);
        fd_ = -1;
      }
      if (reply || !keep || !closed_before_a_byte) return reply;
    }
    return std::nullopt;
  }

  const Settings& settings_;
  const std::vector<Request>& requests_;
  int fd_ = -1;
  Child child_;
  std::string pending_;
};

std::optional<Settings> Read_settings(int argc, char** argv) {
  Settings settings;
  for (int at = 1; at < argc; ++at) {
    const std::string_view name = argv[at];
    if (name == "--check") {
      settings.check = true;
      continue;
    }
    if (at + 1 == argc) return std::nullopt;
    const std::string value = argv[++at];
    if (name == "--way")
      settings.way = value;
    else if (name == "--callers")
      settings.callers = std::stoi(value);
    else if (name == "--requests")
      settings.requests = std::stol(value);
    else if (name == "--frames")
      settings.frames_file = value;
    else if (name == "--program")
      settings.program = value;
    else if (name == "--socket")
      settings.socket_path = value;
    else if (name == "--cwd")
      settings.cwd = value;
    else
      return std::nullopt;
  }
  if (settings.way.empty() || settings.program.empty() || settings.frames_file.empty()) {
    return std::nullopt;
  }
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Settings> settings = Read_settings(argc, argv);
  if (!settings) {
    std::fputs(
        "usage: serve_load --way connect|kept|batch|oneshot --callers N --requests TOTAL\n"
        "                  --frames FILE --program WIKI_QUERY [--socket PATH] [--cwd DIR]"
        " [--check]\n",
        stderr);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<Request> requests = Read_requests(settings->frames_file);
  if (requests.empty()) {
    std::fputs("serve_load: no request in the frames file\n", stderr);
    return 2;
  }
  if (settings->check) {
    for (Request& request : requests) {
      if (!Reads_at_random(request)) request.expected = One_shot(*settings, request);
    }
  }
  std::vector<Tally> tallies(static_cast<std::size_t>(settings->callers));
  std::vector<std::thread> threads;
  const long each = settings->requests / settings->callers;
  const auto start = Clock::now();
  for (int index = 0; index < settings->callers; ++index) {
    threads.emplace_back([&, index] {
      Caller caller(*settings, requests);
      caller.run(each, index, tallies[static_cast<std::size_t>(index)]);
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<std::int64_t> latencies;
  long mismatches = 0;
  long failures = 0;
  for (const Tally& tally : tallies) {
    latencies.insert(latencies.end(), tally.latencies_us.begin(), tally.latencies_us.end());
    mismatches += tally.mismatches;
    failures += tally.failures;
  }
  std::sort(latencies.begin(), latencies.end());
  const auto percentile = [&](double share) {
    return latencies[std::min(
        latencies.size() - 1,
        static_cast<std::size_t>(share * static_cast<double>(latencies.size())))];
  };
  std::printf(
      "%-8s callers=%-4d requests=%-8zu seconds=%-8.2f rps=%-8.0f p50_us=%-7lld p99_us=%-7lld",
      settings->way.c_str(), settings->callers, latencies.size(), seconds,
      static_cast<double>(latencies.size()) / seconds, static_cast<long long>(percentile(0.50)),
      static_cast<long long>(percentile(0.99)));
  if (settings->check) std::printf(" differing=%ld", mismatches);
  std::printf(" failed=%ld\n", failures);
  return mismatches == 0 && failures == 0 ? 0 : 1;
}
