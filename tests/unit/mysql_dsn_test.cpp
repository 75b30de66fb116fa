// The MySQL connection-string parser: what it accepts, how it splits it, and
// that a rejection names its reason without quoting the string.
#include "sql/mysql_dsn.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Mysql_dsn, AcceptedStringsSplitIntoTheirParts) {
  struct Case {
    std::string dsn;
    sql::Mysql_address expected;
  };
  const Case cases[] = {
      {"wiki:pw@tcp(db.example:3307)/wiki", {"wiki", "pw", "db.example", 3307, "wiki"}},
      // All settings missing: the separators alone.
      {":@tcp(:)/", {"", "", "127.0.0.1", 3306, ""}},
      {":@tcp(:)/wiki", {"", "", "127.0.0.1", 3306, "wiki"}},
      {"u:@tcp(localhost:)/d", {"u", "", "localhost", 3306, "d"}},
      // The password may hold the string's own separators, except "@tcp(".
      {"u:p:q@x/y)z(@tcp(h:1)/d", {"u", "p:q@x/y)z(", "h", 1, "d"}},
      {"u:p@tcp(::1:3306)/d", {"u", "p", "::1", 3306, "d"}},
      // The bracketed IPv6 form gives the address inside the brackets.
      {"u:p@tcp([::1]:3306)/d", {"u", "p", "::1", 3306, "d"}},
      {"u:p@tcp([fe80::1%eth0]:)/d", {"u", "p", "fe80::1%eth0", 3306, "d"}},
      {"u:p@tcp([]:1)/d", {"u", "p", "[]", 1, "d"}},
      {"u:p@tcp([::1:1)/d", {"u", "p", "[::1", 1, "d"}},
      {"u:p@tcp(h:065535)/d", {"u", "p", "h", 65535, "d"}},
      {"u:p@tcp( h :3306)/d b-ü.:@", {"u", "p", " h ", 3306, "d b-ü.:@"}},
  };
  for (const Case& c : cases) {
    const sql::Parsed_dsn parsed = sql::Parse_mysql_dsn(c.dsn);
    // The address is optional and is dereferenced below, so a rejected string must end the test
    // here.
    ASSERT_TRUE(parsed.address) << c.dsn << ": " << parsed.error;
    EXPECT_EQ(parsed.error, "") << c.dsn;
    EXPECT_EQ(parsed.address->user, c.expected.user) << c.dsn;
    // The password has a type of its own and is compared through its text.
    EXPECT_EQ(parsed.address->password.text(), c.expected.password.text()) << c.dsn;
    EXPECT_EQ(parsed.address->host, c.expected.host) << c.dsn;
    EXPECT_EQ(parsed.address->port, c.expected.port) << c.dsn;
    EXPECT_EQ(parsed.address->database, c.expected.database) << c.dsn;
  }
}

TEST(Mysql_dsn, RejectedStringsNameTheReasonButNeverTheirContent) {
  // Every string carries the same distinctive password, which the error text
  // must not repeat, nor the user, host or database.
  const std::string password = "Pw_Zk9-secret";
  struct Case {
    std::string dsn;
    // Part of the error is enough; the match is a substring search.
    std::string reason;
  };
  // The first "@tcp(" opens the address, so a second one puts a "(" into the host and is rejected
  // as that. The last "/" starts the database name: in "Hst:3306)/Db)/name" the address runs on to
  // the second ")" and therefore holds the first. A port must be digits only and lie from 1 to
  // 65535, however long the number is. The NUL is added as a std::string because a literal would
  // end there.
  const Case cases[] = {
      {"Usr:" + password + "@tcp(Hst:3306)/Db/name", "the name holds '/'"},
      {"Usr:" + password + "@tcp(Hst:3306)/Db)/name", "the host or port holds '(' or ')'"},
      {"Usr:" + password + "@tcp(Hst:3306)", "no '/' before the database name"},
      {"Usr:" + password + "@udp(Hst:3306)/Db", "no '@tcp(' opens the address"},
      {"Usr:" + password + "@tcp(Hst:3306/Db", "does not end in ')'"},
      {"Usr:" + password + "@tcp(Hs(t:3306)/Db", "the host or port holds '(' or ')'"},
      {"Usr:" + password + "@tcp(Hs)t:3306)/Db", "the host or port holds '(' or ')'"},
      {"Usr:" + password + "@tcp(Hst:33(06)/Db", "the host or port holds '(' or ')'"},
      {"Usr:" + password + "@tcp(Hst@tcp(:3306)/Db", "the host or port holds '(' or ')'"},
      {"Usr:a@tcp(b" + password + "@tcp(Hst:3306)/Db", "the host or port holds '(' or ')'"},
      {"Usr:" + password + "@tcp(Hst)/Db", "no ':' between host and port"},
      {"Usr" + password + "@tcp(Hst:3306)/Db", "no ':' between user and password"},
      {"Usr:" + password + "@tcp(Hst:0)/Db", "the port is not a number from 1 to 65535"},
      {"Usr:" + password + "@tcp(Hst:65536)/Db", "the port is not a number from 1 to 65535"},
      {"Usr:" + password + "@tcp(Hst:99999999999999999999999)/Db", "the port is not"},
      {"Usr:" + password + "@tcp(Hst:-1)/Db", "the port is not"},
      {"Usr:" + password + "@tcp(Hst:+1)/Db", "the port is not"},
      {"Usr:" + password + "@tcp(Hst: 3306)/Db", "the port is not"},
      {"Usr:" + password + "@tcp(Hst:3306 )/Db", "the port is not"},
      {"Usr:" + password + "@tcp(Hst:0x10)/Db", "the port is not"},
      {"Usr:" + password + "@tcp(Hst:3306)/Db" + std::string(1, '\0') + "x", "NUL byte"},
      {"", "no '/' before the database name"},
  };
  for (const Case& c : cases) {
    const sql::Parsed_dsn parsed = sql::Parse_mysql_dsn(c.dsn);
    EXPECT_FALSE(parsed.address) << c.dsn;
    // rfind from position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(parsed.error.rfind("invalid MySQL connection string: ", 0), 0u) << parsed.error;
    EXPECT_NE(parsed.error.find(c.reason), std::string::npos) << c.dsn << ": " << parsed.error;
    // The password is looked for in two halves, so that quoting only a part of it fails too. The
    // port 3306 must not be repeated either.
    for (const char* part : {"Pw_Zk9", "secret", "Usr", "Hst", "Db", "3306"}) {
      EXPECT_EQ(parsed.error.find(part), std::string::npos) << c.dsn << ": " << parsed.error;
    }
  }
}

}  // namespace
