// What every request runs under, whatever its route: a fixed deadline for the
// whole request, no death by SIGPIPE, and no abort when memory runs out. A
// request ended early writes nothing (beyond what it had written whole) and
// exits with status 0, as a failed request does; in a co-process, whose
// caller waits for a framed reply, it writes the empty reply first.
#pragma once

#include <signal.h>

#include <cstdint>
#include <string_view>

// The bound on one request, however slowly a server answers: the MySQL
// client's connect and read time-outs count per read, this counts the whole.
inline constexpr unsigned kRequestDeadlineSeconds = 30;

// For the length of one request: the diagnostics log set up for it (its
// `number` in a co-process, 0 in a one-shot run), the process's handlers, and
// the deadline armed; disarmed again at the end.
class Request_guard {
 public:
  Request_guard(std::string_view route, std::uint64_t number);
  Request_guard(const Request_guard&) = delete;
  Request_guard& operator=(const Request_guard&) = delete;
  ~Request_guard();
};

// The deadline (SIGALRM) waits while this lives: what is written meanwhile is
// written whole. A deadline that passed meanwhile ends the request as soon as
// it is gone.
class Deadline_held {
 public:
  Deadline_held();
  Deadline_held(const Deadline_held&) = delete;
  Deadline_held& operator=(const Deadline_held&) = delete;
  ~Deadline_held();

 private:
  sigset_t previous_;
};

// A co-process owes its caller a framed reply from the start of a request
// until the reply is out: a request ended early (deadline, memory) writes the
// empty one, status 0, before the process exits.
void Reply_frame_owed();
void Reply_frame_written();
