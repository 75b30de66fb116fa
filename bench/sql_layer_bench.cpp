// Micro-benchmarks of the lookups' path through the SQL layer on SQLite: what
// one contributor lookup pays per query once the answer is remembered, and
// what DB_setup pays per call. A big discussion makes thousands of both.
//   cmake -S . -B build-bench -DWIKI_BENCHMARKS=ON && cmake --build build-bench -j2
//   build-bench/micro_bench
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "json/text_map.h"
#include "route/request.h"
#include "route/tool/db_connect.h"
#include "sql/sql.h"
#include "support/scratch_dir.h"

namespace {

// A wiki file with fifty users' levels, made with SQLite directly (the layer
// only reads), removed at the end.
class Level_wiki {
 public:
  Level_wiki() {
    const std::string file = dir_.path() + "/wiki.db";
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
      throw std::runtime_error("cannot create the wiki file");
    }
    sqlite3_exec(db,
                 "create table user_set (id longtext, name longtext, data longtext);"
                 "with recursive n(i) as (select 0 union all select i + 1 from n where i < 49) "
                 "insert into user_set select 'User ' || i, 'level', i from n;",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
    db_set_.set("type", "sqlite");
    db_set_.set("name", dir_.path() + "/wiki");
  }

  const Text_map& db_set() const { return db_set_; }

 private:
  Scratch_dir dir_;
  Text_map db_set_;
};

// One lookup's query as ip_parser.cpp makes it, answered from the memo after
// the first round of users.
void BM_RememberedLookup(benchmark::State& state) {
  const Level_wiki wiki;
  const std::string users[] = {"User 1", "User 2", "User 3", "User 4"};
  std::size_t next = 0;
  Request request;
  for (auto _ : state) {
    std::optional<Db_handle> db = DB_setup(request, wiki.db_set()).db;
    std::optional<sql::Statement> statement =
        db->prepare("select data from user_set where id = ? and name = 'level'");
    statement->bind_text(1, users[next++ % 4]);
    benchmark::DoNotOptimize(statement->query_row(1));
  }
}
BENCHMARK(BM_RememberedLookup);

void BM_DbConnect(benchmark::State& state) {
  const Level_wiki wiki;
  Request request;
  for (auto _ : state) benchmark::DoNotOptimize(DB_setup(request, wiki.db_set()));
}
BENCHMARK(BM_DbConnect);

}  // namespace
