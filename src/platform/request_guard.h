// What every request runs under, whatever its route: a fixed deadline for the
// whole request, no death by SIGPIPE, and no abort when memory runs out. A
// request ended early writes nothing (beyond what it had written whole) and
// exits with status 0, as a failed request does; what it owes its caller
// besides (a co-process's empty reply) is the mode's to say, through
// Owe_on_early_end.
//
// A request given up (its deadline, or the process told to stop) while it
// waits on a database stops that wait first: the back end registers each wait
// (Database_wait), the give-up interrupts it, and the back end, back from it,
// cancels on the server what it had asked before the request ends.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

// The bound on one request, however slowly a server answers: the MySQL
// client's waits are bounded by what is left of it.
inline constexpr std::chrono::milliseconds kRequestDeadline = std::chrono::seconds(30);

// How long a request given up during a database wait has to stop that work
// (a MySQL statement is cancelled over a connection of its own) before the
// process ends regardless.
inline constexpr std::chrono::milliseconds kGiveUpGrace = std::chrono::seconds(5);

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

// The deadline (SIGALRM), and the signals that stop the process where it
// handles them (Give_up_on_stop_signals), wait while this lives: what is
// written meanwhile is written whole. A deadline that passed meanwhile ends
// the request as soon as it is gone.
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

// Why a request was given up before its end; each names its own log line.
enum class Give_up_cause : unsigned char {
  deadline,     // the request's deadline passed
  stop_signal,  // SIGTERM, SIGINT or SIGHUP: whoever started the process gave up on it
  caller_gone,  // a service saw its caller leave
  stopping,     // a service's worker told to stop at once
};

// Gives the request up. Safe in a signal handler, where it belongs: another
// thread that wants the request given up signals the process, whose handler
// calls this. A database wait in progress is interrupted and the request
// ends once its code is back (End_if_given_up), kGiveUpGrace later at the
// latest; with no wait in progress, nothing runs on a server for the request
// and it ends at once. A second call ends it at once. Outside a request it
// does nothing.
void Give_up_request(Give_up_cause cause) noexcept;

// Whether the current request was given up: nothing more is asked of a
// database for it.
bool Request_given_up() noexcept;

// Ends the request as an early end does (the log's line, what the mode owes,
// exit) when it was given up; the request's code calls it where it is back
// from its route and before its reply.
void End_if_given_up();

// What is left of the current request's deadline (zero once it passed); none
// outside a request.
std::optional<std::chrono::milliseconds> Request_time_left();

// SIGTERM, SIGINT and SIGHUP give the request up (its statements cancelled),
// then end the process by that signal, as its default action would; outside
// a request they end it at once. For a one-shot run and a co-process, whose
// caller stops them with these; a service's worker handles them itself.
void Give_up_on_stop_signals();

// One wait of the request on a database: a server's answer, or the engine's
// work on a file. While it lives, giving the request up calls `interrupt`
// with `context`, inside a signal handler, so `interrupt` must be
// async-signal-safe (shutting a socket down, sqlite3_interrupt). Waits do not
// nest.
class Database_wait {
 public:
  using Interrupt = void (*)(void* context) noexcept;
  Database_wait(Interrupt interrupt, void* context) noexcept;
  Database_wait(const Database_wait&) = delete;
  Database_wait& operator=(const Database_wait&) = delete;
  ~Database_wait();

  // Whether the request was given up during this wait.
  bool interrupted() const noexcept { return interrupted_ != 0; }

 private:
  friend void Give_up_request(Give_up_cause cause) noexcept;

  Interrupt interrupt_;
  void* context_;
  volatile sig_atomic_t interrupted_ = 0;
};
