// The contributor lookups called directly on small SQLite wikis: telling
// addresses from user names, administrators, levels and masking; and what
// each lookup does with settings that name no usable database.
//
// The SQL layer remembers single-row results until the fixture next writes,
// as within one run of the program.
#include "route/tool/ip_parser.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "json/request_decoder.h"
#include "route/tool/language.h"
#include "support/db_set_forms.h"
#include "support/scratch_dir.h"
#include "support/stdout_capture.h"
#include "support/wiki_db.h"

// Readable failure messages for the lookups' results.
void PrintTo(const Level& level, std::ostream* out) {
  *out << "{" << testing::PrintToString(level.level) << ", "
       << testing::PrintToString(level.experience) << ", "
       << testing::PrintToString(level.next_threshold) << "}";
}
void PrintTo(const Shown_contributor& shown, std::ostream* out) {
  *out << "{" << testing::PrintToString(shown.display) << ", "
       << testing::PrintToString(shown.ip_change) << "}";
}

namespace {

class Lookup_test : public testing::Test {
 protected:
  // A fresh wiki of its own, filled by `fill`; gives the settings that name it.
  Text_map Fresh_wiki(const std::function<void(Wiki_db&)>& fill, bool with_tables = true) {
    wikis_.push_back(
        Wiki_db::Sqlite(dir_.path() + "/wiki" + std::to_string(wikis_.size()), with_tables));
    Wiki_db& wiki = *wikis_.back();
    // One transaction: a commit per row would make the tables slow to fill.
    wiki.exec("begin");
    fill(wiki);
    wiki.exec("commit");
    return Decode_request_map(wiki.db_set_json());
  }
  Wiki_db& Last_wiki() { return *wikis_.back(); }

