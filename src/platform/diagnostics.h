// Opt-in diagnostics for operators. A failed request tells its caller nothing
// but an empty reply; with WIKI_QUERY_LOG set to a file path, or to "stderr",
// each cause of a failure appends one line there:
//
//   2026-05-01T10:00:00Z wiki_query pid=4711 route=api_topic backend=mysql
//   source=127.0.0.1:3306/wiki step=connect code=1045 message=Access denied ...
//
// (one line in the file); a co-process (--batch) adds "request=N" after the
// pid, its requests counted from 1, and a worker of the service (--serve)
// "worker=W request=N". Unset or empty, nothing is written anywhere. The
// settings' password is never handed to Report, so it never reaches the log.
// A log that cannot be opened is said once on standard error, never on
// standard output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace diagnostics {

// Reads WIKI_QUERY_LOG, opens the log (once per process: later calls keep it)
// and keeps the route's name and the request's number (0 in a one-shot run)
// for the lines to come; every cause may be reported again. Until it is
// called, Report writes nothing. Call it before arming any handler that
// reports.
void Start(std::string_view route, std::uint64_t request_number);

struct Failure {
  std::string_view backend;  // "sqlite", "mysql", "language", "process"
  std::string_view source;   // the file, or host:port/database
  std::string_view step;     // what failed: "open", "connect", "prepare", ...
  long long code = 0;        // the library's error code (errno for files)
  std::string_view message;  // the library's own words
};

// Appends the failure's line, once per distinct cause: a lookup that runs for
// every contributor of a reply fails the same way each time. Uses no heap and
// only async-signal-safe calls, so a signal handler or the out-of-memory
// handler may call it.
void Report(const Failure& failure) noexcept;

// For the service (--serve): opens the log, as Start does, and names the
// worker (0 for the supervisor) in every line to come. A worker does not
// repeat on standard error that the log cannot be opened: its supervisor
// has said so.
void Start_service(unsigned worker);

// One line of the service's own life ("event=start message=..."): to the
// log, or to standard error (the journal) when there is none.
void Note(std::string_view event, std::string_view message) noexcept;

// After the log file was renamed (log rotation): opens the path that the log
// was opened from again and puts the new file in place of the old one, so
// that every later line goes there. When it cannot be opened, the old file
// stays, and standard error says so; false then. Nothing to do, and true,
// for a log on standard error or none. Async-signal-safe.
bool Reopen_log() noexcept;

// Whether the log is a file that Reopen_log would open again.
bool Logs_to_file() noexcept;

// From now on SIGUSR1 asks for Reopen_log instead of ending the process; the
// handler only notes it (SA_RESTART: a read or write in flight goes on).
// Take_reopen_request tells a process's loop, between requests or events,
// once per signal (signals that come together count as one).
void Catch_reopen_signal();
bool Take_reopen_request() noexcept;

// Why `path` cannot be opened as the log ("Permission denied"); empty when it
// can. For a check of the settings: a file there is opened for appending and
// closed again; a missing one is not created, its folder is checked instead.
std::string Log_open_error(const std::string& path);

}  // namespace diagnostics
