// What every request runs under, whatever its route: a fixed deadline for the
// whole request, no death by SIGPIPE, and no abort when memory runs out. A
// request ended early writes nothing (beyond what it had written whole) and
// exits with status 0, as a failed request does; what it owes its caller
// besides (a co-process's empty reply) is the mode's to say, through
// Owe_on_early_end.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <string_view>

// The bound on one request, however slowly a server answers: the MySQL
// client's connect and read time-outs count per read, this counts the whole.
inline constexpr std::chrono::milliseconds kRequestDeadline = std::chrono::seconds(30);

// For the length of one request: the diagnostics log set up for it (its
// `number` in a co-process, 0 in a one-shot run), the process's handlers, and
// the deadline armed; disarmed again at the end. The tests shorten `deadline`.
class Request_guard {
 public:
  Request_guard(std::string_view route, std::uint64_t number,
                std::chrono::milliseconds deadline = kRequestDeadline);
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

// What the process owes its caller should the request end early (deadline,
// memory): `bytes`, written to `fd` in one write before the process exits.
// Owed from the start of a request until its reply is out; `bytes` must
// outlive that.
void Owe_on_early_end(int fd, std::string_view bytes);
void Owe_nothing_on_early_end();
