// WIKI_QUERY_LOG: one line per failure cause (SQLite, MySQL, the language
// file, a route name that matches none), with its time, route, back end,
// source, code and message; never the password; and nothing changes on
// standard output or error, set or not, but for a log that cannot be opened,
// said once on standard error.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "json/request_decoder.h"
#include "support/batch_process.h"
#include "support/closed_port.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/serve_process.h"
#include "support/wiki_db.h"

namespace {

// Never a password the test server accepts; it must never reach any output.
constexpr char kDistinctivePassword[] = "Quokka-7c1e-Dw9";

// Reads in binary mode, so the bytes arrive unchanged. A file that cannot be opened gives the
// empty text, so comparing with "" also holds for a log that was never created.
std::string File_content(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Joins the JSON from plain pieces without escaping, so no argument may contain a quote or a
// backslash. The port is written as a JSON string, the type the program expects for its settings.
std::string Mysql_db_set(const Mysql_test_server& server, const std::string& database,
                         const std::string& user, const std::string& password, unsigned port) {
  return R"({"type":"mysql","name":")" + database + R"(","mysql_user":")" + user +
         R"(","mysql_pw":")" + password + R"(","mysql_host":")" + server.host +
         R"(","mysql_port":")" + std::to_string(port) + R"("})";
}

// Makes a host or file name match itself inside a Cause's pattern by putting a backslash before
// each special character. In the replacement, $& stands for the character matched: "wiki.db"
// becomes "wiki\.db".
std::string Escaped(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// One failure: the request that meets it and what its log line says after
// "route=" (a regular expression).
struct Cause {
  std::string label;
  // The command line after the program's name: for a normal request the route, the database
  // settings and the request, the last two as JSON.
  std::vector<std::string> args;
  // Has to match the rest of the line completely, so brackets and dots meant literally need a
  // backslash. Check adds the closing newline.
  std::string line;
  std::vector<std::string> secrets{};  // passwords the run knows
};

// Runs the real program in a scratch folder and compares what it says with and without a log. Most
// tests describe a failure as a Cause and give it to Check, which makes the four runs and matches
// the line. Tests whose failures write several lines, or whose log cannot be opened, start their
// own runs but share the folder, and the counter where they need fresh log names.
class Diagnostics : public testing::Test {
 protected:
  Program_run Run(const Cause& cause, const Environment_changes& environment) const {
    return Run_wiki_query(cause.args, work_.path(), environment);
  }

  // Unset, empty, a file and "stderr": the same output on both streams
  // (plus the line, for "stderr"); the file gets exactly the one line.
  void Check(const Cause& cause) const {
    SCOPED_TRACE(cause.label);
    // Each call gets a log of its own; lines left from an earlier cause would break the match of
    // the whole file.
    const std::string log = work_.path() + "/" + std::to_string(++runs_) + ".log";
    // The request is run four times, so it must fail in the same way each time. One that changes
    // what the next run finds, such as by creating the database file, needs a cleanup between
    // runs, as in DeadEndsLeaveAHint.
    const Program_run unset = Run(cause, {});
    const Program_run empty = Run(cause, {"WIKI_QUERY_LOG="});
    const Program_run to_file = Run(cause, {"WIKI_QUERY_LOG=" + log});
    const Program_run to_stderr = Run(cause, {"WIKI_QUERY_LOG=stderr"});
    EXPECT_EQ(unset.status, 0);
    EXPECT_EQ(unset.err, "");
    // The unset run is the reference. The status stays 0 although the request fails, since the
    // failure is told in the log and not by the exit.
    for (const Program_run* run : {&empty, &to_file, &to_stderr}) {
      EXPECT_EQ(run->out, unset.out);
      EXPECT_EQ(run->status, 0);
    }
    EXPECT_EQ(empty.err, "");
    EXPECT_EQ(to_file.err, "");

    // The time and the process number differ from run to run, so they are matched by shape;
    // LineTimeIsTheCurrentUtcTime checks the time's value.
    const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ wiki_query pid=\d+ route=)" +
                          cause.line + "\n");
    const std::string logged = File_content(log);
    // regex_match has to use up the whole text, and a dot does not match a newline, so a second
    // line fails even where the pattern ends in ".*".
    EXPECT_TRUE(std::regex_match(logged, line)) << logged;
    EXPECT_TRUE(std::regex_match(to_stderr.err, line)) << to_stderr.err;
    for (const std::string& secret : cause.secrets) {
      // An empty secret would be found at position 0 of any text, so the search below would say
      // nothing about a leak.
      ASSERT_FALSE(secret.empty());
      // The streams not listed here were compared above, either with the empty text or with an
      // output that is listed.
      for (const std::string* text : {&logged, &to_stderr.err, &to_stderr.out, &to_file.out}) {
        EXPECT_EQ(text->find(secret), std::string::npos) << *text;
      }
    }
  }

  Scratch_dir work_;
  // Mutable because Check is const and still has to count its calls.
  mutable int runs_ = 0;
};