 private:
  const Scratch_dir dir_;
  std::vector<std::unique_ptr<Wiki_db>> wikis_;
};

TEST(IP_or_user, AnAddressHoldsAFullStopOrAColonAnywhere) {
  for (const char* address : {"10.0.0.1", "::1", ".", ":", "j.doe", "name:", "a.b:c"}) {
    EXPECT_TRUE(IP_or_user(address)) << address;
  }
  for (const char* user : {"", "Page bot", "user", "10-0-0-1", "a,b;c", "。"}) {
    EXPECT_FALSE(IP_or_user(user)) << user;
  }
}

TEST_F(Lookup_test, LevelThresholdIsLevelTimesFiftyPlusFiveHundred) {
  struct Case {
    std::optional<std::string> level;  // none: no level row
    Level expected;
  };
  const Case cases[] = {
      {"3", {"3", "120", "650"}},
      {std::nullopt, {"0", "120", "500"}},
      {"-2", {"-2", "120", "400"}},
      {"+7", {"+7", "120", "850"}},
      {"007", {"007", "120", "850"}},
      {"-0", {"-0", "120", "500"}},
      // Not a number: the stored text is kept, the threshold counts it as 0.
      {"abc", {"abc", "120", "500"}},
      {"4.5", {"4.5", "120", "500"}},
      {"", {"", "120", "500"}},
      {" 3", {" 3", "120", "500"}},
      {"3 ", {"3 ", "120", "500"}},
      {"+", {"+", "120", "500"}},
      {"+-3", {"+-3", "120", "500"}},
      {"1e3", {"1e3", "120", "500"}},
      // Exact past the 64-bit range, never wrapped around.
      {"9223372036854775807", {"9223372036854775807", "120", "461168601842738790850"}},
      {"-9223372036854775808", {"-9223372036854775808", "120", "-461168601842738789900"}},
      {"184467440737095516170", {"184467440737095516170", "120", "461168601842738790850"}},
      {"-99999999999999999999", {"-99999999999999999999", "120", "-461168601842738789900"}},
      {"184467440737095516", {"184467440737095516", "120", "9223372036854776300"}},
      {"-184467440737095526", {"-184467440737095526", "120", "-9223372036854775800"}},
  };
  const Text_map db_set = Fresh_wiki([](Wiki_db& wiki) {
    wiki.set_user("Ann", "experience", "120");
    wiki.set_user("Bob", "level", "99");  // another user's row is never read
  });
  Wiki_db& wiki = Last_wiki();
  for (const Case& c : cases) {
    wiki.exec("delete from user_set where id = 'Ann' and name = 'level'");
    if (c.level) wiki.set_user("Ann", "level", *c.level);
    Request run;
    EXPECT_EQ(Get_level(run, db_set, "Ann"), c.expected) << c.level.value_or("(no row)");
  }
}

TEST_F(Lookup_test, LevelRowsAreReadPerUserWithDefaultsAndFailures) {
  struct Case {
    const char* what;
    std::function<void(Wiki_db&)> fill;
    const char* user;
    Level expected;
  };
  const Case cases[] = {
      {"no rows", [](Wiki_db&) {}, "Ann", {"0", "0", "500"}},
      {"empty user name", [](Wiki_db&) {}, "", {"0", "0", "500"}},
      {"level without experience",
       [](Wiki_db& w) { w.set_user("Ann", "level", "5"); },
       "Ann",
       {"5", "0", "750"}},
      {"experience as stored",
       [](Wiki_db& w) { w.set_user("Ann", "experience", " 12.5xp"); },
       "Ann",
       {"0", " 12.5xp", "500"}},
      {"the user name matches exactly",
       [](Wiki_db& w) { w.set_user("ann", "level", "5"); },
       "Ann",
       {"0", "0", "500"}},
      {"stored NULL level",
       [](Wiki_db& w) { w.set_user("Ann", "level", std::nullopt); },
       "Ann",
       {"", "", ""}},
      {"stored NULL experience",
       [](Wiki_db& w) {
         w.set_user("Ann", "level", "5");
         w.set_user("Ann", "experience", std::nullopt);
       },
       "Ann",
       {"", "", ""}},
      {"no user_set table", [](Wiki_db& w) { w.exec("drop table user_set"); }, "Ann", {"", "", ""}},
  };
  for (const Case& c : cases) {
    Request run;
    EXPECT_EQ(Get_level(run, Fresh_wiki(c.fill), c.user), c.expected) << c.what;
  }
}

TEST_F(Lookup_test, AdminAuthIsTheAclUnlessItIsExactlyUser) {
  struct Case {
    const char* user;
    std::optional<std::string> acl;  // none: a NULL value
    const char* expected;
  };
  const Case cases[] = {
      {"Boss", "owner", "owner"},
      {"Boss", "user", ""},
      {"Boss", "User", "User"},
      {"Boss", "user ", "user "},
      {"Boss", " user", " user"},
      {"Boss", "", ""},
      {"Boss", std::nullopt, ""},
      {"Nobody", "owner", ""},  // no row of their own: the ordinary group
      {"", "owner", "owner"},   // the empty text is a user name like any other
      // Names with "." or ":" are addresses, never looked up.
      {"b.oss", "owner", ""},
      {"bo:ss", "owner", ""},
  };
  const Text_map db_set = Fresh_wiki([](Wiki_db&) {});
  Wiki_db& wiki = Last_wiki();
  for (const Case& c : cases) {
    wiki.exec("delete from user_set");
    wiki.set_user(c.user == std::string("Nobody") ? "Boss" : c.user, "acl", c.acl);
    Request run;
    EXPECT_EQ(Get_admin_auth(run, db_set, c.user), c.expected)
        << c.user << " acl " << c.acl.value_or("NULL");
  }
}

TEST_F(Lookup_test, AdminAuthIsEmptyWithoutTheTable) {
  Request run;
  EXPECT_EQ(
      Get_admin_auth(run, Fresh_wiki([](Wiki_db& w) { w.exec("drop table user_set"); }), "Boss"),
      "");
  EXPECT_EQ(Get_admin_auth(run, Fresh_wiki([](Wiki_db&) {}, /*with_tables=*/false), "Boss"), "");
}

using Shown = Shown_contributor;

// The shared test users, and a display name for the administrator.
void Fill_users(Wiki_db& wiki) {
  Add_test_users(wiki);
  wiki.set_user("Boss", "user_name", "The Boss");
}

TEST_F(Lookup_test, PreprocessMasksAsTheWikiAsksExceptForAdministrators) {
  struct Case {
    const char* ip_view;         // "" : no row
    const char* user_name_view;  // "" : no row
    const char* ip;
    const char* my_ip;
    Shown expected;
  };
  const std::string hash_10001 = "5ae92f7525";  // first 10 digits of SHA-224("10.0.0.1")
  const Case cases[] = {
      // Addresses.
      {"", "", "10.0.0.1", "10.0.0.2", {"10.0.0.1", ""}},
      {"on", "", "10.0.0.1", "10.0.0.2", {hash_10001, "true"}},
      {"0", "", "10.0.0.1", "", {hash_10001, "true"}},
      {"on", "", "10.0.0.1", "10.0.0.1", {"10.0.0.1", ""}},
      {"on", "", "10.0.0.1", "10.0.0.1 ", {hash_10001, "true"}},
      {"on", "", "::1", "Cy", {"d3013e12d2", "true"}},
      {"on", "on", "10.0.0.1", "Boss", {"10.0.0.1", ""}},
      {"", "on", "10.0.0.1", "Cy", {"10.0.0.1", ""}},
      // User names with "." or ":" count as addresses.
      {"on", "", "j.doe", "Cy", {"b4ba40dc06", "true"}},
      {"", "on", "j.doe", "Cy", {"j.doe", ""}},
      {"", "", "j.doe", "Cy", {"j.doe", ""}},
      // Name masking.
      {"", "on", "Ann", "Cy", {"Someone", "true"}},
      {"", "yes", "Cy", "Ann", {"user", "true"}},
      {"", "on", "Ann", "Ann", {"Someone", "true"}},
      {"", "on", "", "Cy", {"user", "true"}},
      {"", "on", "Ann", "Boss", {"Annie <A&B> \"q\"", ""}},
      {"", "on", "Boss", "Boss", {"The Boss", ""}},
      // Names shown as the users chose, unescaped.
      {"on", "", "Ann", "Cy", {"Annie <A&B> \"q\"", ""}},
      {"", "", "Cy", "Ann", {"Cy", ""}},
      {"", "", "", "Ann", {"", ""}},
      {"", "", "ann", "", {"ann", ""}},
  };
  const Text_map db_set = Fresh_wiki(Fill_users);
  Wiki_db& wiki = Last_wiki();
  for (const Case& c : cases) {
    wiki.exec("delete from other");
    if (*c.ip_view) wiki.set_other("ip_view", c.ip_view);
    if (*c.user_name_view) wiki.set_other("user_name_view", c.user_name_view);
    Request run;
    EXPECT_EQ(IP_preprocess(run, db_set, c.ip, c.my_ip), c.expected)
        << "ip_view=" << c.ip_view << " user_name_view=" << c.user_name_view << " ip=" << c.ip
        << " my_ip=" << c.my_ip;
  }
}

TEST_F(Lookup_test, PreprocessGivesTwoEmptyTextsOnEveryFailedRead) {
  struct Case {
    const char* what;
    std::function<void(Wiki_db&)> fill;
    const char* ip;
    Shown expected;
    bool with_tables = true;
  };
  const Case cases[] = {
      {"NULL ip_view, user",
       [](Wiki_db& w) { w.set_other("ip_view", std::nullopt); },
       "Ann",
       {"", ""}},
      {"NULL ip_view, address",
       [](Wiki_db& w) { w.set_other("ip_view", std::nullopt); },
       "10.0.0.1",
       {"", ""}},
      {"NULL user_name_view, address",
       [](Wiki_db& w) { w.set_other("user_name_view", std::nullopt); },
       "10.0.0.1",
       {"", ""}},
      {"no other table", [](Wiki_db& w) { w.exec("drop table other"); }, "10.0.0.1", {"", ""}},
      {"NULL sub_user_name",
       [](Wiki_db& w) {
         w.set_other("user_name_view", "on");
         w.set_user("Ann", "sub_user_name", std::nullopt);
       },
       "Ann",
       {"", ""}},
      {"NULL user_name",
       [](Wiki_db& w) { w.set_user("Ann", "user_name", std::nullopt); },
       "Ann",
       {"", ""}},
      {"no user_set table, user",
       [](Wiki_db& w) { w.exec("drop table user_set"); },
       "Ann",
       {"", ""}},
      // An address needs no user row: the failed administrator lookup only
      // leaves the requester without privileges.
      {"no user_set table, address",
       [](Wiki_db& w) {
         w.exec("drop table user_set");
         w.set_other("ip_view", "on");
       },
       "10.0.0.1",
       {"5ae92f7525", "true"}},
      {"no tables at all", [](Wiki_db&) {}, "10.0.0.1", {"", ""}, /*with_tables=*/false},
      // Not a failure: a stored empty sub_user_name is shown as nothing.
      {"empty sub_user_name",
       [](Wiki_db& w) {
         w.set_other("user_name_view", "on");
         w.set_user("Ann", "sub_user_name", "");
       },
       "Ann",
       {"", "true"}},
  };
  for (const Case& c : cases) {
    Request run;
    EXPECT_EQ(IP_preprocess(run, Fresh_wiki(c.fill, c.with_tables), c.ip, "Boss"), c.expected)
        << c.what;
  }
}

TEST_F(Lookup_test, AFailedAdministratorLookupLeavesTheRequesterUnprivileged) {
  // Boss's acl is NULL: Boss reads as an ordinary requester, so masking applies.
  const Text_map db_set = Fresh_wiki([](Wiki_db& w) {
    w.set_other("ip_view", "on");
    w.set_other("user_name_view", "on");
    w.set_user("Boss", "acl", std::nullopt);
  });
  Request run;
  EXPECT_EQ(IP_preprocess(run, db_set, "10.0.0.1", "Boss"), (Shown{"5ae92f7525", "true"}));
  EXPECT_EQ(IP_preprocess(run, db_set, "Cy", "Boss"), (Shown{"user", "true"}));
}

// Every lookup sets up its own handle first, even where the contributor is an
// address that needs no read: a rejected connection string is reported once
// by each.
TEST(Lookup_connection, EachLookupReportsARejectedConnectionStringOnce) {
  const Text_map db_set = Decode_request_map(
      R"({"type":"mysql","name":"wiki/x","mysql_user":"u","mysql_pw":"pw-secret"})");
  Request run;
  const std::string error =
      Stdout_of([&] { EXPECT_EQ(Get_admin_auth(run, db_set, "10.0.0.1"), ""); });
  ASSERT_FALSE(error.empty());
  EXPECT_EQ(error.find('\n'), error.size() - 1) << error;
  EXPECT_EQ(error.find("pw-secret"), std::string::npos) << error;

  EXPECT_EQ(Stdout_of([&] { EXPECT_EQ(Get_admin_auth(run, db_set, "Boss"), ""); }), error);
  EXPECT_EQ(Stdout_of([&] {
              EXPECT_EQ(Get_level(run, db_set, "Ann"), (Level{"", "", ""}));
            }),
            error);
  EXPECT_EQ(Stdout_of([&] {
              EXPECT_EQ(IP_preprocess(run, db_set, "10.0.0.1", ""), (Shown{"", ""}));
            }),
            error);
  EXPECT_EQ(Stdout_of([&] { EXPECT_EQ(IP_parser(run, db_set, "Ann", ""), ""); }), error);
  EXPECT_EQ(Stdout_of([&] { EXPECT_EQ(Get_language(run, db_set, Caption::tool, false), ""); }),
            error);
}

}  // namespace
