/*
 * Runs the checks of options, log and TLS in turn over one Checked, which gathers names with their
 * values until a check fills `bad`; the later checks are then skipped. The options come from the
 * arguments, the other two from the environment. Printing waits until the checks are done, so the
 * result is either the whole table or one message, not a partial list.
 */
#include "serve/check_config.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "entry/exit_status.h"
#include "platform/diagnostics.h"
#include "platform/listening_socket.h"
#include "serve/serve_options.h"
#include "sql/mysql_tls_options.h"

namespace {

struct Setting {
  std::string name;
  std::string value;
};

// The settings so far, or the first bad one.
struct Checked {
  std::vector<Setting> settings;
  // Empty means good so far, so a check that fails must leave some text here.
  std::string bad;
};

// Unset and set to nothing both come back as the empty text, so callers cannot tell them apart; a
// null pointer must not reach std::string's constructor.
std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::string Socket_text(const std::string& path) {
  if (!path.empty()) return path;
  return "passed by the service manager (socket activation)";
}

void Check_options(const Serve_options& options, Checked& checked) {
  // A path is checked as binding it would need; none means socket activation.
  if (!options.socket_path.empty()) {
    const std::string problem = Socket_path_problem(options.socket_path);
    if (!problem.empty()) {
      checked.bad = "socket: " + problem;
      return;
    }
  }
  const std::string workers = std::to_string(Workers_to_start(options));
  // This assigns the whole list where the later checks append to it, so it has to run before them
  // or their entries would be lost.
  checked.settings = {
      {"socket", Socket_text(options.socket_path)},
      {"workers", options.workers ? workers : workers + " (the usable CPUs)"},
      {"max-requests", std::to_string(options.max_requests)},
      {"read-timeout", Seconds_text(options.read_timeout)},
      {"keep-alive", Seconds_text(options.keep_alive)},
      {"slow-log", options.slow_log ? Seconds_text(*options.slow_log) : "off"},
  };
}

// The file as the service would open it (diagnostics::Log_open_error).
void Check_log(Checked& checked) {
  const std::string log = Environment("WIKI_QUERY_LOG");
  if (log.empty()) {
    checked.settings.push_back({"WIKI_QUERY_LOG", "unset: failures are not logged"});
    return;
  }
  // "stderr" is a keyword here and is compared before the open, which would otherwise take it for
  // a file's name.
  if (log == "stderr") {
    checked.settings.push_back({"WIKI_QUERY_LOG", "stderr: standard error (the journal)"});
    return;
  }
  if (const std::string error = diagnostics::Log_open_error(log); !error.empty()) {
    checked.bad = "WIKI_QUERY_LOG: cannot open " + log + ": " + error;
    return;
  }
  checked.settings.push_back({"WIKI_QUERY_LOG", log});
}

std::string_view Mode_name(sql::Tls_mode mode) {
  switch (mode) {
    case sql::Tls_mode::preferred:
      return "PREFERRED";
    case sql::Tls_mode::required:
      return "REQUIRED";
    case sql::Tls_mode::verify_ca:
      return "VERIFY_CA";
    case sql::Tls_mode::verify_identity:
      return "VERIFY_IDENTITY";
  }
  // Without a default label, a compiler's switch warning can point out a mode that is added to the
  // enum but not here.
  return "";
}

// Read by the rules a MySQL connection reads them by, files included.
void Check_tls(Checked& checked) {
  const sql::Tls_options_read read =
      sql::Read_tls_options([](const char* name) -> const char* { return std::getenv(name); });
  if (!read.options) {
    checked.bad = read.message;
    return;
  }
  const sql::Tls_options& tls = *read.options;
  // The mode shown is the one in effect, even when the variable is unset or empty; "(unset)" then
  // tells the operator that it was not chosen.
  const bool mode_set = !Environment("WIKI_QUERY_MYSQL_SSL_MODE").empty();
  checked.settings.push_back({"WIKI_QUERY_MYSQL_SSL_MODE",
                              std::string(Mode_name(tls.mode)) + (mode_set ? "" : " (unset)")});
  checked.settings.push_back(
      {"WIKI_QUERY_MYSQL_SSL_CA", tls.ca_file.empty() ? "unset" : tls.ca_file});
  checked.settings.push_back({"WIKI_QUERY_MYSQL_SERVER_PUBLIC_KEY",
                              tls.server_public_key_file.empty() ? "unset: asked of the server"
                                                                 : tls.server_public_key_file});
}

}  // namespace

bool Asks_check_config(std::span<const std::string_view> items) {
  return std::find(items.begin(), items.end(), "--check-config") != items.end();
}

int Run_check_config(std::span<const std::string_view> items) {
  const Serve_options_read read = Read_serve_options(items);
  Checked checked;
  if (!read.options) {
    // Bad options take the same way out as a failed check: the log and TLS checks below are
    // skipped and this text is printed.
    checked.bad = read.error;
  } else {
    Check_options(*read.options, checked);
  }
  if (checked.bad.empty()) Check_log(checked);
  if (checked.bad.empty()) Check_tls(checked);
  if (!checked.bad.empty()) {
    std::fprintf(stderr, "wiki_query --serve --check-config: %s\n", checked.bad.c_str());
    return kUsageStatus;
  }
  // Values line up two spaces after the longest name. With "WIKI_QUERY_MYSQL_SERVER_PUBLIC_KEY"
  // (34 characters) as the longest, "socket" (6) is followed by 34 - 6 + 2 = 30 spaces. The width
  // must be the maximum over all names, or the unsigned subtraction could wrap.
  std::size_t width = 0;
  for (const Setting& setting : checked.settings) width = std::max(width, setting.name.size());
  std::string text;
  for (const Setting& setting : checked.settings) {
    text += setting.name + std::string(width - setting.name.size() + 2, ' ') + setting.value + "\n";
  }
  std::fputs(text.c_str(), stdout);
  return 0;
}
