// DB_connect and DB_change: which back end the settings select, the file or
// connection string they name, the error line for settings that cannot be
// used, and the two MySQL rewrites.
#include "route/tool/db_connect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "support/db_set_forms.h"
#include "support/scratch_dir.h"
#include "support/stdout_capture.h"

namespace {

// Keys that are not listed stay absent from the map, which lets the tests tell a missing type from
// an empty one.
Text_map Settings(std::initializer_list<std::pair<const char*, std::string>> members) {
  Text_map db_set;
  for (const auto& [key, value] : members) db_set.set(key, value);
  return db_set;
}

class Db_connect : public testing::Test {
 protected:
  // Declared before dir_, whose initial value is read from it; members are set in the order of
  // declaration.
  const Scratch_dir scratch_;
  const std::filesystem::path dir_ = scratch_.path();
};

// The ending is added even to a name that already has it, so "wiki.db" gives "wiki.db.db". A name
// that looks like a URI with a query is still one file name in the scratch directory.
TEST_F(Db_connect, SqliteOpensNameDotDbAtTheFirstPrepare) {
  Request run;
  struct Case {
    std::string name;
    std::string file;
  } cases[] = {
      {"wiki", "wiki.db"},
      {"wiki.db", "wiki.db.db"},
      {"file:odd?mode=memory", "file:odd?mode=memory.db"},  // a plain name, no URI
  };
  for (const Case& c : cases) {
    const std::filesystem::path file = dir_ / c.file;
    const Text_map db_set = Settings({{"type", "sqlite"}, {"name", (dir_ / c.name).string()}});
    // Lives outside the captured call, so the handle is still there for the checks and the prepare
    // that follow.
    std::optional<Db_handle> db;
    EXPECT_EQ(Stdout_of([&] {
                if (std::optional<Db_handle> made = DB_connect(run, db_set))
                  db.emplace(std::move(*made));
              }),
              "")
        << c.name;
    ASSERT_TRUE(db) << c.name;
    // Making the handle touches no file. The prepare below fails for lack of the table, yet it is
    // what creates the file.
    EXPECT_FALSE(std::filesystem::exists(file)) << "opened before the first prepare: " << c.file;
    // The engine creates the empty file; the wiki's tables are not there.
    EXPECT_FALSE(db->prepare("select title from data")) << c.name;
    EXPECT_TRUE(std::filesystem::exists(file)) << c.file;
    EXPECT_EQ(std::filesystem::file_size(file), 0u) << c.file;
  }
}

TEST_F(Db_connect, OnlyTheExactTypeSqliteSelectsSqlite) {
  Request run;
  // A database name holding "/" is a path for SQLite and a rejected
  // connection string for MySQL, so the error line tells the back end.
  const std::string name = (dir_ / "wiki").string();
  // The type is compared exactly: another letter case, a trailing space, the empty text and an
  // unknown name all go to MySQL.
  for (const char* type : {"SQLite", "sqlite ", "", "mysql", "postgres"}) {
    const std::string out = Stdout_of([&] {
      EXPECT_FALSE(DB_connect(run, Settings({{"type", type}, {"name", name}}))) << type;
    });
    // Searching backwards from position 0 can match only at the very start, so this asks whether
    // the output begins with the message.
    EXPECT_EQ(out.rfind("invalid MySQL connection string: ", 0), 0u) << type << ": " << out;
  }
  EXPECT_EQ(Stdout_of([&] { EXPECT_TRUE(DB_connect(run, Settings({{"name", "x"}}))); }), "");
  // The same name with the exact type is accepted, which shows that the type alone made the calls
  // above fail.
  EXPECT_EQ(Stdout_of([&] {
              EXPECT_TRUE(DB_connect(run, Settings({{"type", "sqlite"}, {"name", name}})));
            }),
            "");
}

// The settings fail on different values: a slash in the database name, parentheses in the host, a
// port above 65535, and a port with a letter after its digits.
TEST(Db_connect_mysql, RejectedSettingsWriteOneErrorLineOnEveryCall) {
  Request run;
  const std::string password = "Sup3r-Secret-PW";
  const Text_map settings[] = {
      Settings({{"type", "mysql"}, {"name", "a/b"}, {"mysql_pw", password}}),
      Settings({{"type", "mysql"},
                {"name", "wiki"},
                {"mysql_pw", password},
                {"mysql_host", "db(1)"},
                {"mysql_port", "3306"}}),
      Settings({{"type", "mysql"},
                {"name", "wiki"},
                {"mysql_pw", password},
                {"mysql_user", "reader"},
                {"mysql_host", "db"},
                {"mysql_port", "70000"}}),
      Settings({{"name", "wiki"}, {"mysql_pw", password}, {"mysql_port", "3306x"}}),
  };
  for (const Text_map& db_set : settings) {
    const std::string out = Stdout_of([&] {
      // Three calls in one capture: the line must come each time, not only for the first failure.
      for (int call = 0; call < 3; ++call) EXPECT_FALSE(DB_connect(run, db_set));
    });
    // If there is no line end, npos + 1 wraps to 0 and the line is empty, so one of the checks
    // below fails whatever was written.
    const std::string line = out.substr(0, out.find('\n') + 1);
    EXPECT_EQ(out, line + line + line);
    EXPECT_EQ(line.rfind("invalid MySQL connection string: ", 0), 0u) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    // Parts of the values are searched for, not just whole ones, so a message that quotes only a
    // piece of the password or settings is caught as well.
    for (const char* secret : {"Sup3r", "Secret", "reader", "wiki", "70000"}) {
      EXPECT_EQ(out.find(secret), std::string::npos) << out;
    }
  }
}

// The password is full of the separators of a connection string but lacks the sequence "@tcp(",
// which the next test shows to be rejected. Only handles are made and no statement is prepared, so
// no server has to answer.
TEST(Db_connect_mysql, AcceptedSettingsGiveAHandleSilently) {
  Request run;
  const Text_map settings[] = {
      Settings({}),  // the separators alone, with an empty database name
      Settings({{"type", "mysql"},
                {"name", "wiki"},
                {"mysql_user", "u:v"},
                {"mysql_pw", "p@tcp)x/y:z"},
                {"mysql_host", "localhost"},
                {"mysql_port", "1"}}),
  };
  for (const Text_map& db_set : settings) {
    EXPECT_EQ(Stdout_of([&] { EXPECT_TRUE(DB_connect(run, db_set)); }), "");
  }
}

TEST(Db_connect_mysql, EachCallJudgesItsOwnSettings) {
  Request run;
  // Calls alternate between accepted settings and settings that differ from
  // them in one value only, which the connection string then rejects.
  const Text_map accepted = Settings({{"type", "mysql"},
                                      {"name", "wiki"},
                                      {"mysql_user", "u"},
                                      {"mysql_pw", "p"},
                                      {"mysql_host", "h"},
                                      {"mysql_port", "1"}});
  // Each entry spoils one value. In the user and the password it is the sequence "@tcp(", which
  // would otherwise be taken for the start of the address.
  const std::pair<const char*, const char*> changes[] = {
      {"name", "a/b"},        {"mysql_user", "u@tcp("}, {"mysql_pw", "p@tcp("},
      {"mysql_host", "h(1)"}, {"mysql_port", "0"},
  };
  for (const auto& [key, value] : changes) {
    // A fresh copy for each change, so that no earlier change is carried along.
    Text_map rejected = accepted;
    rejected.set(key, value);
    // The order is accepted, rejected, accepted, rejected. A result remembered from the call
    // before, or looked up without the changed value, would be wrong in one of them.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(Stdout_of([&] { EXPECT_TRUE(DB_connect(run, accepted)); }), "") << key;
      const std::string out = Stdout_of([&] { EXPECT_FALSE(DB_connect(run, rejected)) << key; });
      EXPECT_EQ(out.rfind("invalid MySQL connection string: ", 0), 0u) << key << ": " << out;
    }
  }
}

