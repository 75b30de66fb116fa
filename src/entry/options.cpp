/*
 * Builds the texts of --help and --version and a route's usage line. Help_text turns three tables
 * (the modes here, the routes and the service's options) into entries, which Append_section lays
 * out in two columns, with fixed paragraphs between and after them. Invocation serves both the
 * help and Usage_line, so a route reads the same in each.
 */
#include "entry/options.h"

#include <mysql.h>
#include <openssl/base.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "route/routes.h"
#include "serve/serve_options.h"
#include "wiki_query_version.h"

namespace {

// The modes, one line each, in the order --help lists them.
struct Mode {
  std::string_view invocation;  // after "wiki_query "
  std::string_view summary;
};
constexpr Mode kModes[] = {
    {"ROUTE [ARGUMENT...]", "one request: the reply on standard output"},
    {"--batch", "answers framed requests from standard input"},
    {"--serve [SOCKET] [OPTION...]", "a pool of workers on a Unix socket"},
    {"--serve [SOCKET] [OPTION...] --check-config", "prints its settings, or the first bad one"},
    {"--check DB_SET_JSON", "names the indexes the wiki lacks, with the statements that add them"},
    {"--status SOCKET [--format text|json|prometheus] [--output FILE]",
     "a running service's status; status 1 when it does not answer"},
    {"-h | --help", "this text"},
    {"--version", "the version and the libraries built in"},
};

constexpr std::string_view kAnswering =
    "A request's reply goes to standard output, without a trailing newline; the\n"
    "status is 0, or 2 when the route's arguments are missing. A name that matches\n"
    "no route writes nothing.\n";

constexpr std::string_view kTail =
    "\n"
    "DB_SET_JSON names the database:\n"
    "  {\"type\":\"sqlite\",\"name\":\"wiki\"}  the file ./wiki.db\n"
    "  {\"type\":\"mysql\",\"name\":\"wiki\",\"mysql_user\":\"u\",\"mysql_pw\":\"p\",\n"
    "   \"mysql_host\":\"127.0.0.1\",\"mysql_port\":\"3306\"}  a MySQL/MariaDB server\n"
    "Interface strings come from ./lang/CODE.json in the working directory.\n"
    "\n"
    "Failures are silent by design: an empty reply, status 0. WIKI_QUERY_LOG=FILE\n"
    "(or stderr) logs why. TLS to MySQL: WIKI_QUERY_MYSQL_SSL_MODE,\n"
    "WIKI_QUERY_MYSQL_SSL_CA, WIKI_QUERY_MYSQL_SERVER_PUBLIC_KEY. See wiki_query(1).\n";

struct Entry {
  // Owned, as it is joined from a name and its arguments; the summary is only a view, so its table
  // must outlive the entry.
  std::string entry;
  std::string_view summary;
};

// The summaries of a section in one column, after its longest entry of at
// most `widest` bytes; a longer entry has its summary on the next line.
void Append_section(std::string& help, std::string_view heading, const std::vector<Entry>& entries,
                    std::size_t widest) {
  std::size_t width = 0;
  for (const Entry& entry : entries) {
    // Longer entries do not count, so one of them cannot push the whole column to the right.
    if (entry.entry.size() <= widest) width = std::max(width, entry.entry.size());
  }
  // The leading newline leaves a blank line before the section, provided the text so far ends in a
  // newline.
  help.append("\n").append(heading).append(":\n");
  for (const Entry& entry : entries) {
    help.append("  ").append(entry.entry);
    // Both branches start the summary at column width + 4: two for the indent, two for the gap.
    // Among the modes width is 28, so the 19 bytes of "--check DB_SET_JSON" are followed by 11
    // spaces, while the 43 bytes ending in "--check-config" get a new line and 32 spaces.
    if (entry.entry.size() > width) {
      help.append("\n").append(width + 4, ' ');
    } else {
      help.append(width - entry.entry.size() + 2, ' ');
    }
    help.append(entry.summary).append("\n");
  }
}

// A route and its arguments, as typed.
std::string Invocation(const Route& route) {
  std::string invocation(route.name);
  if (!route.arguments.empty()) invocation.append(" ").append(route.arguments);
  return invocation;
}

std::string Help_text() {
  std::vector<Entry> modes;
  for (const Mode& mode : kModes) modes.push_back({std::string(mode.invocation), mode.summary});
  std::vector<Entry> routes;
  for (const Route& route : Routes()) routes.push_back({Invocation(route), route.summary});
  std::vector<Entry> options;
  for (const Serve_option& option : Serve_option_table()) {
    std::string entry(option.name);
    if (!option.value.empty()) entry.append(" ").append(option.value);
    options.push_back({std::move(entry), option.summary});
  }
  std::string help = "usage: wiki_query MODE\n";
  // 28 is the length of "--serve [SOCKET] [OPTION...]", the longest mode that shares a line with
  // its summary.
  Append_section(help, "Modes", modes, 28);
  help.append("\n").append(kAnswering);
  Append_section(help, "Routes", routes, 48);
  Append_section(help, "Options of --serve, in any order", options, 24);
  help.append(kTail);
  return help;
}

std::string Version_text() {
  std::string text = "wiki_query " WIKI_QUERY_VERSION "\n";
  // Asked of the SQLite library that is running, while the MariaDB line gives the version of the
  // headers compiled against.
  text += std::string("SQLite ") + sqlite3_libversion() + "\n";
  text += "MariaDB Connector/C " MARIADB_PACKAGE_VERSION "\n";
  // The TLS library is linked in statically: the headers' version is its own.
  text += AWSLC_VERSION_NAME " " AWSLC_VERSION_NUMBER_STRING "\n";
  return text;
}

}  // namespace

std::string Answer_option(std::string_view name) {
  if (name == "--help" || name == "-h") return Help_text();
  if (name == "--version") return Version_text();
  // Run_request takes an empty text to mean an unknown name and logs it, so a known option must
  // return some text.
  return "";
}

std::string Usage_line(const Route& route) {
  return "usage: wiki_query " + Invocation(route) + "\n";
}
