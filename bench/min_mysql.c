/* The floor for a raw-page request on MariaDB: log in with the vendored
   client over TCP, with TLS when the server offers it (as wiki_query does),
   run the same select and print the text.
     min_mysql HOST PORT USER PASSWORD DATABASE TITLE */
#include <mysql.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc < 7 || mysql_library_init(0, NULL, NULL)) return 1;
  MYSQL* mysql = mysql_init(NULL);
  const unsigned protocol = MYSQL_PROTOCOL_TCP;
  const my_bool use_tls = 1;
  mysql_options(mysql, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_options(mysql, MYSQL_OPT_SSL_ENFORCE, &use_tls);
  if (!mysql_real_connect(mysql, argv[1], argv[3], argv[4], argv[5], atoi(argv[2]), NULL, 0))
    return 1;
  char query[512];
  char title[256];
  const unsigned long length = mysql_real_escape_string(mysql, title, argv[6], 100);
  snprintf(query, sizeof query, "select data from data where title = '%.*s'", (int)length, title);
  if (mysql_query(mysql, query)) return 1;
  MYSQL_RES* result = mysql_store_result(mysql);
  MYSQL_ROW row = result ? mysql_fetch_row(result) : NULL;
  if (row && row[0]) puts(row[0]);
  mysql_free_result(result);
  mysql_close(mysql);
  return 0;
}
