/* The floor for a raw-page request on SQLite: open the file, run the same
   select in a read transaction with Debian's SQLite, print the text. */
#include <sqlite3.h>
#include <stdio.h>

int main(int argc, char** argv) {
  sqlite3* db = NULL;
  sqlite3_stmt* statement = NULL;
  if (argc < 3 || sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, NULL) != SQLITE_OK) return 1;
  sqlite3_exec(db, "BEGIN", NULL, NULL, NULL);
  if (sqlite3_prepare_v2(db, "select data from data where title = ?", -1, &statement, NULL))
    return 1;
  sqlite3_bind_text(statement, 1, argv[2], -1, SQLITE_STATIC);
  if (sqlite3_step(statement) == SQLITE_ROW) puts((const char*)sqlite3_column_text(statement, 0));
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return 0;
}