// Here the type must be exactly "mysql" for anything to change, whereas DB_connect sends every
// type it does not know to MySQL. So "MySQL" and "mariadb" leave the text as it is.
TEST(Db_change, OnlyTypeMysqlRewritesTheSqliteOnlyPieces) {
  struct Case {
    const char* type;
    const char* data;
    const char* expected;
  };
  // Matching is by plain text, without regard to words or quotes. In "random(random())" the outer
  // call has no ")" right after its "(", so only the inner one changes. Two pieces written
  // together without a space are both replaced.
  const Case cases[] = {
      {"mysql", "select title from data order by random() limit 1",
       "select title from data order by rand() limit 1"},
      {"mysql", "where title collate nocase like ? or data collate nocase like ?",
       "where title collate utf8mb4_general_ci like ? or data collate utf8mb4_general_ci like ?"},
      // Inside a literal too; case-sensitive; replaced text is not searched again.
      {"mysql", "'random()' RANDOM() random( ) random()()", "'rand()' RANDOM() random( ) rand()()"},
      {"mysql", "collate NOCASE collate  nocase collate nocasecollate nocase",
       "collate NOCASE collate  nocase collate utf8mb4_general_cicollate utf8mb4_general_ci"},
      {"mysql", "random(random())", "random(rand())"},
      {"mysql", "", ""},
      {"sqlite", "order by random() collate nocase", "order by random() collate nocase"},
      {"", "order by random() collate nocase", "order by random() collate nocase"},
      {"MySQL", "order by random() collate nocase", "order by random() collate nocase"},
      {"mariadb", "order by random() collate nocase", "order by random() collate nocase"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DB_change(Settings({{"type", c.type}}), c.data), c.expected) << c.type << c.data;
  }
}

}  // namespace