TEST_F(Diagnostics, SqliteFailuresAreLogged) {
  const std::unique_ptr<Wiki_db> wiki = Make_test_wiki("sqlite", "diagnostics_sqlite");
  // Just the file's own name is fixed; the folder before it is matched by \S*, so its path must
  // contain no space.
  const std::string file = Escaped("diagnostics_sqlite.db");
  // Computing the column overflows while the row is read, after a clean prepare.
  wiki->exec(
      "drop table topic; drop table data; create view data as select 'Main' as title, "
      "abs(-9223372036854775808) as data");
  // One failure for each step of a query: prepare, open and step. The missing folder makes open
  // fail because SQLite creates a missing file but not the folders above it.
  const Cause causes[] = {
      {"missing table",
       {"api_topic", wiki->db_set_json(), R"({"topic_num":"1"})"},
       "api_topic backend=sqlite source=\\S*" + file +
           " step=prepare code=1 message=no such table: topic"},
      {"file cannot be opened",
       {"api_w_random", R"({"type":"sqlite","name":"no/such/dir/wiki"})"},
       "api_w_random backend=sqlite source=no/such/dir/wiki\\.db step=open code=14 "
       "message=unable to open database file"},
      {"row cannot be read",
       {"api_w_raw", wiki->db_set_json(), R"({"name":"Main"})"},
       "api_w_raw backend=sqlite source=/\\S*" + file +
           " step=step code=1 message=integer overflow"},
  };
  for (const Cause& cause : causes) Check(cause);
}

TEST_F(Diagnostics, LookupFailuresAreLoggedOncePerCause) {
  const std::unique_ptr<Wiki_db> wiki = Make_test_wiki("sqlite", "diagnostics_language");
  // Three contributors ask for the caption and their settings: the reply gets
  // the error text each time, the log one line.
  for (const char* id : {"1", "2", "3"}) {
    wiki->insert("topic", {{"code", "1"},
                           {"id", id},
                           {"data", "x"},
                           {"date", "d"},
                           {"ip", std::string("User") + id},
                           {"block", ""},
                           {"top", ""}});
  }
  // The wiki now asks for lang/xx.json, which does not exist yet. The checks below depend on their
  // order: the file is first absent, then of the wrong shape, then good.
  wiki->set_other("language", "xx");
  const std::vector<std::string> topic{"api_topic", wiki->db_set_json(), R"({"topic_num":"1"})"};
  Check({"missing", topic,
         "api_topic backend=language source=\\./lang/xx\\.json step=open code=2 "
         "message=No such file or directory"});
  // Valid JSON, but with a number where a text is needed, so the file opens and the failure moves
  // on to the decode step.
  work_.write_file("lang/xx.json", R"({"tool":1})");
  Check({"undecodable", topic,
         "api_topic backend=language source=\\./lang/xx\\.json step=decode code=0 "
         "message=not a JSON object of texts"});
  // A good file ends the language failures, which leaves the settings lookup as the one cause. The
  // table is dropped this late because its absence would have added a second line to the two logs
  // before.
  work_.write_file("lang/xx.json", R"({"tool":"tool"})");
  wiki->exec("drop table user_set");
  Check({"settings of every contributor", topic,
         "api_topic backend=sqlite source=\\S+ step=prepare code=1 "
         "message=no such table: user_set"});
}

