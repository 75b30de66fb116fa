#include "entry/options.h"

#include <mysql.h>
#include <openssl/base.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>

#include "route/routes.h"
#include "wiki_query_version.h"

namespace {

constexpr std::string_view kHelpHead =
    "usage: wiki_query ROUTE [ARGUMENT...]\n"
    "       wiki_query --batch\n"
    "       wiki_query --check DB_SET_JSON   (the indexes the wiki lacks)\n"
    "       wiki_query -h | --help | --version\n"
    "\n"
    "Answers one request of the wiki's web server: writes the reply on standard\n"
    "output, without a trailing newline, and exits with status 0 (2 when the\n"
    "route name or the route's arguments are missing). A name that matches no\n"
    "route writes nothing. With --batch, answers framed requests from standard\n"
    "input until it ends (see wiki_query(1)).\n"
    "\n"
    "Routes:\n";

constexpr std::string_view kHelpTail =
    "\n"
    "DB_SET_JSON names the database:\n"
    "  {\"type\":\"sqlite\",\"name\":\"wiki\"}  the file ./wiki.db\n"
    "  {\"type\":\"mysql\",\"name\":\"wiki\",\"mysql_user\":\"u\",\"mysql_pw\":\"p\",\n"
    "   \"mysql_host\":\"127.0.0.1\",\"mysql_port\":\"3306\"}  a MySQL/MariaDB server\n"
    "Interface strings come from ./lang/CODE.json in the working directory.\n"
    "See wiki_query(1).\n";

// A route and its arguments, as typed.
std::string Invocation(const Route& route) {
  std::string invocation(route.name);
  if (!route.arguments.empty()) invocation.append(" ").append(route.arguments);
  return invocation;
}

// One line per route, the summaries lined up in a column.
std::string Help_text() {
  std::size_t width = 0;
  for (const Route& route : Routes()) width = std::max(width, Invocation(route).size());
  std::string help(kHelpHead);
  for (const Route& route : Routes()) {
    const std::string invocation = Invocation(route);
    help.append("  ").append(invocation).append(width - invocation.size() + 2, ' ');
    help.append(route.summary).append("\n");
  }
  help.append(kHelpTail);
  return help;
}

std::string Version_text() {
  std::string text = "wiki_query " WIKI_QUERY_VERSION "\n";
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
  return "";
}

std::string Usage_line(const Route& route) {
  return "usage: wiki_query " + Invocation(route) + "\n";
}
