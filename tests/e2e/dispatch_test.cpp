// The entry: route names, unknown names and short command lines.
#include <gtest/gtest.h>

#include "support/run_program.h"

namespace {

// Command lines that stop before a route does its work are run here, with output, error text and
// exit status checked together. A name that matches no route ends silently with status 0, while a
// missing name or too few arguments put a usage line on stderr and end with status 2.
TEST(Dispatch, NamesThatMatchNoRouteWriteNothing) {
  // Names match whole and exactly: a lower-case "api_topic" with one trailing space is no route,
  // nor is "API_TOPIC". Two further items go along, so the silence is not that of a short command
  // line.
  for (const char* name : {"api_thread", "API_TOPIC", "api_topic ", "api_w_ra", "", "nope"}) {
    const Program_run run = Run_wiki_query({name, "{}", "{}"});
    EXPECT_EQ(run.out, "") << name;
    EXPECT_EQ(run.err, "") << name;
    EXPECT_EQ(run.status, 0) << name;
  }
}

TEST(Dispatch, MissingRouteNameIsAUsageError) {
  const Program_run run = Run_wiki_query({});
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("usage: wiki_query ROUTE"), std::string::npos);
  EXPECT_EQ(run.status, 2);
}

TEST(Dispatch, TooFewArgumentsNameTheRouteAndWhatItExpects) {
  struct Case {
    std::vector<std::string> args;
    const char* usage;
  };
  const Case cases[] = {
      {{"api_func_sha224"}, "usage: wiki_query api_func_sha224 TEXT\n"},
      {{"api_w_random"}, "usage: wiki_query api_w_random DB_SET_JSON\n"},
      {{"api_w_raw", "{}"}, "usage: wiki_query api_w_raw DB_SET_JSON REQUEST_JSON\n"},
      {{"api_topic"}, "usage: wiki_query api_topic DB_SET_JSON REQUEST_JSON\n"},
      {{"api_recent_change", "{}"},
       "usage: wiki_query api_recent_change DB_SET_JSON REQUEST_JSON\n"},
  };
  for (const Case& c : cases) {
    const Program_run run = Run_wiki_query(c.args);
    EXPECT_EQ(run.out, "") << c.args[0];
    EXPECT_EQ(run.err, c.usage);
    EXPECT_EQ(run.status, 2) << c.args[0];
  }
}

}  // namespace
