// wiki_query --check on both back ends: a wiki without the indexes the routes
// need, one with all of them (made by the very statements the report gives),
// one without a table, and data sources that cannot be read. It only reads,
// creates no file, and names no password.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/request_decoder.h"
#include "route/tool/wiki_indexes.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/wiki_db.h"

namespace {

// The files in `directory`, by name.
std::vector<std::string> Files_in(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  // A directory iterator promises no order; sorted, two listings of the same folder compare equal.
  std::sort(names.begin(), names.end());
  return names;
}

// Runs its tests once for each back end, whose name is the parameter. SetUp makes the wiki, a test
// shapes its tables and indexes, and Check_wiki runs the program on it, checks for side effects
// and hands the run back for the test to judge its status and report.
class Check : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override { wiki_ = Make_test_wiki(GetParam(), "check_" + Current_test_name()); }

  bool sqlite() const { return GetParam() == "sqlite"; }

  // The run, and on SQLite that the file and its folder are as they were.
  Program_run Check_wiki() const {
    const std::string db_set = wiki_->db_set_json();
    // The settings give the name without its extension; ".db" is added to reach the file itself.
    const std::string file = Decode_request_map(db_set).get("name") + ".db";
    const std::string folder = std::filesystem::path(file).parent_path().string();
    // Both snapshots have to be taken before the run; on MySQL they stay empty and are not used.
    const std::string before = sqlite() ? File_text(file) : "";
    const std::vector<std::string> files = sqlite() ? Files_in(folder) : std::vector<std::string>{};
    Program_run run = Run_program({WIKI_QUERY_PATH, "--check", db_set}, work_.path());
    if (sqlite()) {
      // Two empty texts would compare equal and prove nothing about the file.
      EXPECT_FALSE(before.empty());
      EXPECT_EQ(File_text(file), before) << "the file changed";
      // The whole folder is compared, so a journal or another side file that SQLite left behind
      // would show up too.
      EXPECT_EQ(Files_in(folder), files);
    } else {
      // The password of the test server must not be empty: find gives 0 for an empty text, and
      // both checks would fail.
      const std::string password = Find_mysql_test_server()->password;
      EXPECT_EQ(run.out.find(password), std::string::npos);
      EXPECT_EQ(run.err.find(password), std::string::npos);
    }
    return run;
  }

  // The statement has no closing semicolon: it goes to exec as it is, and the expected report text
  // adds one.
  std::string Statement_of(const Wiki_index& index) const {
    return std::string(sqlite() ? index.sqlite_statement : index.mysql_statement);
  }

  Scratch_dir work_;
  std::unique_ptr<Wiki_db> wiki_;
};

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_P(Check, AWikiWithoutTheIndexesIsToldEachStatementAndItsRoutes) {
  // Two rows give the count something to show: SQLite must print exactly 2, while for MySQL the
  // number after "about" is left open.
  wiki_->insert("data", {{"title", "One"}, {"data", ""}});
  wiki_->insert("data", {{"title", "Two"}, {"data", ""}});
  const Program_run run = Check_wiki();
  // Status 1 means that the wiki was read and something is missing; 0 is for a complete wiki and 2
  // for one that cannot be read.
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(Has(run.out, sqlite() ? "\ntable data: 2 rows\n" : "\ntable data: about "))
      << run.out;
  for (const Wiki_index& index : kWikiIndexes) {
    SCOPED_TRACE(index.table);
    EXPECT_TRUE(Has(run.out, "\ntable " + std::string(index.table) + ": ")) << run.out;
    // One search covers the routes and the statement together, so they must stand in the same
    // entry and in this order.
    EXPECT_TRUE(Has(run.out, "): missing; it serves " + std::string(index.routes) +
                                 ". Add it with:\n    " + Statement_of(index) + ";\n"))
        << run.out;
  }
  // The total is written out here and in the next two tests, so a change in the number of indexes
  // has to reach all three.
  EXPECT_TRUE(run.out.ends_with("\n0 of 6 indexes there.\n")) << run.out;
}

TEST_P(Check, AWikiWithEveryIndexIsAllThere) {
  // These are the statements the test above finds in the report, so the two together show that
  // following the report leads from 0 of 6 to 6 of 6.
  for (const Wiki_index& index : kWikiIndexes) wiki_->exec(Statement_of(index));
  const Program_run run = Check_wiki();
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(Has(run.out, "missing")) << run.out;
  // Either form of the topic index is accepted, with the expression id + 0 as second key or on
  // code alone.
  EXPECT_TRUE(Has(run.out, "  index topic (code, id + 0): there (wiki_topic_code_id)\n") ||
              Has(run.out, "  index topic (code): there (wiki_topic_code)\n"))
      << run.out;
  EXPECT_TRUE(run.out.ends_with("\n6 of 6 indexes there.\n")) << run.out;
}

// Without the table, its index cannot be added: only the table is reported.
TEST_P(Check, AMissingTableIsReportedWithoutItsIndex) {
  for (const Wiki_index& index : kWikiIndexes) {
    // Dropping a table drops its indexes as well, so making the one on rc would change nothing.
    if (index.table != "rc") wiki_->exec(Statement_of(index));
  }
  wiki_->exec("drop table rc");
  const Program_run run = Check_wiki();
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_TRUE(Has(run.out, "\ntable rc: missing; the routes that read it fail\n")) << run.out;
  EXPECT_FALSE(Has(run.out, "create index")) << run.out;
  // The index of the missing table still counts in the total: 5 of 6, not 5 of 5.
  EXPECT_TRUE(run.out.ends_with("\n5 of 6 indexes there, 1 table missing.\n")) << run.out;
}

INSTANTIATE_FOR_BOTH_BACKENDS(Check);

// Nothing on standard output, the reason on standard error, status 2; a
// missing file stays missing, a wrong password is not shown.
TEST(Check_unreadable, MissingFileWrongPasswordAndUsage) {
  const Scratch_dir work;
  Program_run run = Run_program(
      {WIKI_QUERY_PATH, "--check", R"({"type":"sqlite","name":"absent"})"}, work.path());
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(Has(run.err, " backend=sqlite source=absent.db step=open ")) << run.err;
  // SQLite's plain open creates a file that is not there, so the empty folder shows that the check
  // opens without creating.
  EXPECT_EQ(Files_in(work.path()), std::vector<std::string>{});

  if (const std::optional<Mysql_test_server> server = Find_mysql_test_server()) {
    const std::string secret = "Not-the-Passw0rd";
    run = Run_program({WIKI_QUERY_PATH, "--check",
                       R"({"type":"mysql","name":"wiki","mysql_user":")" + server->user +
                           R"(","mysql_pw":")" + secret + R"(","mysql_host":"127.0.0.1",)" +
                           R"("mysql_port":")" + std::to_string(server->port) + R"("})"},
                      work.path());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    // Code 1045 is the server's refusal of the login, so the password was really in use when the
    // next line looks for it.
    EXPECT_TRUE(Has(run.err, " step=connect code=1045 ")) << run.err;
    EXPECT_FALSE(Has(run.err, secret)) << run.err;
  }

  // No argument and two arguments, either side of the one that is needed.
  for (const std::vector<std::string>& items :
       {std::vector<std::string>{}, std::vector<std::string>{"{}", "{}"}}) {
    std::vector<std::string> argv{WIKI_QUERY_PATH, "--check"};
    argv.insert(argv.end(), items.begin(), items.end());
    run = Run_program(argv, work.path());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "usage: wiki_query --check DB_SET_JSON\n");
  }
}

}  // namespace