TEST_F(Diagnostics, RejectedConnectionStringIsLoggedWithoutTheSettings) {
  // The settings are turned down before any connection is tried, so there is no source to name and
  // the line has "-". The message ends in a wildcard; the list of secrets is what proves that the
  // password is not inside it.
  Check({"rejected",
         {"api_w_random", std::string(R"({"type":"mysql","name":"a/b","mysql_pw":")") +
                              kDistinctivePassword + R"("})"},
         "api_w_random backend=mysql source=- step=settings code=0 "
         "message=invalid MySQL connection string: .*",
         {kDistinctivePassword}});
}

// Nothing is written and the status stays 0, as the wiki's server expects;
// the log says why. --help and --version are not failures.
TEST_F(Diagnostics, ARouteNameThatMatchesNoneIsLogged) {
  // Shared end of the expected lines. The brackets are escaped because this text becomes part of a
  // regular expression.
  const std::string line =
      " backend=process source=- step=route code=0 message=no route has this name \\(compared "
      "byte for byte, letter case included; wiki_query --help lists them\\): nothing is written";
  Check({"a handler's name", {"api_thread", "{}", "{}"}, "api_thread" + line});
  Check({"another letter case", {"API_W_RAW", "{}", "{}"}, "API_W_RAW" + line});
  // The name is logged as given, trailing space included, so two spaces stand before "backend" in
  // this line.
  Check({"a trailing space", {"api_topic ", "{}", "{}"}, "api_topic " + line});
  // Without --serve in front, this option is taken for a route name like any other first argument.
  Check({"an option no mode has", {"--check-config"}, "--check-config" + line});
  const std::string log = work_.path() + "/options.log";
  for (const char* option : {"--help", "--version"}) {
    const Program_run run = Run_wiki_query({option}, work_.path(), {"WIKI_QUERY_LOG=" + log});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out, "");
  }
  // Both runs were given the same log, and neither may have written to it; it makes no difference
  // whether the file exists.
  EXPECT_EQ(File_content(log), "");
}

