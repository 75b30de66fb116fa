#include "entry/options.h"

#include <mysql.h>
#include <openssl/base.h>
#include <sqlite3.h>

#include <string>

#include "platform/output.h"
#include "wiki_query_version.h"

namespace {

constexpr std::string_view kHelp =
    "usage: wiki_query ROUTE [ARGUMENT...]\n"
    "       wiki_query --help | --version\n"
    "\n"
    "Answers one request of the wiki's web server: writes the reply on standard\n"
    "output, without a trailing newline, and exits with status 0 (2 when the\n"
    "route name or the route's arguments are missing). A name that matches no\n"
    "route writes nothing.\n"
    "\n"
    "Routes:\n"
    "  api_w_raw DB_SET_JSON REQUEST_JSON          a page's text or a revision's, or if it exists\n"
    "  api_w_random DB_SET_JSON                    the title of a random page\n"
    "  api_search DB_SET_JSON REQUEST_JSON         a title or full-text search, 50 titles a page\n"
    "  api_topic DB_SET_JSON REQUEST_JSON          the posts of a discussion topic, or its length\n"
    "  api_recent_change DB_SET_JSON REQUEST_JSON  the latest changes of one kind\n"
    "  api_func_ip DB_SET_JSON REQUEST_JSON        the HTML of one contributor\n"
    "  api_func_sha224 TEXT                        the SHA-224 hex digest of TEXT\n"
    "  main_func_easter_egg                        an HTML fragment embedding a video\n"
    "\n"
    "DB_SET_JSON names the database:\n"
    "  {\"type\":\"sqlite\",\"name\":\"wiki\"}  the file ./wiki.db\n"
    "  {\"type\":\"mysql\",\"name\":\"wiki\",\"mysql_user\":\"u\",\"mysql_pw\":\"p\",\n"
    "   \"mysql_host\":\"127.0.0.1\",\"mysql_port\":\"3306\"}  a MySQL/MariaDB server\n"
    "Interface strings come from ./lang/CODE.json in the working directory.\n"
    "See wiki_query(1).\n";

std::string Version_text() {
  std::string text = "wiki_query " WIKI_QUERY_VERSION "\n";
  text += std::string("SQLite ") + sqlite3_libversion() + "\n";
  text += "MariaDB Connector/C " MARIADB_PACKAGE_VERSION "\n";
  // The TLS library is linked in statically: the headers' version is its own.
  text += AWSLC_VERSION_NAME " " AWSLC_VERSION_NUMBER_STRING "\n";
  return text;
}

}  // namespace

void Answer_option(std::string_view name) {
  if (name == "--help") {
    Write_stdout(kHelp);
  } else if (name == "--version") {
    Write_stdout(Version_text());
  }
}
