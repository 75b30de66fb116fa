// "api_w_raw": existence check, revision text and current text of a page,
// with {} for no row and nothing at all for a failure.
#include <optional>
#include <string>

#include "page_route_fixture.h"

namespace {

constexpr const char* kNothing = nullptr;

class Raw_route : public Page_route_test {
 protected:
  std::string Wiki_prefix() const override { return "raw_"; }

  void SetUp() override {
    Page_route_test::SetUp();
    if (IsSkipped()) return;
    Add_page("Main", "hello <b>&</b>");
    Add_page("Empty", "");
    Add_page("", "untitled page");
    Add_page("Null text", std::nullopt);
    Add_revision("Main", "1", "first");
    Add_revision("Main", "3", "third");
    Add_revision("Main", "4", "");
    Add_revision("Main", "5", std::nullopt);
    Add_revision("Deleted", "1", "old text");
  }

  void Add_revision(const std::string& title, const std::string& id,
                    const std::optional<std::string>& data) const {
    wiki_->insert("history", {{"id", id}, {"title", title}, {"data", data}});
  }

  Program_run Raw(const std::string& request) const { return Run("api_w_raw", {request}); }
};

TEST_P(Raw_route, AnswersEachModeOrNothing) {
  struct Case {
    const char* request;
    const char* reply;  // kNothing: no reply at all
  };
  const Case cases[] = {
      // Current text; the encoder escapes < > & for HTML.
      {R"({"name":"Main"})",
       R"({"data":"hello \u003cb\u003e\u0026\u003c/b\u003e","title":"Main"})"},
      {R"({"name":"Empty"})", R"({"data":"","title":"Empty"})"},
      {R"({"name":"Gone"})", "{}"},
      {R"({"name":"Deleted"})", "{}"},
      {R"({"name":"Main","rev":""})",
       R"({"data":"hello \u003cb\u003e\u0026\u003c/b\u003e","title":"Main"})"},
      // A missing or unusable "name" looks up the empty title.
      {"{}", R"({"data":"untitled page","title":""})"},
      {R"({"name":5})", R"({"data":"untitled page","title":""})"},
      {R"({"name":"Main")", R"({"data":"untitled page","title":""})"},
      // Revisions: "rev" reaches the database as the text it is.
      {R"({"name":"Main","rev":"1"})", R"({"data":"first","title":"Main"})"},
      {R"({"name":"Main","rev":"3"})", R"({"data":"third","title":"Main"})"},
      {R"({"name":"Main","rev":"4"})", R"({"data":"","title":"Main"})"},
      {R"({"name":"Main","rev":"03"})", "{}"},
      {R"({"name":"Main","rev":"9"})", "{}"},
      {R"({"name":"Deleted","rev":"1"})", R"({"data":"old text","title":"Deleted"})"},
      // Any non-empty "exist_check" asks for existence alone, whatever "rev" says.
      {R"({"name":"Main","exist_check":"1"})", R"({"exist":"1"})"},
      {R"({"name":"Main","exist_check":"0"})", R"({"exist":"1"})"},
      {R"({"name":"Main","exist_check":"false","rev":"9"})", R"({"exist":"1"})"},
      {R"({"name":"Deleted","exist_check":"1","rev":"1"})", "{}"},
      {R"({"name":"Gone","exist_check":"1"})", "{}"},
      {R"({"name":"Main","exist_check":""})",
       R"({"data":"hello \u003cb\u003e\u0026\u003c/b\u003e","title":"Main"})"},
      // A NULL text cannot be read: nothing, while the page still exists.
      {R"({"name":"Null text"})", kNothing},
      {R"({"name":"Main","rev":"5"})", kNothing},
      {R"({"name":"Null text","exist_check":"1"})", R"({"exist":"1"})"},
  };
  const Unchanged_file_check unchanged(Sqlite_file());
  for (const Case& c : cases) {
    const Program_run run = Raw(c.request);
    EXPECT_EQ(run.out, c.reply ? c.reply : "") << c.request;
    EXPECT_EQ(run.status, 0) << c.request;
  }
}

// SQLite's "=" is exact; the MySQL columns compare without letter case. The
// reply names the page as it was asked for either way.
TEST_P(Raw_route, TitleLetterCaseFollowsTheDatabase) {
  const Program_run run = Raw(R"({"name":"MAIN"})");
  if (GetParam() == "sqlite") {
    EXPECT_EQ(run.out, "{}");
  } else {
    EXPECT_EQ(run.out, R"({"data":"hello \u003cb\u003e\u0026\u003c/b\u003e","title":"MAIN"})");
  }
}

TEST_P(Raw_route, MissingTablesWriteNothing) {
  wiki_->exec("drop table history");
  {
    const Unchanged_file_check unchanged(Sqlite_file());
    EXPECT_EQ(Raw(R"({"name":"Main","rev":"1"})").out, "");
    EXPECT_EQ(Raw(R"({"name":"Empty"})").out, R"({"data":"","title":"Empty"})");
  }
  wiki_->exec("drop table data");
  const Unchanged_file_check unchanged(Sqlite_file());
  EXPECT_EQ(Raw(R"({"name":"Main"})").out, "");
  EXPECT_EQ(Raw(R"({"name":"Main","exist_check":"1"})").out, "");
}

INSTANTIATE_FOR_BOTH_BACKENDS(Raw_route);

TEST(RawRouteFailures, DatabasesThatCannotAnswerGiveNothing) {
  Expect_silent_failures("api_w_raw", {R"({"name":"Main"})"});
}

}  // namespace
