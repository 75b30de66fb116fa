/*
 * Sends state messages as single datagrams to the socket that NOTIFY_SOCKET named at construction.
 * The constructor decides once whether there is anyone to tell; if not, the socket stays unopened
 * and every later message is dropped in send().
 */
#include "serve/service_manager.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// A newline in a status would start another "NAME=value" line in the datagram, so each becomes a
// space.
std::string One_line(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (c == '\n') c = ' ';
  }
  return line;
}

}  // namespace

Service_manager::Service_manager() {
  const char* named = std::getenv("NOTIFY_SOCKET");
  if (named == nullptr) return;
  std::string address = named;
  ::unsetenv("NOTIFY_SOCKET");
  if (address.empty() || address.size() >= sizeof(sockaddr_un{}.sun_path)) return;
  if (address[0] == '@') {
    // In sockaddr_un a leading zero byte marks an abstract name, which the variable writes as "@".
    address[0] = '\0';
  } else if (address[0] != '/') {
    return;  // neither a path nor an abstract name
  }
  address_ = std::move(address);
  socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
}

void Service_manager::ready(std::string_view status) {
  send("READY=1\nSTATUS=" + One_line(status));
}

void Service_manager::reloading(std::string_view status) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const long long micros = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(micros) + "\nSTATUS=" + One_line(status));
}

void Service_manager::status(std::string_view status) { send("STATUS=" + One_line(status)); }

void Service_manager::stopping() {
  send("STOPPING=1\nSTATUS=stopping: answering the requests that arrived");
}

// A lost datagram costs the manager a state, never the service a request:
// no retry, no wait.
void Service_manager::send(const std::string& message) {
  if (socket_.get() < 0) return;
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::memcpy(to.sun_path, address_.data(), address_.size());
  // The length covers just the bytes in use: in an abstract name, zeros after it would count as
  // part of the name.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
  ::sendto(socket_.get(), message.data(), message.size(), MSG_NOSIGNAL,
           reinterpret_cast<const sockaddr*>(&to), length);
}
