// The two options an operator types by hand, and the names that stay silent.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace {

std::vector<std::string> Lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

TEST(Options, HelpWritesTheUsageAndEveryRoute) {
  const Program_run run = Run_wiki_query({"--help"});
  const Program_run short_form = Run_wiki_query({"-h"});
  EXPECT_EQ(short_form.out, run.out);
  EXPECT_EQ(short_form.status, 0);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out.rfind("usage: wiki_query ROUTE [ARGUMENT...]\n", 0), 0u) << run.out;
  for (const char* route :
       {"api_w_raw DB_SET_JSON REQUEST_JSON", "api_w_random DB_SET_JSON",
        "api_search DB_SET_JSON REQUEST_JSON", "api_topic DB_SET_JSON REQUEST_JSON",
        "api_recent_change DB_SET_JSON REQUEST_JSON", "api_func_ip DB_SET_JSON REQUEST_JSON",
        "api_func_sha224 TEXT", "main_func_easter_egg"}) {
    EXPECT_NE(run.out.find("\n  " + std::string(route) + " "), std::string::npos) << route;
  }
}

TEST(Options, VersionNamesTheProgramAndEachLibraryBuiltIn) {
  const Program_run run = Run_wiki_query({"--version"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> lines = Lines_of(run.out);
  ASSERT_EQ(lines.size(), 4u) << run.out;
  EXPECT_EQ(lines[0], "wiki_query " WIKI_EXPECTED_VERSION);
  const char* const library_lines[] = {
      R"(SQLite 3\.\d+\.\d+)",
      R"(MariaDB Connector/C \d+\.\d+\.\d+)",
      R"(AWS-LC \d+\.\d+\.\d+)",
  };
  for (std::size_t i = 0; i < std::size(library_lines); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i + 1], std::regex(library_lines[i]))) << lines[i + 1];
  }
  EXPECT_EQ(run.out.back(), '\n');
}

// The wiki's server passes names it does not know and expects silence.
TEST(Options, OtherSpellingsWriteNothing) {
  for (const char* name :
       {"-help", "help", "--HELP", "--help ", "-v", "-V", "--versions", "version", "--", "-"}) {
    const Program_run run = Run_wiki_query({name});
    EXPECT_EQ(run.out, "") << name;
    EXPECT_EQ(run.err, "") << name;
    EXPECT_EQ(run.status, 0) << name;
  }
}

}  // namespace
