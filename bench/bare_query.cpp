// The bare cost of the raw page's query on an open SQLite connection:
// prepare, bind, step, finalize, in a loop, as the floor that one request
// through wiki_query --batch is compared with (bench/batch.sh).
//
//   bare_query WIKI_DB_FILE [COUNT]     prints the mean microseconds per query
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: bare_query WIKI_DB_FILE [COUNT]\n", stderr);
    return 2;
  }
  const long count = argc > 2 ? std::atol(argv[2]) : 200000;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return 1;
  const char* query = "select data from data where title = ?";
  const char* title = "Main page";
  std::size_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, query, -1, &statement, nullptr);
    sqlite3_bind_text(statement, 1, title, static_cast<int>(std::strlen(title)), SQLITE_STATIC);
    if (sqlite3_step(statement) == SQLITE_ROW) {
      bytes += static_cast<std::size_t>(sqlite3_column_bytes(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sqlite3_close(db);
  std::printf("%.3f us per query (%zu bytes read)\n", seconds * 1e6 / static_cast<double>(count),
              bytes);
  return 0;
}
