// "api_search": title and full-text search, fifty titles a page, {} when
// nothing matches and nothing at all when a row cannot be read.
#include <cstdio>
#include <optional>
#include <string>

#include "page_route_fixture.h"

namespace {

constexpr const char* kNothing = nullptr;

// The reply listing the titles P<first> onwards, `count` of them; {} for none.
std::string Numbered_titles(int first, int count) {
  if (count == 0) return "{}";
  std::string reply = "[";
  for (int n = first; n < first + count; ++n) {
    char title[16];
    std::snprintf(title, sizeof title, "P%03d", n);
    reply += std::string(n == first ? "" : ",") + "\"" + title + "\"";
  }
  return reply + "]";
}

class Search_route : public Page_route_test {
 protected:
  std::string Wiki_prefix() const override { return "search_"; }

  Program_run Search(const std::string& request) const { return Run("api_search", {request}); }

  // Pages P000 to P<count - 1>; the first `hits` of them hold the text "hit".
  void Add_numbered_pages(int count, int hits) const {
    std::string insert = "insert into data (title, data) values ";
    for (int n = 0; n < count; ++n) {
      char row[32];
      std::snprintf(row, sizeof row, "%s('P%03d', '%s')", n == 0 ? "" : ",", n,
                    n < hits ? "hit" : "miss");
      insert += row;
    }
    wiki_->exec(insert);
  }
};

TEST_P(Search_route, FindsTitlesOrTexts) {
  Add_page("Alpha", "first <page> & more");
  Add_page("Beta", "second page");
  Add_page("Gamma", "nothing to see");
  Add_page("Delta_1", "under_score");
  Add_page("Delta01", "percent 100%");
  Add_page("Omega<&>", "last");
  Add_page("Nullish", std::nullopt);
  struct Case {
    const char* request;
    const char* reply;
  };
  const Case cases[] = {
      {R"({"search_type":"title","name":"lph"})", R"(["Alpha"])"},
      {R"({"search_type":"title","name":"LPH"})", R"(["Alpha"])"},
      {R"({"search_type":"title","name":"<&>"})", R"(["Omega\u003c\u0026\u003e"])"},
      // "%" and "_" in the name keep their pattern meaning.
      {R"({"search_type":"title","name":"Delta_1"})", R"(["Delta01","Delta_1"])"},
      {R"({"search_type":"title","name":"a%a"})", R"(["Alpha","Gamma"])"},
      {R"({"search_type":"title","name":"lph%"})", R"(["Alpha"])"},
      // No name matches every page whose searched column is not NULL.
      {R"({"search_type":"title"})",
       R"(["Alpha","Beta","Delta01","Delta_1","Gamma","Nullish","Omega\u003c\u0026\u003e"])"},
      {"{}", R"(["Alpha","Beta","Delta01","Delta_1","Gamma","Omega\u003c\u0026\u003e"])"},
      {R"({"search_type":"title")",
       R"(["Alpha","Beta","Delta01","Delta_1","Gamma","Omega\u003c\u0026\u003e"])"},
      // Anything but exactly "title" searches the texts.
      {R"({"name":"page"})", R"(["Alpha","Beta"])"},
      {R"({"search_type":"Title","name":"PAGE"})", R"(["Alpha","Beta"])"},
      {R"({"search_type":"Title","name":"lph"})", "{}"},
      {R"({"search_type":"title ","name":"lph"})", "{}"},
      {R"({"name":"<page> &"})", R"(["Alpha"])"},
      {R"({"name":"100%"})", R"(["Delta01"])"},
      {R"({"name":"no such words"})", "{}"},
      {R"({"search_type":"title","num":"2"})", "{}"},
  };
  const Unchanged_file_check unchanged(Sqlite_file());
  for (const Case& c : cases) {
    const Program_run run = Search(c.request);
    EXPECT_EQ(run.out, c.reply) << c.request;
    EXPECT_EQ(run.status, 0) << c.request;
  }
}

TEST_P(Search_route, PageNumberGivesTheOffset) {
  Add_numbered_pages(360, 51);
  struct Case {
    const char* num;  // null: no "num" member
    int first;
    int count;
  };
  const Case cases[] = {
      {"1", 0, 50},
      {"0", 0, 50},
      {"-3", 0, 50},
      {"abc", 0, 50},
      {" 2", 0, 50},
      {"2.5", 0, 50},
      {"", 0, 50},
      {nullptr, 0, 50},
      {"-99999999999999999999", 0, 50},
      {"2", 50, 50},
      {"+2", 50, 50},
      {"007", 300, 50},
      {"8", 350, 10},
      {"9", 0, 0},
      // Offsets past the 64-bit range start past every row.
      {"184467440737095517", 0, 0},
      {"184467440737095518", 0, 0},
      {"9223372036854775807", 0, 0},
      {"99999999999999999999", 0, 0},
  };
  const Unchanged_file_check unchanged(Sqlite_file());
  for (const Case& c : cases) {
    const std::string num = c.num ? std::string(R"(,"num":")") + c.num + "\"" : "";
    const Program_run run = Search(R"({"search_type":"title","name":"P")" + num + "}");
    EXPECT_EQ(run.out, Numbered_titles(c.first, c.count)) << (c.num ? c.num : "no num");
  }
}

TEST_P(Search_route, FiftyOneMatchesSpanTwoPages) {
  Add_numbered_pages(60, 51);
  EXPECT_EQ(Search(R"({"name":"hit"})").out, Numbered_titles(0, 50));
  EXPECT_EQ(Search(R"({"name":"hit","num":"2"})").out, Numbered_titles(50, 1));
  EXPECT_EQ(Search(R"({"name":"hit","num":"3"})").out, "{}");
}

// A NULL title among the rows spoils the whole reply, not only its own row.
TEST_P(Search_route, AnUnreadableTitleGivesNothing) {
  Add_page("Alpha", "hit");
  wiki_->insert("data", {{"title", std::nullopt}, {"data", "hit"}});
  const Unchanged_file_check unchanged(Sqlite_file());
  EXPECT_EQ(Search(R"({"name":"hit"})").out, "");
  // The title search never meets that row: NULL is like no pattern.
  EXPECT_EQ(Search(R"({"search_type":"title"})").out, R"(["Alpha"])");
}

TEST_P(Search_route, MissingTableWritesNothing) {
  wiki_->exec("drop table data");
  const Unchanged_file_check unchanged(Sqlite_file());
  EXPECT_EQ(Search(R"({"name":"hit"})").out, "");
  EXPECT_EQ(Search(R"({"search_type":"title"})").out, "");
}

// SQLite's like folds ASCII letters only and sorts titles byte by byte; the
// MySQL collation folds accented letters too and sorts without letter case.
TEST_P(Search_route, LetterCaseFollowsTheDatabase) {
  Add_page("Éclair", "crème brûlée");
  Add_page("apple", "pie");
  Add_page("Banana", "split");
  const bool sqlite = GetParam() == "sqlite";
  struct Case {
    const char* request;
    const char* sqlite_reply;
    const char* mysql_reply;
  };
  const Case cases[] = {
      {R"({"search_type":"title","name":"ÉCLAIR"})", R"(["Éclair"])", R"(["Éclair"])"},
      {R"({"search_type":"title","name":"éclair"})", "{}", R"(["Éclair"])"},
      {R"({"name":"CRÈME"})", "{}", R"(["Éclair"])"},
      {R"({"search_type":"title"})", R"(["Banana","apple","Éclair"])",
       R"(["apple","Banana","Éclair"])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Search(c.request).out, sqlite ? c.sqlite_reply : c.mysql_reply) << c.request;
  }
}

// SQLite's like has no escape character; MySQL's takes a backslash for one
// unless it stands for itself, so both must find the same titles.
TEST_P(Search_route, BackslashIsAnOrdinaryCharacter) {
  for (const char* title : {"a\\dir", "b\\%x", "c\\\\d", "d100%", "e_f"}) Add_page(title, "x");
  const std::pair<const char*, const char*> cases[] = {
      {R"({"search_type":"title","name":"\\"})", R"(["a\\dir","b\\%x","c\\\\d"])"},
      {R"({"search_type":"title","name":"\\%"})", R"(["a\\dir","b\\%x","c\\\\d"])"},
      {R"({"search_type":"title","name":"\\_"})", R"(["a\\dir","b\\%x","c\\\\d"])"},
      {R"({"search_type":"title","name":"\\\\"})", R"(["c\\\\d"])"},
      {R"({"search_type":"title","name":"\\d"})", R"(["a\\dir","c\\\\d"])"},
      {R"({"search_type":"title","name":"%\\"})", R"(["a\\dir","b\\%x","c\\\\d"])"},
  };
  for (const auto& [request, reply] : cases) EXPECT_EQ(Search(request).out, reply) << request;
}

INSTANTIATE_FOR_BOTH_BACKENDS(Search_route);

TEST(SearchRouteFailures, DatabasesThatCannotAnswerGiveNothing) {
  Expect_silent_failures("api_search", {R"({"name":"x"})"});
}

}  // namespace
