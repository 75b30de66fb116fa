// Reads never write: on a WAL-mode wiki whose writer left frames that were
// never checkpointed, every route sees the WAL's rows and leaves the database
// file and its WAL byte for byte as they were.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/scratch_dir.h"

namespace {

std::optional<std::string> File_content(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void Exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error != nullptr ? error : "unknown error";
    sqlite3_free(error);
    throw std::runtime_error("sqlite: " + message);
  }
}

// The wiki server's side: the tables and an old page written and checkpointed,
// then, in WAL mode, rows that stay in the WAL as a writer that was killed
// leaves them (it never checkpoints, not even when it closes).
void Write_wiki(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open");
  Exec(db, *File_content(WIKI_SOURCE_DIR "/db/schema.sql"));
  Exec(db, "insert into data values ('Old', 'checkpointed')");
  Exec(db, "pragma journal_mode = wal; pragma wal_autocheckpoint = 0");
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  Exec(db,
       "delete from data;"
       "insert into data values ('Main', 'from the WAL');"
       "insert into topic values ('1', '1', 'post from the WAL', 'd', 'Alice', '', '');"
       "insert into user_set values ('Alice', 'acl', 'admin');"
       "insert into rc values ('7', 'Main', '2026-01-01', '');"
       "insert into history values ('7', 'Main', 'x', '2026-01-01', 'Alice', 'WAL edit', '+1', "
       "'', '')");
  sqlite3_close(db);
}

TEST(Wal_read, EveryRouteSeesTheWalAndLeavesTheFilesAsTheyWere) {
  Scratch_dir work;
  work.write_file("lang/ko-KR.json", R"({"tool":"tool","render":"render"})");
  const std::string db = work.path() + "/wiki.db";
  Write_wiki(db);
  const std::optional<std::string> file = File_content(db);
  const std::optional<std::string> wal = File_content(db + "-wal");
  ASSERT_TRUE(file && wal);
  ASSERT_FALSE(wal->empty()) << "the writer left no frames in the WAL";

  const std::string db_set = R"({"type":"sqlite","name":"wiki"})";
  struct Case {
    std::vector<std::string> args;
    std::string expected;  // a piece of the reply that only the WAL holds
  } cases[] = {
      {{"api_w_raw", db_set, R"({"name":"Main"})"}, R"({"data":"from the WAL","title":"Main"})"},
      {{"api_w_random", db_set}, R"({"data":"Main"})"},
      {{"api_search", db_set, R"({"search_type":"title","name":"%","num":"1"})"}, R"(["Main"])"},
      {{"api_topic", db_set, R"({"topic_num":"1"})"}, "post from the WAL"},
      {{"api_topic", db_set, R"({"tool":"length","topic_num":"1"})"}, R"({"length":"1"})"},
      {{"api_func_ip", db_set, R"({"data":"10.0.0.7","ip":"Alice"})"}, "10.0.0.7"},
      {{"api_recent_change", db_set, R"({"set_type":"","limit":"10","ip":"Alice"})"}, "WAL edit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    const Program_run run = Run_wiki_query(c.args, work.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find(c.expected), std::string::npos) << run.out;
    EXPECT_TRUE(File_content(db) == file) << "the database file changed";
    EXPECT_TRUE(File_content(db + "-wal") == wal) << "the WAL changed or is gone";
    EXPECT_TRUE(std::filesystem::exists(db + "-shm"));
  }
}

}  // namespace
