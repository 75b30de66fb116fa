// A stand-in for the network between wiki_query and the test server: it
// forwards each connection to the server and, once the server has sent a set
// number of bytes through it, either cuts the connection (both ends closed,
// as when the server dies) or stalls it (nothing more forwarded either way,
// both ends left open, as when the server is stopped).
#pragma once

#include <atomic>
#include <cstddef>
#include <stop_token>
#include <thread>

class Faulty_link {
 public:
  enum class Fault { none, cut, stall };

  // Listens on 127.0.0.1 at a free port; `server_bytes` counts from the first
  // connection's first byte.
  Faulty_link(unsigned server_port, Fault fault, std::size_t server_bytes);
  Faulty_link(const Faulty_link&) = delete;
  Faulty_link& operator=(const Faulty_link&) = delete;
  ~Faulty_link();

  unsigned port() const { return port_; }

  // Closes the connection being relayed (there must be one), both ends, as a
  // server that restarts does, and returns once it is closed.
  void close_connection();
  // Closes the connection being relayed when the client next sends, and
  // forwards nothing of it: a server that went away unnoticed.
  void close_at_next_send() { close_at_next_send_ = true; }
  // Forwards everything from now on: the server is back.
  void heal() { healed_ = true; }
  // What the server has sent through the link so far.
  std::size_t server_bytes_forwarded() const { return forwarded_; }
  // The connections relayed so far.
  std::size_t connections() const { return connections_; }

 private:
  void Serve(const std::stop_token& stop);
  // Forwards between the two ends until one closes or the fault strikes.
  void Relay(const std::stop_token& stop, int client, int server);

  unsigned server_port_;
  Fault fault_;
  std::size_t fault_after_;
  int listener_ = -1;
  unsigned port_ = 0;
  std::atomic<std::size_t> forwarded_ = 0;
  std::atomic<std::size_t> connections_ = 0;
  std::atomic<bool> close_now_ = false;
  std::atomic<bool> close_at_next_send_ = false;
  std::atomic<bool> healed_ = false;
  std::jthread thread_;
};
