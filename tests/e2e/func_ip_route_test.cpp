// "api_func_ip": one contributor rendered as HTML for a given requester, with
// the interface caption from the language file and the error texts that may
// precede the reply. Which contributor is masked for which requester, and
// which failed read empties the masked form, is the unit table of
// ip_parser_test.cpp; here each way a contributor renders, once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/reply_text.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/wiki_db.h"

namespace {

// Each test fills a small wiki and a scratch folder with a language file, runs the program's
// contributor route there and compares the complete standard output. Request and Reply build the
// JSON on both sides, and Tool builds the link that ends an unmasked fragment. Most checks are
// table rows run by the Func_ip_route fixture, which makes a new wiki for each row and on MariaDB
// runs just the rows marked for it. The plain tests at the end cover the exact JSON escapes and
// databases that cannot be read or reached.
std::string Request(const std::string& data, const std::string& ip) {
  return "{\"data\":" + Json_string(data) + ",\"ip\":" + Json_string(ip) + "}";
}

// The expected text is escaped by the Json_string helper of the test support, so these comparisons
// are about the fragment. The literal escapes are pinned once, in TheFragmentIsEscapedForJson.
std::string Reply(const std::string& fragment) {
  return "{\"data\":" + Json_string(fragment) + "}";
}

// The trailing tool link, with the caption of the default language file.
std::string Tool(const std::string& address, const std::string& caption = "tools") {
  // Both parts are inserted as given, so the caller passes them already escaped: "%3A%3A1" for the
  // address "::1", and an HTML-escaped caption.
  return " <a href=\"/user/" + address + "\">(" + caption + ")</a>";
}

const std::string kHash_10_0_0_1 = "5ae92f7525";  // first 10 digits of SHA-224("10.0.0.1")

struct Render_case {
  const char* what;
  std::function<void(Wiki_db&)> fill;  // on top of Add_test_users
  std::string data;                    // the contributor
  std::string ip;                      // the requester
  std::string fragment;
  // Rows that leave this false are skipped when the fixture's parameter is "mysql" and run on the
  // other back end.
  bool on_mysql = false;  // also run against the MariaDB server
};

// These three have the signature of Render_case::fill, so a row can name them directly, and a
// longer fill can call them before making its own change.
void Ip_view(Wiki_db& wiki) { wiki.set_other("ip_view", "on"); }
void Name_view(Wiki_db& wiki) { wiki.set_other("user_name_view", "on"); }
void Nothing(Wiki_db&) {}

class Func_ip_route : public testing::TestWithParam<std::string> {
 protected:
  bool on_mysql() const { return GetParam() == "mysql"; }

  // A fresh wiki for one case, with the users and the default language file;
  // none when the back end is not available (the test is then skipped).
  std::unique_ptr<Wiki_db> Fresh_wiki(const std::function<void(Wiki_db&)>& fill) {
    // The counter gives each wiki of a test its own name, "func_ip_1", then "func_ip_2", so the
    // rows filled for one case do not show up in the next.
    std::unique_ptr<Wiki_db> wiki =
        Make_test_wiki(GetParam(), "func_ip_" + std::to_string(++wikis_));
    // A skip raised inside a helper ends just that helper, not the test. The null result passes it
    // on, and callers must return when they get it.
    if (!wiki || IsSkipped()) return nullptr;
    // One transaction: a commit per row would make the tables slow to fill.
    wiki->exec("begin");
    // The users go in before fill runs, because many fills change a column of a user, such as the
    // user_title of "Cy".
    Add_test_users(*wiki);
    fill(*wiki);
    wiki->exec("commit");
    return wiki;
  }

  // The scratch folder becomes the program's working directory. The language file is opened as
  // "./lang/CODE.json", so what a test writes under work is what the run reads.
  Program_run Render(const Wiki_db& wiki, const Scratch_dir& work, const std::string& request) {
    return Run_wiki_query({"api_func_ip", wiki.db_set_json(), request}, work.path());
  }

