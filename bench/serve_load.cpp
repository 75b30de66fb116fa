// A load client for bench/serve.sh: CALLERS threads send the requests of a
// frames file round robin, each waiting for its reply before the next, as a
// web server's workers do, through one of four ways:
//   connect  wiki_query --serve, a new connection per request
//   kept     wiki_query --serve, one connection per caller (a request that
//            got no byte of reply is sent again on a new connection)
//   batch    one wiki_query --batch co-process per caller
//   oneshot  one wiki_query run per request
//   hold     wiki_query --serve, CALLERS connections opened and left idle
//            for --seconds (the service's memory per connection)
// Prints one line: the way, callers, requests, seconds, requests per second,
// the mean, 50th and 99th percentile and largest latency in microseconds,
// the fewest and most answers a caller got against the mean, and, with
// --check, the replies that differ from a one-shot run's (requests that
// read at random are not compared) and the requests that got no reply.
//
// With --seconds each caller asks until that time is up instead of its share
// of --requests. Beside the callers, --slow N connections send a request a
// byte a second and --idle N connect and send nothing, each connecting again
// once the service closes it. --piece BYTES sends each request in writes of
// that many bytes.
//
//   serve_load --way WAY --callers N (--requests TOTAL | --seconds S)
//              --frames FILE --program WIKI_QUERY [--socket PATH] [--cwd DIR]
//              [--check] [--slow N] [--idle N] [--piece BYTES]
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
#include <cstdint>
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
  double seconds = 0;  // 0: --requests
  int slow = 0;
  int idle = 0;
  std::size_t piece = 0;  // 0: each request in one write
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

