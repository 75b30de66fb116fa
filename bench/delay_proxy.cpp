// A TCP proxy on 127.0.0.1 that stands for a database server on another
// host: it holds every chunk of bytes for a fixed delay in each direction and
// counts the client's turns.
//
//   delay_proxy TARGET_PORT [DELAY_MICROSECONDS [TARGET_HOST]]
//
// It prints "port N" (where it listens) on its first line, then one line per
// closed connection:
//   turns=T tls_turns=S client_bytes=C server_bytes=B
//
// A turn is one wait of the client for the server: the client sends, waits,
// and goes on once the answer is in. The proxy counts the client's chunks
// that arrive after server bytes have been passed on to the client: each
// ends a wait for the burst before it. Bytes the client sends without
// waiting (a statement close and the next query, a prepare and its run, several
// statements in one write) make one turn however many packets they hold, and
// the client's goodbye, which nothing answers, makes none. The first burst
// answers the server's greeting, the connection's own set-up, so the login is
// the first turn.
//
// Count with a delay: with none, the server can answer the first of two
// packets that the client sends back to back before the proxy has read the
// second, and that would count as a wait. A delay of 0.25 ms each way leaves
// the client far more time than it needs to send all it sends at once.
//
// TLS set-up is counted apart: once the client's first packet is a TLS
// request (the 32-byte login packet that asks for it), a wait that began with
// a TLS handshake record (byte 0x16), or with the request itself, is a TLS
// turn. After the handshake every record is application data and counts as
// usual.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/duration.h"
#include "platform/file_descriptor.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunkBytes = 65536;
// A MySQL login packet that asks for TLS holds 32 bytes (capabilities,
// packet size, character set, filler): less than any login with a user name.
constexpr unsigned char kTlsRequestPayload = 32;
constexpr std::size_t kPacketHeaderBytes = 4;
constexpr unsigned char kTlsHandshakeRecord = 0x16;

bool Is_tls_request(const unsigned char* bytes, std::size_t size) {
  return size >= kPacketHeaderBytes && bytes[0] == kTlsRequestPayload && bytes[1] == 0 &&
         bytes[2] == 0;
}

enum class Direction { to_server, to_client };

// What one connection's two directions share: the turn counts.
class Turn_counter {
 public:
  // A chunk from the client, as soon as it is read, before it is delayed.
  void from_client(const unsigned char* bytes, std::size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (client_bytes_ == 0) {
      // The TLS request and the client's hello go out together.
      tls_ = Is_tls_request(bytes, size);
      waiting_on_tls_ = tls_;
    } else if (answered_) {
      // The client goes on after an answer: the wait its last burst began
      // is over, and a new burst begins.
      ++(waiting_on_tls_ ? tls_turns_ : turns_);
      waiting_on_tls_ = tls_ && bytes[0] == kTlsHandshakeRecord;
    }
    answered_ = false;
    client_bytes_ += size;
  }

  // A chunk from the server, as it is passed on to the client.
  void to_client(std::size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    answered_ = answered_ || size > 0;
    server_bytes_ += size;
  }

  std::string report() {
    std::lock_guard<std::mutex> lock(mutex_);
    return "turns=" + std::to_string(turns_) + " tls_turns=" + std::to_string(tls_turns_) +
           " client_bytes=" + std::to_string(client_bytes_) +
           " server_bytes=" + std::to_string(server_bytes_);
  }

 private:
  std::mutex mutex_;
  bool tls_ = false;             // the client asked for TLS
  bool answered_ = false;        // server bytes reached the client since its last chunk
  bool waiting_on_tls_ = false;  // the client's last burst is TLS set-up
  long turns_ = 0;
  long tls_turns_ = 0;
  std::size_t client_bytes_ = 0;
  std::size_t server_bytes_ = 0;
};

