/*
 * A background thread accepts one client at a time, opens a connection to the server for it and
 * passes bytes both ways until a side closes, the fault strikes or the link is destroyed. The
 * count of server bytes runs across connections, so a fault once reached also applies to later
 * ones until heal() is called. The test's calls only set atomic flags, which the relay loop reads.
 */
#include "support/faulty_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>

namespace {

// Bounds each poll, so that a stop request or a flag set meanwhile is noticed within about 100 ms
// on an idle connection.
constexpr int kPollMilliseconds = 100;

sockaddr_in Loopback(unsigned port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

bool Send_all(int fd, const char* bytes, std::size_t count) {
  while (count > 0) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return; a SIGPIPE would end the test process.
    const ssize_t sent = ::send(fd, bytes, count, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes += sent;
    count -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Waits for `fd` to be readable (or closed); false when stopped first.
bool Readable(const std::stop_token& stop, int fd) {
  while (!stop.stop_requested()) {
    pollfd poll_fd{fd, POLLIN, 0};
    if (::poll(&poll_fd, 1, kPollMilliseconds) > 0) return true;
  }
  return false;
}

}  // namespace

Faulty_link::Faulty_link(unsigned server_port, Fault fault, std::size_t server_bytes)
    : server_port_(server_port), fault_(fault), fault_after_(server_bytes) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  if (listener_ < 0 ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 4) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("the stand-in link cannot listen");
  }
  port_ = ntohs(address.sin_port);
  // Started last, because Serve uses listener_ at once.
  thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
}

Faulty_link::~Faulty_link() {
  thread_.request_stop();
  // The thread polls listener_ until it sees the stop, so the descriptor may be closed only after
  // the join.
  thread_.join();
  ::close(listener_);
}

void Faulty_link::close_connection() {
  // Relay resets the flag when it takes the request up, which ends the wait below.
  close_now_ = true;
  while (close_now_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void Faulty_link::Serve(const std::stop_token& stop) {
  while (Readable(stop, listener_)) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++connections_;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = Loopback(server_port_);
    if (server >= 0 &&
        ::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      Relay(stop, client, server);
    }
    if (server >= 0) ::close(server);
    ::close(client);
  }
}

void Faulty_link::Relay(const std::stop_token& stop, int client, int server) {
  std::array<char, 16384> buffer{};
  while (!stop.stop_requested()) {
    if (close_now_.exchange(false)) return;
    const bool faulted = !healed_ && fault_ != Fault::none && forwarded_ >= fault_after_;
    if (faulted && fault_ == Fault::cut) return;
    // Stalled, only the client's leaving (its read timed out) ends the wait.
    pollfd ends[2] = {{client, POLLIN, 0}, {server, static_cast<short>(faulted ? 0 : POLLIN), 0}};
    if (::poll(ends, 2, kPollMilliseconds) <= 0) continue;
    if (ends[0].revents != 0) {
      const ssize_t got = ::recv(client, buffer.data(), buffer.size(), 0);
      if (got <= 0 || close_at_next_send_.exchange(false)) return;
      // While stalled, the client's bytes are still read but dropped, so that its closing shows up
      // as a recv of 0.
      if (!faulted && !Send_all(server, buffer.data(), static_cast<std::size_t>(got))) return;
    }
    // poll reports a hang-up even when no events were asked for; testing faulted keeps a server
    // that closes from ending a stall.
    if (!faulted && ends[1].revents != 0) {
      std::size_t room = buffer.size();
      // Stops exactly at the set byte: with a limit of 100 and 60 forwarded, at most 40 are read,
      // and the next turn finds the fault due. The subtraction cannot wrap, since an unfaulted,
      // unhealed link has forwarded less than the limit.
      if (fault_ != Fault::none && !healed_) room = std::min(room, fault_after_ - forwarded_);
      const ssize_t got = ::recv(server, buffer.data(), room, 0);
      if (got <= 0) return;
      if (!Send_all(client, buffer.data(), static_cast<std::size_t>(got))) return;
      forwarded_ += static_cast<std::size_t>(got);
    }
  }
}