TEST_F(Diagnostics, MysqlFailuresAreLoggedWithoutThePassword) {
  const std::unique_ptr<Wiki_db> wiki = Make_test_wiki("mysql", "diagnostics_mysql");
  // Without a wiki there is nothing to run on, and the return has to come before the server is
  // dereferenced on the next line.
  if (!wiki) return;
  const Mysql_test_server server = *Find_mysql_test_server();
  // As Make_test_wiki names it.
  const std::string database = Decode_request_map(wiki->db_set_json()).get("name");
  // The start of source= for MySQL, host:port/, to which each cause adds the database name.
  const std::string place = Escaped(server.host) + ":" + std::to_string(server.port) + "/";
  // The server without TLS turns away the account that must use it.
  const char* plain_port = std::getenv("WIKI_TEST_MYSQL_PLAIN_PORT");
  const char* tls_user = std::getenv("WIKI_TEST_MYSQL_TLS_USER");
  // An assertion rather than an expectation, because the code below would otherwise build strings
  // from null pointers.
  ASSERT_TRUE(plain_port != nullptr && tls_user != nullptr) << "tests/mariadb/server.sh env";
  const unsigned tls_refusing_port = static_cast<unsigned>(std::stoul(plain_port));
  // Both tables go first: topic has to be missing for one cause, and the name data has to be free
  // for the view. The function raises its error when it is called and not when the view is
  // created, so the query prepares well and fails at the execute step.
  wiki->exec(
      "drop table topic; drop table data; create function wq_boom() returns text not deterministic "
      "begin "
      "signal sqlstate '45000' set message_text = 'boom in the view'; return ''; end; "
      "create view data as select 'Main' as title, wq_boom() as data");
  const std::string raw = R"({"name":"Main"})";
  const auto db_set = [&](const std::string& name, const std::string& user,
                          const std::string& password, unsigned port) {
    return Mysql_db_set(server, name, user, password, port);
  };
  const std::vector<std::string> secrets{kDistinctivePassword, server.password};

  // The first four causes fail while connecting and the last two at prepare and execute. The
  // unreachable server may report 2002 or 2003, both of which mean that no connection was made,
  // and its port is matched as \d+ because Closed_port picks it. The database name goes into the
  // patterns unescaped, so it must hold no special characters.
  const Cause causes[] = {
      {"wrong password",
       {"api_w_raw", db_set(database, server.user, kDistinctivePassword, server.port), raw},
       "api_w_raw backend=mysql source=" + place + database +
           " step=connect code=1045 message=Access denied for user '" + server.user + "'.*"},
      {"missing database",
       {"api_w_raw", db_set(database + "_gone", server.user, server.password, server.port), raw},
       "api_w_raw backend=mysql source=" + place + database +
           "_gone step=connect code=1049 message=Unknown database '" + database + "_gone'"},
      {"unreachable server",
       {"api_w_raw", db_set(database, server.user, kDistinctivePassword, Closed_port()), raw},
       "api_w_raw backend=mysql source=" + Escaped(server.host) + ":\\d+/" + database +
           " step=connect code=200[23] message=Can't connect to server on .*"},
      {"TLS refused",
       {"api_w_raw", db_set(database, tls_user, kDistinctivePassword, tls_refusing_port), raw},
       "api_w_raw backend=mysql source=" + Escaped(server.host) + ":" + plain_port + "/" +
           database + " step=connect code=1045 message=Access denied for user '" +
           std::string(tls_user) + "'.*"},
      {"missing table",
       {"api_topic", db_set(database, server.user, server.password, server.port),
        R"({"topic_num":"1"})"},
       "api_topic backend=mysql source=" + place + database +
           " step=prepare code=1146 message=Table '" + database + ".topic' doesn't exist"},
      {"query fails",
       {"api_w_raw", db_set(database, server.user, server.password, server.port), raw},
       "api_w_raw backend=mysql source=" + place + database +
           " step=execute code=1644 message=boom in the view"},
  };
  for (const Cause& cause : causes) Check(cause);
}

