#include "platform/diagnostics.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace diagnostics {
namespace {

constexpr std::size_t kLineBytes = 2048;
constexpr std::size_t kRouteBytes = 64;
constexpr std::size_t kRememberedCauses = 64;
constexpr int kNotOpened = -2;
constexpr int kUnavailable = -1;

constexpr std::size_t kPathBytes = 4096;

// Set once by Start, replaced in place by Reopen_log; read by Report,
// possibly inside a signal handler.
std::atomic<int> log_fd = kNotOpened;
// The file WIKI_QUERY_LOG named when the log was opened, for Reopen_log;
// empty when it named none, or "stderr".
std::array<char, kPathBytes> log_path{};
volatile std::sig_atomic_t reopen_asked = 0;
std::array<char, kRouteBytes> route_name{};
std::size_t route_length = 0;
std::uint64_t request = 0;
unsigned worker_number = 0;
std::array<std::uint64_t, kRememberedCauses> reported{};
std::size_t reported_count = 0;

// A line assembled on the stack; what does not fit is dropped, the newline
// always stays.
class Line {
 public:
  void text(std::string_view bytes) {
    for (const char c : bytes) byte(c);
  }
  // Control bytes would break the one-line form; messages may hold newlines.
  void clean(std::string_view bytes) {
    for (const char c : bytes) {
      const auto value = static_cast<unsigned char>(c);
      byte(value < 0x20 || value == 0x7f ? ' ' : c);
    }
  }
  void number(long long value, int min_digits = 1) {
    std::array<char, 24> digits{};
    std::size_t count = 0;
    const bool negative = value < 0;
    unsigned long long rest = negative ? 0ULL - static_cast<unsigned long long>(value)
                                       : static_cast<unsigned long long>(value);
    do {
      digits[count++] = static_cast<char>('0' + rest % 10);
      rest /= 10;
    } while (rest != 0 || count < static_cast<std::size_t>(min_digits));
    if (negative) byte('-');
    while (count > 0) byte(digits[--count]);
  }
  std::string_view finished() {
    bytes_[length_++] = '\n';
    return {bytes_.data(), length_};
  }

 private:
  void byte(char c) {
    if (length_ < bytes_.size() - 1) bytes_[length_++] = c;
  }
  std::array<char, kLineBytes> bytes_{};
  std::size_t length_ = 0;
};

// Days since 1970-01-01 as a proleptic Gregorian date (H. Hinnant's method):
// plain arithmetic, where gmtime_r is not async-signal-safe.
void Append_utc_time(Line& line) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const long long seconds = now.tv_sec;
  long long days = seconds / 86400;
  long long of_day = seconds % 86400;
  if (of_day < 0) {
    of_day += 86400;
    --days;
  }
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long of_era = days - era * 146097;
  const long long year_of_era = (of_era - of_era / 1460 + of_era / 36524 - of_era / 146096) / 365;
  const long long day_of_year = of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const long long month_index = (5 * day_of_year + 2) / 153;
  const long long day = day_of_year - (153 * month_index + 2) / 5 + 1;
  const long long month = month_index < 10 ? month_index + 3 : month_index - 9;
  const long long year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);

  line.number(year, 4);
  line.text("-");
  line.number(month, 2);
  line.text("-");
  line.number(day, 2);
  line.text("T");
  line.number(of_day / 3600, 2);
  line.text(":");
  line.number(of_day / 60 % 60, 2);
  line.text(":");
  line.number(of_day % 60, 2);
  line.text("Z");
}

// One write, so that lines of runs sharing the file never interleave.
void Write_line(int fd, Line& line) {
  const std::string_view bytes = line.finished();
  const ssize_t ignored = ::write(fd, bytes.data(), bytes.size());
  (void)ignored;
}

void Field(Line& line, std::string_view name, std::string_view value) {
  line.text(" ");
  line.text(name);
  line.text("=");
  line.clean(value.empty() ? "-" : value);
}

// FNV-1a over the fields that make a cause, each ended by a NUL.
std::uint64_t Cause_hash(const Failure& failure) {
  std::uint64_t hash = 14695981039346656037ULL;
  const auto mix = [&hash](std::string_view bytes) {
    for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    hash = hash * 1099511628211ULL;
  };
  mix(failure.backend);
  mix(failure.source);
  mix(failure.step);
  mix(failure.message);
  return hash ^ static_cast<std::uint64_t>(failure.code);
}

// True the first time a cause is seen.
bool First_report(const Failure& failure) {
  const std::uint64_t hash = Cause_hash(failure);
  for (std::size_t index = 0; index < reported_count; ++index) {
    if (reported[index] == hash) return false;
  }
  if (reported_count < reported.size()) reported[reported_count++] = hash;
  return true;
}

// The log's flags: O_NONBLOCK keeps a FIFO without a reader from holding the
// request (that open fails, ENXIO, and a full pipe drops the line).
int Open_log_file(const char* path) {
  return ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0640);
}