bool Write_in_pieces(int fd, std::string_view bytes, std::size_t piece) {
  if (piece == 0) return Write_all(fd, bytes);
  while (!bytes.empty()) {
    const std::size_t size = std::min(piece, bytes.size());
    if (!Write_all(fd, bytes.substr(0, size))) return false;
    bytes.remove_prefix(size);
  }
  return true;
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

  // `count` requests, or until `until` when there is one.
  void run(long count, long first, std::optional<Clock::time_point> until, Tally& tally) {
    tally.latencies_us.reserve(static_cast<std::size_t>(until ? 1 << 16 : count));
    for (long number = 0; until ? Clock::now() < *until : number < count; ++number) {
      const Request& request = requests_[static_cast<std::size_t>(
          (first + number) % static_cast<long>(requests_.size()))];
      const auto start = Clock::now();
      const std::optional<std::string> reply = ask(request);
      if (until && Clock::now() >= *until && !reply) break;  // cut off by the end of the run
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
      if (!Write_in_pieces(child_.in, request.frame, settings_.piece)) return std::nullopt;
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
      if (Write_in_pieces(fd_, request.frame, settings_.piece)) {
        reply = Read_reply_frame(fd_, pending_);
      }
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

// Connections that cost the service without asking anything of it: slow
// ones send a request a byte a second, idle ones nothing; each connects
// again once the service has closed it.
class Misbehaving_callers {
 public:
  Misbehaving_callers(const Settings& settings, const std::string& frame)
      : settings_(settings), frame_(frame) {
    for (int index = 0; index < settings.slow + settings.idle; ++index) {
      connections_.push_back({Connect(settings.socket_path), 0, index < settings.slow});
    }
    if (!connections_.empty()) thread_ = std::thread([this] { run(); });
  }
  ~Misbehaving_callers() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (const Misbehaving& one : connections_) {
      if (one.fd >= 0) ::close(one.fd);
    }
  }
  long reconnects() const { return reconnects_; }

 private:
  struct Misbehaving {
    int fd = -1;
    std::size_t sent = 0;
    bool slow = false;
  };

  void run() {
    auto next_byte = Clock::now();
    std::vector<pollfd> polled;
    while (!stop_) {
      if (Clock::now() >= next_byte) {
        next_byte += std::chrono::seconds(1);
        for (Misbehaving& one : connections_) {
          if (!one.slow || one.fd < 0 || one.sent >= frame_.size()) continue;
          if (::send(one.fd, frame_.data() + one.sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
            ++one.sent;
          } else {
            reconnect(one);
          }
        }
      }
      polled.clear();
      for (const Misbehaving& one : connections_) polled.push_back({one.fd, POLLIN, 0});
      if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
      for (std::size_t index = 0; index < polled.size(); ++index) {
        if (polled[index].revents != 0) reconnect(connections_[index]);
      }
    }
  }

  // Closed by the service (the read time-out, the keep-alive): again.
  void reconnect(Misbehaving& one) {
    if (one.fd >= 0) ::close(one.fd);
    one.fd = Connect(settings_.socket_path);
    one.sent = 0;
    ++reconnects_;
  }

  const Settings& settings_;
  const std::string& frame_;
  std::vector<Misbehaving> connections_;
  std::atomic<bool> stop_ = false;
  std::atomic<long> reconnects_ = 0;
  std::thread thread_;
};

// --way hold: connections opened and left idle for the run's seconds.
int Hold_connections(const Settings& settings) {
  std::vector<int> held;
  for (int index = 0; index < settings.callers; ++index) {
    const int fd = Connect(settings.socket_path);
    if (fd < 0) break;
    held.push_back(fd);
  }
  std::printf("hold     callers=%-4zu\n", held.size());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::duration<double>(settings.seconds));
  for (const int fd : held) ::close(fd);
  return held.size() == static_cast<std::size_t>(settings.callers) ? 0 : 1;
}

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
    else if (name == "--seconds")
      settings.seconds = std::stod(value);
    else if (name == "--slow")
      settings.slow = std::stoi(value);
    else if (name == "--idle")
      settings.idle = std::stoi(value);
    else if (name == "--piece")
      settings.piece = std::stoul(value);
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
        "usage: serve_load --way connect|kept|batch|oneshot|hold --callers N\n"
        "                  (--requests TOTAL | --seconds S) --frames FILE --program WIKI_QUERY\n"
        "                  [--socket PATH] [--cwd DIR] [--check] [--slow N] [--idle N]\n"
        "                  [--piece BYTES]\n",
        stderr);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  if (settings->way == "hold") return Hold_connections(*settings);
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
  const Misbehaving_callers misbehaving(*settings, requests[0].frame);
  const auto start = Clock::now();
  std::optional<Clock::time_point> until;
  if (settings->seconds > 0) {
    until = start + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(settings->seconds));
  }
  for (int index = 0; index < settings->callers; ++index) {
    threads.emplace_back([&, index] {
      Caller caller(*settings, requests);
      caller.run(each, index, until, tallies[static_cast<std::size_t>(index)]);
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<std::int64_t> latencies;
  long mismatches = 0;
  long failures = 0;
  std::size_t fewest = SIZE_MAX;
  std::size_t most = 0;
  for (const Tally& tally : tallies) {
    latencies.insert(latencies.end(), tally.latencies_us.begin(), tally.latencies_us.end());
    mismatches += tally.mismatches;
    failures += tally.failures;
    fewest = std::min(fewest, tally.latencies_us.size());
    most = std::max(most, tally.latencies_us.size());
  }
  if (latencies.empty()) {
    std::fputs("serve_load: no request was answered\n", stderr);
    return 1;
  }
  std::sort(latencies.begin(), latencies.end());
  const auto percentile = [&](double share) {
    return latencies[std::min(
        latencies.size() - 1,
        static_cast<std::size_t>(share * static_cast<double>(latencies.size())))];
  };
  double sum = 0;
  for (const std::int64_t latency : latencies) sum += static_cast<double>(latency);
  const double mean_count =
      static_cast<double>(latencies.size()) / static_cast<double>(settings->callers);
  std::printf(
      "%-8s callers=%-4d requests=%-8zu seconds=%-6.2f rps=%-7.0f mean_us=%-6.0f p50_us=%-6lld "
      "p99_us=%-6lld max_us=%-7lld per_caller=%zu..%zu (%.2f..%.2f of the mean)",
      settings->way.c_str(), settings->callers, latencies.size(), seconds,
      static_cast<double>(latencies.size()) / seconds, sum / static_cast<double>(latencies.size()),
      static_cast<long long>(percentile(0.50)), static_cast<long long>(percentile(0.99)),
      static_cast<long long>(latencies.back()), fewest, most,
      static_cast<double>(fewest) / mean_count, static_cast<double>(most) / mean_count);
  if (settings->slow + settings->idle > 0) {
    std::printf(" slow=%d idle=%d reconnects=%ld", settings->slow, settings->idle,
                misbehaving.reconnects());
  }
  if (settings->check) std::printf(" differing=%ld", mismatches);
  std::printf(" failed=%ld\n", failures);
  return mismatches == 0 && failures == 0 ? 0 : 1;
}