// Settings that are valid but name another database than the wiki meant: the
// log says why, in lines of their own; standard output stays the same.
TEST_F(Diagnostics, DeadEndsLeaveAHint) {
  // The path is absolute and has no extension; the program adds ".db" to it.
  const std::string missing = work_.path() + "/wikii";
  const std::string raw = R"({"name":"Main"})";
  // Starts each expected line; the time and the process number are matched loosely, the route
  // exactly.
  const std::string head = "\\S+ wiki_query pid=\\d+ route=api_w_raw ";
  struct Dead_end {
    std::string label;
    std::string db_set;
    std::string created;  // the file the run creates, removed before each run
    // What follows the route in each line, in the order in which the lines are written: hints
    // about the settings come before the failure they lead to.
    std::vector<std::string> lines;
  };
  // In the third row the number 7 reads as the empty text, so the file is called just ".db"; its
  // mysql_port is a number too but gets no hint, because SQLite does not read it. In the fourth
  // row mysql_port stands twice, as a number and then as a string, and no hint about it is
  // expected: the later one counts. The two calls of Closed_port may differ, which \d+ allows.
  const Dead_end dead_ends[] = {
      {"a file that did not exist",
       R"({"type":"sqlite","name":")" + missing + R"("})",
       missing + ".db",
       {"backend=sqlite source=\\S+/wikii\\.db step=open code=0 message=the file did not exist "
        "and was created empty: check \"name\" and the working directory",
        "backend=sqlite source=\\S+/wikii\\.db step=prepare code=1 message=no such table: data"}},
      {"a name ending in .db",
       R"({"type":"sqlite","name":")" + missing + R"(.db"})",
       missing + ".db.db",
       {"backend=sqlite source=\\S+/wikii\\.db\\.db step=settings code=0 message=hint: \"name\" "
        "ends in \"\\.db\", and \"\\.db\" is added to it: the file is \\S+/wikii\\.db\\.db; "
        "\"name\":\"\\S+/wikii\" opens \\S+/wikii\\.db",
        "backend=sqlite source=\\S+/wikii\\.db\\.db step=open code=0 message=the file did not "
        "exist.*",
        "backend=sqlite source=\\S+/wikii\\.db\\.db step=prepare code=1 message=no such table: "
        "data"}},
      {"settings that are not strings, of those the back end reads",
       R"({"type":"sqlite","name":7,"mysql_port":3306})",
       work_.path() + "/.db",
       {"backend=sqlite source=- step=settings code=0 message=hint: \"name\" is a number, not a "
        "string, and reads as the empty text: give it as a JSON string",
        "backend=sqlite source=\\S*/?\\.db step=open code=0 message=the file did not exist.*",
        "backend=sqlite source=\\S*/?\\.db step=prepare code=1 message=no such table: data"}},
      {"a server's port as a number, its user as an array",
       R"({"type":"mysql","name":"wiki","mysql_host":"127.0.0.1","mysql_port":)" +
           std::to_string(Closed_port()) + R"(,"mysql_port":")" + std::to_string(Closed_port()) +
           R"(","mysql_user":["wiki"],"mysql_pw":"x"})",
       "",
       {"backend=mysql source=- step=settings code=0 message=hint: \"mysql_user\" is an array, "
        "not a string, and reads as the empty text: give it as a JSON string",
        "backend=mysql source=127\\.0\\.0\\.1:\\d+/wiki step=connect code=200[23] .*"}},
      {"sqlite in capitals",
       R"({"type":"SQLite","name":"wiki","mysql_host":"127.0.0.1","mysql_port":")" +
           std::to_string(Closed_port()) + R"("})",
       "",
       {"backend=mysql source=- step=settings code=0 message=hint: \"type\" is \"SQLite\", and "
        "only \"sqlite\" in lower case selects SQLite: these settings name a MySQL server",
        "backend=mysql source=127\\.0\\.0\\.1:\\d+/wiki step=connect code=200[23] .*"}},
  };
  for (const Dead_end& dead_end : dead_ends) {
    SCOPED_TRACE(dead_end.label);
    const std::vector<std::string> args{"api_w_raw", dead_end.db_set, raw};
    const std::string log = work_.path() + "/" + std::to_string(++runs_) + ".log";
    // A run leaves the database file behind, and the next one would then not log that it did not
    // exist, so it is removed before both runs. For the MySQL rows the path is empty, and the
    // removal fails without effect.
    std::remove(dead_end.created.c_str());
    const Program_run unlogged = Run_wiki_query(args, work_.path());
    std::remove(dead_end.created.c_str());
    const Program_run logged = Run_wiki_query(args, work_.path(), {"WIKI_QUERY_LOG=" + log});
    EXPECT_EQ(logged.out, unlogged.out);
    EXPECT_EQ(logged.status, 0);
    if (!dead_end.created.empty()) {
      // SQLite keeps a new database at zero bytes until something is written to it, so an empty
      // file shows that the failed request stored nothing.
      EXPECT_EQ(File_content(dead_end.created), "");
    }
    std::string expected;
    // With the head and a newline on each line, the match below demands exactly these lines in
    // this order, with nothing between or after them.
    for (const std::string& line : dead_end.lines) expected += head + line + "\n";
    const std::string written = File_content(log);
    EXPECT_TRUE(std::regex_match(written, std::regex(expected))) << written;
  }
}

