/*
 * Asks a service on a Unix socket for its status and passes the answer to standard output or a
 * file. Run_status_client reads the command line first, so a wrong one ends before any connection
 * is made, then hands the socket and format to Ask_status. That call sends one request frame and
 * gathers reply bytes until Read_reply_frame finds a whole frame, with one deadline over both
 * directions. Its result is either the status or an exit status whose error line is already
 * printed, so callers print nothing more.
 */
#include "serve/status_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "entry/exit_status.h"
#include "entry/protocol.h"
#include "platform/file_descriptor.h"
#include "platform/output.h"
#include "serve/status_report.h"

namespace {

// A service that does not answer within this is not healthy.
constexpr auto kAnswerTime = std::chrono::seconds(5);
// A status is a few hundred KiB at most.
constexpr std::size_t kMostStatusBytes = 16 * 1024 * 1024;

constexpr std::string_view kUsage =
    "usage: wiki_query --status SOCKET [--format text|json|prometheus] [--output FILE]\n";

int Usage(std::string_view what) {
  std::fprintf(stderr, "wiki_query --status: %.*s\n%.*s", static_cast<int>(what.size()),
               what.data(), static_cast<int>(kUsage.size()), kUsage.data());
  return kUsageStatus;
}

int Say_unanswered(const std::string& socket, std::string_view why) {
  std::fprintf(stderr, "wiki_query --status: nothing answers on %s: %.*s\n", socket.c_str(),
               static_cast<int>(why.size()), why.data());
  return 1;
}

// A file beside `path`, renamed over it once written whole: a reader sees
// the old one or the new one. False with one line on standard error.
bool Replace_file(const std::string& path, std::string_view bytes) {
  const std::string temporary = path + ".new";
  const File_descriptor file(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  const bool written = file.get() >= 0 && Write_whole(file.get(), {bytes}) &&
                       ::rename(temporary.c_str(), path.c_str()) == 0;
  if (!written) {
    // errno is read here, before the unlink below can change it.
    std::fprintf(stderr, "wiki_query --status: cannot write %s: %s\n", path.c_str(),
                 std::strerror(errno));
    ::unlink(temporary.c_str());
  }
  return written;
}

// Written to the output file when the service gives no status. Name, help and type match the
// wiki_query_up family that As_prometheus writes with the value 1, so a collector sees one metric
// change its value.
constexpr std::string_view kNotUp =
    "# HELP wiki_query_up Whether the service answered its status request.\n"
    "# TYPE wiki_query_up gauge\nwiki_query_up 0\n";

struct Client_options {
  std::optional<std::string> socket;
  std::string_view format = "text";
  std::optional<std::string> output;
};

// The status's bytes, or the exit status and its line when there are none.
struct Asked {
  std::string status;
  int exit_status = 0;
};
Asked Ask_status(const std::string& socket, std::string_view format);

// The header line gives the number of items and then each one's length in bytes, so the items need
// no separator and the NUL in the first does no harm. For the format text the frame is "2 7 4", a
// newline, the 7 bytes of the name and the 4 of text.
std::string Request_for(std::string_view format) {
  std::string frame =
      "2 " + std::to_string(kStatusRequestName.size()) + " " + std::to_string(format.size()) + "\n";
  frame += kStatusRequestName;
  frame += format;
  return frame;
}

// Waits for `events` on `fd` until `deadline`; false when it passed.
bool Wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The time left is worked out afresh on every turn, so an interrupted poll does not start the
    // wait over. It is cut to whole milliseconds: with 0.4 ms left the count is 0 and the deadline
    // counts as passed.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd wanted{fd, events, 0};
    const int ready = ::poll(&wanted, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

int Run_status_client(std::span<const std::string_view> items) {
  Client_options options;
  for (std::size_t index = 0; index < items.size(); ++index) {
    const std::string_view item = items[index];
    if (item == "--format" || item == "--output") {
      if (index + 1 == items.size()) return Usage(std::string(item) + " needs a value");
      const std::string_view value = items[++index];
      if (item == "--output") {
        options.output = std::string(value);
        continue;
      }
      options.format = value;
      if (!Status_format_named(value)) {
        return Usage("--format " + std::string(value) + ": not text, json or prometheus");
      }
    } else if (!item.empty() && item[0] == '-') {
      return Usage("unknown option " + std::string(item));
    } else if (options.socket) {
      return Usage("one socket only");
    } else {
      options.socket = std::string(item);
    }
  }
  if (!options.socket) return Usage("no socket given");
  const Asked asked = Ask_status(*options.socket, options.format);
  if (!options.output) {
    if (asked.exit_status != 0) return asked.exit_status;
    return Write_whole(STDOUT_FILENO, {asked.status}) ? 0 : 1;
  }
  if (asked.exit_status != 0) {
    // Only the Prometheus format has a way to say that the service is down; in the other formats
    // an existing file keeps its old content. The exit status is already a failure, so the result
    // of this write does not alter it.
    if (options.format == "prometheus") Replace_file(*options.output, kNotUp);
    return asked.exit_status;
  }
  return Replace_file(*options.output, asked.status) ? 0 : 1;
}

namespace {

Asked Ask_status(const std::string& socket, std::string_view format) {
  // Nothing, and the one line that says why.
  const auto Unanswered = [&socket](std::string_view why) {
    return Asked{"", Say_unanswered(socket, why)};
  };
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for its closing NUL, which the zeroed address supplies; with the 108
  // bytes of Linux the longest path accepted is 107.
  if (socket.size() >= sizeof address.sun_path) return Unanswered("its path is too long");
  std::memcpy(address.sun_path, socket.data(), socket.size());
  const File_descriptor connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (connection.get() < 0 ||
      ::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
          0) {
    return Unanswered(std::strerror(errno));
  }
  const auto deadline = std::chrono::steady_clock::now() + kAnswerTime;
  const std::string request = Request_for(format);
  std::size_t sent = 0;
  while (sent < request.size()) {
    if (!Wait_for(connection.get(), POLLOUT, deadline)) return Unanswered("timed out");
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the
    // program.
    const ssize_t wrote =
        ::send(connection.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return Unanswered(std::strerror(errno));
    sent += static_cast<std::size_t>(wrote);
  }
  std::string reply;
  char chunk[64 * 1024];
  for (;;) {
    const Reply_frame_read frame = Read_reply_frame(reply);
    if (frame.kind == Reply_frame_read::Kind::malformed) {
      return Unanswered("the answer is not a reply frame");
    }
    if (frame.kind == Reply_frame_read::Kind::reply) {
      const std::size_t body = reply.find('\n') + 1;
      if (reply[0] != '0') {
        return Unanswered("the service refused the request: " + reply.substr(body));
      }
      // consumed counts from the start of the header, so taking body off leaves the body's length:
      // with a header of 6 bytes and consumed at 106, 100 bytes are copied and anything after the
      // frame is dropped.
      return Asked{reply.substr(body, frame.consumed - body), 0};
    }
    if (reply.size() > kMostStatusBytes) return Unanswered("the answer is too long");
    if (!Wait_for(connection.get(), POLLIN, deadline)) return Unanswered("timed out");
    const ssize_t got = ::read(connection.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Unanswered(std::strerror(errno));
    if (got == 0) return Unanswered("the connection closed before the answer");
    reply.append(chunk, static_cast<std::size_t>(got));
  }
}

}  // namespace