// One line on standard error about the log itself, from a process that
// speaks for the others: a one-shot run, a co-process, the service's
// supervisor; its workers, which open the same file, stay quiet.
void Say_on_stderr(std::string_view what, int error, std::string_view consequence) noexcept {
  if (worker_number != 0) return;
  Line line;
  line.text("wiki_query: WIKI_QUERY_LOG=");
  line.clean(log_path.data());
  line.text(what);
  const char* description = ::strerrordesc_np(error);
  line.text(description != nullptr ? description : "unknown error");
  line.text(consequence);
  Write_line(STDERR_FILENO, line);
}

// Opened once, by Start, before any signal handler is armed: Report (which a
// handler may call) only writes. A log that cannot be opened is said once on
// standard error; the request goes on, unlogged.
int Open_log(const char* target) {
  if (target == nullptr) return kUnavailable;
  if (std::string_view(target) == "stderr") return STDERR_FILENO;
  const std::size_t length = std::strlen(target);
  if (length < log_path.size()) std::memcpy(log_path.data(), target, length + 1);
  const int fd = length < log_path.size() ? Open_log_file(target) : -1;
  if (fd >= 0) return fd;
  Say_on_stderr(" cannot be opened: ", length < log_path.size() ? errno : ENAMETOOLONG,
                "; nothing is logged");
  return kUnavailable;
}

// The time, the program and the process, as every line starts.
void Append_origin(Line& line) {
  Append_utc_time(line);
  line.text(" wiki_query pid=");
  line.number(::getpid());
  if (worker_number != 0) {
    line.text(" worker=");
    line.number(worker_number);
  }
  if (request != 0) {
    line.text(" request=");
    line.number(static_cast<long long>(request));
  }
}

void Open_log_once() {
  if (log_fd != kNotOpened) return;
  const char* target = std::getenv("WIKI_QUERY_LOG");
  log_fd = Open_log(target != nullptr && target[0] != '\0' ? target : nullptr);
}

}  // namespace

void Start(std::string_view route, std::uint64_t request_number) {
  Open_log_once();
  request = request_number;
  reported_count = 0;
  route_length = 0;
  for (const char c : route) {
    if (route_length == route_name.size()) break;
    route_name[route_length++] = c;
  }
}

void Report(const Failure& failure) noexcept {
  const int fd = log_fd;
  if (fd < 0 || !First_report(failure)) return;

  Line line;
  Append_origin(line);
  Field(line, "route", {route_name.data(), route_length});
  Field(line, "backend", failure.backend);
  Field(line, "source", failure.source);
  Field(line, "step", failure.step);
  line.text(" code=");
  line.number(failure.code);
  Field(line, "message", failure.message);
  Write_line(fd, line);
}

void Start_service(unsigned worker) {
  worker_number = worker;
  Open_log_once();
}

void Note(std::string_view event, std::string_view message) noexcept {
  Line line;
  Append_origin(line);
  Field(line, "event", event);
  Field(line, "message", message);
  const int fd = log_fd;
  Write_line(fd >= 0 ? fd : STDERR_FILENO, line);
}

bool Reopen_log() noexcept {
  if (log_path[0] == '\0') return true;
  const int fresh = Open_log_file(log_path.data());
  if (fresh < 0) {
    Say_on_stderr(" cannot be opened again: ", errno, "; lines go on to the file opened before");
    return false;
  }
  const int old = log_fd;
  if (old < 0) {
    log_fd = fresh;
    return true;
  }
  // In place: a line written meanwhile, by a handler too, goes to one file
  // or the other, never to a closed descriptor.
  ::dup3(fresh, old, O_CLOEXEC);
  ::close(fresh);
  return true;
}

bool Logs_to_file() noexcept { return log_path[0] != '\0' && log_fd >= 0; }

std::string Log_open_error(const std::string& path) {
  // Not created here: a check run by another user would leave a file the
  // service could not write.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd >= 0) {
    ::close(fd);
    return "";
  }
  if (errno != ENOENT) return ::strerrordesc_np(errno);
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return ::strerrordesc_np(errno);
  return "";
}

namespace {

void On_reopen_signal(int) { reopen_asked = 1; }

}  // namespace

void Catch_reopen_signal() {
  struct sigaction action {};
  action.sa_handler = On_reopen_signal;
  sigemptyset(&action.sa_mask);
  // A read or write in flight goes on rather than failing with EINTR.
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGUSR1, &action, nullptr);
  // A service's worker starts with it held, so that one sent meanwhile
  // comes now.
  sigset_t reopen;
  sigemptyset(&reopen);
  sigaddset(&reopen, SIGUSR1);
  ::sigprocmask(SIG_UNBLOCK, &reopen, nullptr);
}

bool Take_reopen_request() noexcept {
  if (reopen_asked == 0) return false;
  reopen_asked = 0;
  return true;
}

}  // namespace diagnostics