TEST_F(Diagnostics, LineTimeIsTheCurrentUtcTime) {
  const std::string log = work_.path() + "/time.log";
  // The clock is read on both sides of the run. The times are whole seconds and may all be equal,
  // hence the comparisons with "less or equal".
  const std::time_t before = std::time(nullptr);
  const Program_run run =
      Run_wiki_query({"api_w_random", R"({"type":"sqlite","name":"no/such/dir/wiki"})"},
                     work_.path(), {"WIKI_QUERY_LOG=" + log});
  const std::time_t after = std::time(nullptr);
  EXPECT_EQ(run.status, 0);
  std::tm written{};
  // strptime stops after the Z and leaves the rest of the line unread; a null result means that
  // the log does not start with a time of this form.
  ASSERT_NE(::strptime(File_content(log).c_str(), "%Y-%m-%dT%H:%M:%SZ", &written), nullptr);
  // timegm takes the fields as UTC. mktime would take them as local time: in a zone two hours
  // ahead of UTC, 12:00:00Z would come out two hours early and fail the first comparison.
  const std::time_t logged = ::timegm(&written);
  EXPECT_LE(before, logged);
  EXPECT_LE(logged, after);
}

// Said once on standard error, whatever the mode: a one-shot run, a
// co-process over many requests, a service's supervisor for all its workers.
// Standard output stays byte for byte the same.
TEST_F(Diagnostics, ALogThatCannotBeOpenedIsSaidOnceOnStandardError) {
  const std::string fifo = work_.path() + "/fifo";
  // The FIFO never gets a reader in this test. Opening one for writing without blocking then fails
  // at once with "No such device or address".
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = work_.path() + "/no/such/dir/log";
  // This request meets a failure that would be logged, while the next one has nothing to log. Both
  // must give the same notice, so it depends on opening the log and not on having a line to write.
  const std::vector<std::string> failing{"api_w_random",
                                         R"({"type":"sqlite","name":"no/such/dir/wiki"})"};
  const std::vector<std::string> hash{"api_func_sha224", "text"};
  const struct {
    std::string log;
    std::string error;
  } logs[] = {
      {missing, "No such file or directory"},
      // A FIFO that nobody reads would block a plain open() for ever.
      {fifo, "No such device or address"},
  };
  for (const auto& [log, error] : logs) {
    SCOPED_TRACE(log);
    const std::string said = "wiki_query: WIKI_QUERY_LOG=" + log + " cannot be opened: " + error +
                             "; nothing is logged\n";
    for (const std::vector<std::string>& request : {failing, hash}) {
      const auto start = std::chrono::steady_clock::now();
      const Program_run run = Run_wiki_query(request, work_.path(), {"WIKI_QUERY_LOG=" + log});
      // The limit covers the start and the end of the process too, so it is far above what a run
      // needs.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
      // A second run without a log setting gives the output to compare with.
      EXPECT_EQ(run.out, Run_wiki_query(request, work_.path()).out);
      EXPECT_EQ(run.err, said);
      EXPECT_EQ(run.status, 0);
    }
    // One process answers six requests, three of them failing, and its standard error must still
    // be a single notice.
    Batch_process batch(work_.path(), {"WIKI_QUERY_LOG=" + log});
    for (int round = 0; round < 3; ++round) {
      EXPECT_TRUE(batch.ask(failing).has_value());
      EXPECT_TRUE(batch.ask(hash).has_value());
    }
    // The end of its input tells the process to finish, so this comes before the wait; err is read
    // after the exit, when it is complete.
    batch.close_input();
    EXPECT_EQ(batch.wait(), 0);
    EXPECT_EQ(batch.err(), said);
  }
  // Three workers and six failing requests: if each worker spoke for itself, the notice would
  // appear more than once.
  Serve_process service(work_.path(), {"--workers", "3"}, {"WIKI_QUERY_LOG=" + missing});
  for (int round = 0; round < 6; ++round) EXPECT_TRUE(service.ask(failing).has_value());
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(), 0);
  const std::string said = "wiki_query: WIKI_QUERY_LOG=" + missing +
                           " cannot be opened: No such file or directory; nothing is logged\n";
  const std::string err = service.err();
  // A service may say other things on standard error, so the notice is searched for instead of
  // comparing the whole text.
  EXPECT_NE(err.find(said), std::string::npos) << err;
  // The first and the last occurrence at the same position mean that there is exactly one. Without
  // any, both would be npos and equal, which is why the line above comes first.
  EXPECT_EQ(err.find(said), err.rfind(said)) << err;
}

}  // namespace