bool Write_all(int fd, const unsigned char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

void No_delay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// One direction of a connection: a reader that stamps each chunk as it
// arrives, and a writer that passes it on once its delay has run out, so
// that a chunk never waits behind the previous one's delay.
class Pump {
 public:
  Pump(int from, int to, Direction direction, Clock::duration delay, Turn_counter& counter)
      : from_(from), to_(to), direction_(direction), delay_(delay), counter_(counter) {}

  void run() {
    std::thread writer([this] { write_loop(); });
    read_loop();
    writer.join();
  }

 private:
  struct Chunk {
    Clock::time_point due;
    std::vector<unsigned char> bytes;  // empty: the sender closed
  };

  void read_loop() {
    std::vector<unsigned char> buffer(kChunkBytes);
    for (;;) {
      const ssize_t got = ::recv(from_, buffer.data(), buffer.size(), 0);
      if (got < 0 && errno == EINTR) continue;
      Chunk chunk{Clock::now() + delay_, {}};
      if (got > 0) {
        chunk.bytes.assign(buffer.begin(), buffer.begin() + got);
        if (direction_ == Direction::to_server) {
          counter_.from_client(chunk.bytes.data(), chunk.bytes.size());
        }
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(chunk));
      }
      ready_.notify_one();
      if (got <= 0) return;
    }
  }

  void write_loop() {
    for (;;) {
      Chunk chunk;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        chunk = std::move(queue_.front());
        queue_.pop_front();
      }
      Sleep_until(chunk.due);
      // Told before the bytes go: the client may answer them at once.
      if (direction_ == Direction::to_client) counter_.to_client(chunk.bytes.size());
      if (chunk.bytes.empty() || !Write_all(to_, chunk.bytes.data(), chunk.bytes.size())) {
        // Pass the close on, and wake the other direction's reader.
        ::shutdown(to_, SHUT_WR);
        ::shutdown(from_, SHUT_RD);
        return;
      }
    }
  }

  static void Sleep_until(Clock::time_point due) {
    const auto left = due - Clock::now();
    if (left <= Clock::duration::zero()) return;
    timespec pause = As_timespec(left);
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
  }

  int from_;
  int to_;
  Direction direction_;
  Clock::duration delay_;
  Turn_counter& counter_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Chunk> queue_;
};

int Connect_to(const std::string& host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd < 0 || ::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  No_delay(fd);
  return fd;
}

std::mutex report_mutex;

void Serve(int client_fd, std::string host, int port, Clock::duration delay) {
  const File_descriptor client(client_fd);
  const File_descriptor server(Connect_to(host, port));
  if (server.get() < 0) return;
  No_delay(client.get());
  Turn_counter counter;
  Pump up(client.get(), server.get(), Direction::to_server, delay, counter);
  Pump down(server.get(), client.get(), Direction::to_client, delay, counter);
  std::thread up_thread([&up] { up.run(); });
  down.run();
  up_thread.join();
  std::lock_guard<std::mutex> lock(report_mutex);
  std::printf("%s\n", counter.report().c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: %s TARGET_PORT [DELAY_MICROSECONDS [TARGET_HOST]]\n", argv[0]);
    return 2;
  }
  const int target_port = std::atoi(argv[1]);
  const Clock::duration delay = std::chrono::microseconds(argc > 2 ? std::atol(argv[2]) : 0);
  const std::string target_host = argc > 3 ? argv[3] : "127.0.0.1";
  // The kernel's default timer slack (50 us) would stretch every delay.
  ::prctl(PR_SET_TIMERSLACK, 1UL);

  const File_descriptor listener(::socket(AF_INET, SOCK_STREAM, 0));
  const int on = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 64) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("delay_proxy: listen");
    return 1;
  }
  std::printf("port %d\n", ntohs(address.sin_port));
  std::fflush(stdout);

  for (;;) {
    const int client = ::accept(listener.get(), nullptr, nullptr);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("delay_proxy: accept");
      return 1;
    }
    std::thread(Serve, client, target_host, target_port, delay).detach();
  }
}