  void Check_renders(const std::vector<Render_case>& cases) {
    for (const Render_case& c : cases) {
      if (on_mysql() && !c.on_mysql) continue;
      const std::unique_ptr<Wiki_db> wiki = Fresh_wiki(c.fill);
      // Leaving the whole loop is right here: the back end is missing for the later rows as much
      // as for this one.
      if (!wiki) return;
      Scratch_dir work;
      // ko-KR is the code in use when no language is configured, so the caption is "tools" unless
      // a row spoils the language setting.
      work.write_file("lang/ko-KR.json", R"({"tool": "tools", "render": "render"})");
      const Program_run run = Render(*wiki, work, Request(c.data, c.ip));
      EXPECT_EQ(run.out, Reply(c.fragment)) << c.what;
      EXPECT_EQ(run.err, "") << c.what;
      EXPECT_EQ(run.status, 0) << c.what;
    }
  }

 private:
  // GoogleTest builds a new fixture object for each test, so the numbering starts again at 1 in
  // each.
  int wikis_ = 0;
};

// The address is escaped twice, in different ways: for HTML where it is shown and for the URL
// inside the link. "::1" stays "::1" as text but becomes "%3A%3A1" in the address. A masked
// address is the bare hash prefix with no tool link after it.
TEST_P(Func_ip_route, AddressesRenderWithTheirToolLinkOrMaskedAlone) {
  Check_renders({
      {"unmasked address", Nothing, "10.0.0.1", "10.0.0.2", "10.0.0.1" + Tool("10.0.0.1"), true},
      {"colons go into the tool address as %3A", Nothing, "::1", "", "::1" + Tool("%3A%3A1")},
      {"masked for another requester", Ip_view, "10.0.0.1", "10.0.0.2", kHash_10_0_0_1, true},
      // Names holding "." or ":" are addresses: never looked up, never bold.
      {"user name with a full stop", Nothing, "j.doe", "Cy", "j.doe" + Tool("j.doe")},
      {"an address form is escaped for HTML and the URL", Nothing, "x.<y>&\"", "",
       "x.&lt;y&gt;&amp;&#34;" + Tool("x.%3Cy%3E%26%22")},
  });
}

// The pieces come in a fixed order: title, page link with the level inside it, tool link. In links
// the name is URL-escaped with a space as "+", so "Page bot" gives "user%3APage+bot", and it stays
// the user name even where a display name is shown.
TEST_P(Func_ip_route, UsersRenderWithTitlePageLinkLevelAndToolLink) {
  // The closing tag is left off so that a row can put the level inside the link, as in ann_link +
  // "<sup>3</sup></a>".
  const std::string ann_link = "<a href=\"/w/user%3AAnn\">Annie &lt;A&amp;B&gt; &#34;q&#34;";
  Check_renders({
      {"no settings at all", Nothing, "Page bot", "",
       "<a href=\"/w/user%3APage+bot\">Page bot</a>" + Tool("Page+bot"), true},
      {"display name escaped, title as stored, links by user name", Nothing, "Ann", "Cy",
       "<i>T&</i> " + ann_link + "</a>" + Tool("Ann"), true},
      {"non-ASCII names are escaped byte by byte in links", Nothing, "\xC3\xA9 1", "",
       "<a href=\"/w/user%3A%C3%A9+1\">\xC3\xA9 1</a>" + Tool("%C3%A9+1")},
      {"an administrator contributor: only the page link is bold", Nothing, "Dee", "Cy",
       "[T] <b><a href=\"/w/user%3ADee\">Dee</a></b>" + Tool("Dee"), true},
      // Levels appear only while names are masked, so only administrators see them.
      {"names masked, administrator requester sees the level", Name_view, "Ann", "Boss",
       "<i>T&</i> " + ann_link + "<sup>3</sup></a>" + Tool("Ann"), true},
      {"the level text is shown as stored", Name_view, "Boss", "Boss",
       "<b><a href=\"/w/user%3ABoss\">Boss<sup>+7</sup></a></b>" + Tool("Boss")},
      {"no level row", Name_view, "Cy", "Dee",
       "<a href=\"/w/user%3ACy\">Cy<sup>0</sup></a>" + Tool("Cy")},
      {"no level while names are shown", Nothing, "Boss", "Boss",
       "<b><a href=\"/w/user%3ABoss\">Boss</a></b>" + Tool("Boss")},
  });
}

// The mask is the contributor's own sub_user_name where one is set, as the last row shows by
// setting it for "Cy" and asking as "Ann". "Boss" comes out as the general "user".
TEST_P(Func_ip_route, MaskedNamesAreShownAloneWithoutLinks) {
  Check_renders({
      {"masked name", Name_view, "Ann", "Cy", "Someone", true},
      {"an administrator contributor is masked too", Name_view, "Boss", "Cy", "user"},
      {"the empty contributor with names shown", Nothing, "", "Cy", ""},
      {"masked forms are not escaped",
       [](Wiki_db& w) {
         // Masking has to be on, or "Cy" would render as an ordinary link and the stored mask
         // would not appear.
         Name_view(w);
         w.set_user("Cy", "sub_user_name", "<u>&");
       },
       "Cy", "Ann", "<u>&"},
  });
}

// A NULL read from the database has one of two effects. In ip_view or user_title it empties the
// whole fragment; in the level, the experience, the acl or the language it costs just that piece
// and the rest still renders.
TEST_P(Func_ip_route, AFailedReadGivesTheEmptyFragmentOrDropsItsPiece) {
  Check_renders({
      {"NULL ip_view", [](Wiki_db& w) { w.set_other("ip_view", std::nullopt); }, "10.0.0.1", "", "",
       true},
      {"NULL user_title", [](Wiki_db& w) { w.set_user("Cy", "user_title", std::nullopt); }, "Cy",
       "", "", true},
      // Pieces of their own: the level, the bold type and the caption.
      {"NULL level",
       [](Wiki_db& w) {
         // The level is rendered only while names are masked, and "Boss" as requester still sees
         // the name. The NULL leaves an empty "<sup></sup>", unlike a missing level row, which
         // shows 0.
         Name_view(w);
         w.set_user("Cy", "level", std::nullopt);
       },
       "Cy", "Boss", "<a href=\"/w/user%3ACy\">Cy<sup></sup></a>" + Tool("Cy"), true},
      {"NULL experience empties the level too",
       [](Wiki_db& w) {
         // Ann's level is 3 when both values are readable, so the empty "<sup></sup>" here comes
         // from the experience alone.
         Name_view(w);
         w.set_user("Ann", "experience", std::nullopt);
       },
       "Ann", "Boss",
       "<i>T&</i> <a href=\"/w/user%3AAnn\">Annie &lt;A&amp;B&gt; &#34;q&#34;<sup></sup></a>" +
           Tool("Ann")},
      {"NULL acl of the contributor", [](Wiki_db& w) { w.set_user("Cy", "acl", std::nullopt); },
       "Cy", "", "<a href=\"/w/user%3ACy\">Cy</a>" + Tool("Cy")},
      {"NULL language", [](Wiki_db& w) { w.set_other("language", std::nullopt); }, "10.0.0.1", "",
       "10.0.0.1" + Tool("10.0.0.1", ""), true},
  });
}

TEST_P(Func_ip_route, MissingRequestKeysReadAsTheEmptyText) {
  // With both masks on, the replies tell the cases apart: "user" for an empty name, the hash for
  // an address, and an empty text for an empty name shown unmasked.
  const std::unique_ptr<Wiki_db> wiki = Fresh_wiki([](Wiki_db& w) {
    Name_view(w);
    Ip_view(w);
  });
  if (!wiki) return;
  Scratch_dir work;
  work.write_file("lang/ko-KR.json", R"({"tool": "tools"})");
  EXPECT_EQ(Render(*wiki, work, "{}").out, Reply("user"));
  // The missing requester is the empty text, which is not the contributor's own address, so the
  // address stays masked.
  EXPECT_EQ(Render(*wiki, work, R"({"data":"10.0.0.1"})").out, Reply(kHash_10_0_0_1));
  // A broken request is an empty one.
  EXPECT_EQ(Render(*wiki, work, R"({"data":"10.0.0.1","ip":"10.0.0.1")").out, Reply("user"));
  // A number reads as the empty text while the key beside it still counts. "Boss" sees names
  // unmasked, so the empty contributor gives "" and not the "user" that a wholly dropped request
  // gives.
  EXPECT_EQ(Render(*wiki, work, R"({"data":10,"ip":"Boss"})").out, Reply(""));
}

struct Language_case {
  const char* what;
  std::optional<std::string> language;  // the "language" row; none: no row
  // Writes the language files of the row into the run's working directory, or puts something else
  // in their place.
  std::function<void(const Scratch_dir&)> files;
  std::string before;   // error text ahead of the reply
  std::string caption;  // of the tool link
  bool on_mysql = false;
};

// A file that cannot be opened puts an error text ahead of the reply. One that opens but yields no
// usable caption, such as an empty file, a directory or broken JSON, leaves the caption empty
// without a word. The tool link is written either way.
TEST_P(Func_ip_route, TheCaptionComesFromTheConfiguredLanguageFile) {
  const auto lang = [](std::string name, std::string content) {
    // The returned function runs long after lang has returned, so it must hold copies of name and
    // content; references would dangle.
    return [=](const Scratch_dir& work) { work.write_file("lang/" + name, content); };
  };
  // The row with a NUL gives its lengths by hand, because a string built from a plain literal
  // stops at the first NUL: 5 bytes for the code and 40 for the whole error text. The 300-letter
  // code is over the 255 bytes that Linux file systems commonly allow in a name.
  const std::vector<Language_case> cases = {
      {"default code", std::nullopt, lang("ko-KR.json", R"({"tool":"도구"})"), "", "도구", true},
      {"missing file", std::nullopt, lang("en-US.json", R"({"tool":"x"})"),
       "open ./lang/ko-KR.json: no such file or directory", "", true},
      {"custom code", "en-US",
       [](const Scratch_dir& work) {
         // Both files exist with different captions, so "en" can only come from the configured
         // code.
         work.write_file("lang/ko-KR.json", R"({"tool":"ko"})");
         work.write_file("lang/en-US.json", R"({"tool":"en"})");
       },
       "", "en", true},
      {"custom code without its file", "en-US", lang("ko-KR.json", R"({"tool":"ko"})"),
       "open ./lang/en-US.json: no such file or directory", ""},
      {"empty code", "", lang(".json", R"({"tool":"dot"})"), "", "dot"},
      {"the code is used verbatim in the path", "../top",
       [](const Scratch_dir& work) {
         work.write_file("top.json", R"({"tool":"up"})");
         // This file is there to create the lang folder. The path "./lang/../top.json" resolves
         // only if lang exists.
         work.write_file("lang/keep", "");
       },
       "", "up"},
      {"caption escaped for HTML", std::nullopt, lang("ko-KR.json", R"({"tool":"<T&'\"> \u0000"})"),
       "", "&lt;T&amp;&#39;&#34;&gt; \xEF\xBF\xBD"},
      {"keys match case-sensitively", std::nullopt, lang("ko-KR.json", R"({"Tool":"x"})"), "", ""},
      {"a null member", std::nullopt, lang("ko-KR.json", R"({"tool":null})"), "", ""},
      {"the later of repeated keys", std::nullopt, lang("ko-KR.json", R"({"tool":"a","tool":"b"})"),
       "", "b"},
      {"only the first value is read", std::nullopt, lang("ko-KR.json", "{\"tool\":\"x\"} {oops\n"),
       "", "x"},
      {"a number member spoils the file", std::nullopt,
       lang("ko-KR.json", R"({"tool":"x","count":1})"), "", "", true},
      {"not an object", std::nullopt, lang("ko-KR.json", R"(["tool"])"), "", ""},
      {"an empty file", std::nullopt, lang("ko-KR.json", ""), "", ""},
      {"not JSON", std::nullopt, lang("ko-KR.json", "tool = x"), "", ""},
      // Opened without waiting for a writer: a FIFO reads as an empty file.
      {"a FIFO in place of the file", std::nullopt,
       [](const Scratch_dir& work) {
         // mkfifo creates no folders, so lang has to exist first.
         work.write_file("lang/keep", "");
         // A failed ASSERT leaves only this function. The test is marked as failed but still runs
         // the program for the row.
         ASSERT_EQ(::mkfifo((work.path() + "/lang/ko-KR.json").c_str(), 0644), 0);
       },
       "", ""},
      {"a directory in place of the file", std::nullopt,
       [](const Scratch_dir& work) { work.write_file("lang/ko-KR.json/inner", ""); }, "", ""},
      {"a file in place of the folder", std::nullopt,
       [](const Scratch_dir& work) { work.write_file("lang", "{}"); },
       "open ./lang/ko-KR.json: not a directory", ""},
      {"a code too long for a file name", std::string(300, 'a'),
       lang("ko-KR.json", R"({"tool":"x"})"),
       "open ./lang/" + std::string(300, 'a') + ".json: file name too long", ""},
      // A NUL must not cut the path short to "./lang/ko".
      {"a code holding a NUL byte", std::string("ko\0KR", 5), lang("ko", R"({"tool":"short"})"),
       std::string("open ./lang/ko\0KR.json: invalid argument", 40), ""},
  };
  for (const Language_case& c : cases) {
    if (on_mysql() && !c.on_mysql) continue;
    // No test users are added, since the contributor in these rows is an address and is never
    // looked up as a user.
    const std::unique_ptr<Wiki_db> wiki = Make_test_wiki(GetParam(), "func_ip_lang");
    if (!wiki || IsSkipped()) return;
    // No row and an empty row differ: without a row the code is ko-KR, while the empty text is
    // used as it is and opens "./lang/.json".
    if (c.language) wiki->set_other("language", *c.language);
    Scratch_dir work;
    c.files(work);
    const Program_run run = Render(*wiki, work, Request("10.0.0.1", ""));
    // The error text runs straight into the JSON, with no newline between them, and both are on
    // standard output.
    EXPECT_EQ(run.out, c.before + Reply("10.0.0.1" + Tool("10.0.0.1", c.caption))) << c.what;
    EXPECT_EQ(run.status, 0) << c.what;
  }
}

TEST_P(Func_ip_route, AMissingLanguageFileIsReportedOnlyWhenTheCaptionIsNeeded) {
  const std::unique_ptr<Wiki_db> wiki = Fresh_wiki([](Wiki_db& w) {
    // One wiki serves all four runs: the mask hides the address from other requesters, and the
    // NULL title makes "Cy" fail, while "Dee" still renders in full.
    Ip_view(w);
    w.set_user("Cy", "user_title", std::nullopt);
  });
  if (!wiki) return;
  const Scratch_dir work;  // no lang folder at all
  const std::string error = "open ./lang/ko-KR.json: no such file or directory";
  // Masked contributors have no tool link and never read the file.
  EXPECT_EQ(Render(*wiki, work, Request("10.0.0.1", "")).out, Reply(kHash_10_0_0_1));
  // The requester asks about their own address, which is shown in spite of the mask. The tool link
  // is then needed, and with it the file.
  EXPECT_EQ(Render(*wiki, work, Request("10.0.0.1", "10.0.0.1")).out,
            error + Reply("10.0.0.1" + Tool("10.0.0.1", "")));
  EXPECT_EQ(Render(*wiki, work, Request("Dee", "")).out,
            error + Reply("[T] <b><a href=\"/w/user%3ADee\">Dee</a></b>" + Tool("Dee", "")));
  // The caption is asked for last: a render that fails before never reads it.
  EXPECT_EQ(Render(*wiki, work, Request("Cy", "")).out, Reply(""));
}

// This supplies the back end name that GetParam() returns. Without an instantiation the TEST_P
// bodies above would have no parameter to run with.
INSTANTIATE_FOR_BOTH_BACKENDS(Func_ip_route);

TEST(Func_ip_route_reply, TheFragmentIsEscapedForJson) {
  const std::unique_ptr<Wiki_db> wiki = Make_test_wiki("sqlite", "func_ip_json");
  Add_test_users(*wiki);
  Scratch_dir work;
  work.write_file("lang/ko-KR.json", R"({"tool":"tools"})");
  const Program_run run =
      Run_wiki_query({"api_func_ip", wiki->db_set_json(), Request("Ann", "")}, work.path());
  EXPECT_EQ(run.out,
            R"({"data":"\u003ci\u003eT\u0026\u003c/i\u003e \u003ca href=\"/w/user%3AAnn\"\u003e)"
            R"(Annie \u0026lt;A\u0026amp;B\u0026gt; \u0026#34;q\u0026#34;\u003c/a\u003e )"
            R"(\u003ca href=\"/user/Ann\"\u003e(tools)\u003c/a\u003e"})");
}

TEST(Func_ip_route_reply, ADatabaseFileWithoutTablesGivesTheEmptyFragment) {
  Scratch_dir work;
  const std::unique_ptr<Wiki_db> wiki = Wiki_db::Sqlite(work.path() + "/bare", false);
  // With the caption readable, the empty fragment can be put down to the database alone.
  work.write_file("lang/ko-KR.json", R"({"tool":"tools"})");
  const Program_run run =
      Run_wiki_query({"api_func_ip", wiki->db_set_json(), Request("10.0.0.1", "")}, work.path());
  EXPECT_EQ(run.out, Reply(""));
}

TEST(Func_ip_route_reply, ARejectedConnectionStringPrecedesTheEmptyReply) {
  Scratch_dir work;
  // A "/" in the database name breaks the composed connection string.
  const std::string db_set =
      R"({"type":"mysql","name":"wiki/x","mysql_user":"wiki","mysql_pw":"s3cret-pw",)"
      R"("mysql_host":"127.0.0.1","mysql_port":"3306"})";
  const Program_run run =
      Run_wiki_query({"api_func_ip", db_set, Request("10.0.0.1", "")}, work.path());
  const std::string reply = Reply("");
  // This guards the subtractions below: with output shorter than the reply they would wrap around
  // and substr would throw. It also asks for at least two bytes of error, a character and its
  // newline.
  ASSERT_GT(run.out.size(), reply.size() + 1);
  EXPECT_EQ(run.out.substr(run.out.size() - reply.size()), reply);
  // What is left after cutting off the reply is the error. Its first newline must be its last
  // byte, so a second line, or none, fails the check.
  const std::string error = run.out.substr(0, run.out.size() - reply.size());
  // One error line, from the route's first lookup; nothing else runs.
  EXPECT_EQ(error.find('\n'), error.size() - 1) << error;
  // The error text must not carry the database password into the output.
  EXPECT_EQ(run.out.find("s3cret-pw"), std::string::npos) << run.out;
  EXPECT_EQ(run.status, 0);
}

// The settings are well formed here, but the connection to port 1 is expected to fail. Unlike the
// rejected connection string, that adds no error text: the output is the empty reply alone.
TEST(Func_ip_route_reply, AnUnreachableServerGivesTheEmptyReply) {
  Scratch_dir work;
  const std::string db_set =
      R"({"type":"mysql","name":"wiki","mysql_user":"wiki","mysql_pw":"s3cret-pw",)"
      R"("mysql_host":"127.0.0.1","mysql_port":"1"})";
  const Program_run run =
      Run_wiki_query({"api_func_ip", db_set, Request("10.0.0.1", "")}, work.path());
  EXPECT_EQ(run.out, Reply(""));
  EXPECT_EQ(run.status, 0);
}

}  // namespace
