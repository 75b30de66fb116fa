// Shared ground for the page routes' tests ("api_w_raw", "api_w_random",
// "api_search"): a fresh wiki per test on either back end, a scratch working
// directory, and the settings of databases that cannot be used.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/request_decoder.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/wiki_db.h"

// Settings naming a MySQL server on a port where nothing listens.
inline constexpr const char* kUnreachable_mysql_db_set =
    R"({"type":"mysql","name":"wiki","mysql_user":"u","mysql_pw":"p",)"
    R"("mysql_host":"127.0.0.1","mysql_port":"1"})";

// The whole content of a file, or none when it cannot be read.
inline std::optional<std::string> Read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Each test gets its own wiki, named after the test, on the back end of its
// parameter ("sqlite" or "mysql").
class Page_route_test : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { wiki_ = Make_test_wiki(GetParam(), Wiki_prefix() + Current_test_name()); }

  virtual std::string Wiki_prefix() const = 0;

  Program_run Run(const std::string& route, const std::vector<std::string>& items) const {
    std::vector<std::string> args{route, wiki_->db_set_json()};
    args.insert(args.end(), items.begin(), items.end());
    return Run_wiki_query(args, work_.path());
  }

  // The SQLite file behind the wiki; none under MySQL.
  std::optional<std::string> Sqlite_file() const {
    if (wiki_->backend() != "sqlite") return std::nullopt;
    return Decode_request_map(wiki_->db_set_json()).get("name") + ".db";
  }

  void Add_page(const std::string& title, const std::optional<std::string>& data) const {
    wiki_->insert("data", {{"title", title}, {"data", data}});
  }

  std::unique_ptr<Wiki_db> wiki_;
  Scratch_dir work_;
};

// Snapshots the SQLite file of a test wiki and checks, when the scope ends,
// that the runs in between left it byte for byte as it was.
class Unchanged_file_check {
 public:
  explicit Unchanged_file_check(std::optional<std::string> path) : path_(std::move(path)) {
    if (path_) before_ = Read_file(*path_);
  }
  Unchanged_file_check(const Unchanged_file_check&) = delete;
  Unchanged_file_check& operator=(const Unchanged_file_check&) = delete;
  ~Unchanged_file_check() {
    if (!path_) return;
    EXPECT_TRUE(before_.has_value()) << *path_;
    EXPECT_TRUE(Read_file(*path_) == before_) << *path_ << " changed";
  }

 private:
  std::optional<std::string> path_;
  std::optional<std::string> before_;
};

// Runs `route` against databases that cannot answer and expects nothing on
// standard output, and no change to what is stored.
inline void Expect_silent_failures(const std::string& route,
                                   const std::vector<std::string>& items) {
  const Scratch_dir work;

  // A missing SQLite file is created empty by the engine, then the query fails.
  std::vector<std::string> args{route, R"({"type":"sqlite","name":"absent"})"};
  args.insert(args.end(), items.begin(), items.end());
  Program_run run = Run_wiki_query(args, work.path());
  EXPECT_EQ(run.out, "") << route << " on a missing file";
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(Read_file(work.path() + "/absent.db"), std::optional<std::string>(""));

  // A database of something else, without the wiki's tables.
  const std::string bare = work.path() + "/bare";
  Wiki_db::Sqlite(bare, false)->exec("create table unrelated (title text, data text)");
  const std::optional<std::string> bare_before = Read_file(bare + ".db");
  args[1] = R"({"type":"sqlite","name":")" + bare + R"("})";
  run = Run_wiki_query(args, work.path());
  EXPECT_EQ(run.out, "") << route << " without tables";
  EXPECT_TRUE(Read_file(bare + ".db") == bare_before);

  // A server that does not answer: the run gives up quickly, writing nothing.
  args[1] = kUnreachable_mysql_db_set;
  const auto started = std::chrono::steady_clock::now();
  run = Run_wiki_query(args, work.path());
  EXPECT_EQ(run.out, "") << route << " on an unreachable server";
  EXPECT_EQ(run.status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}
