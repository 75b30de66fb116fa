// wiki_query --serve ... --check-config: the settings a service would run
// with, checked as it would use them, printed with status 0; or the first bad
// one named, with status 2. Nothing is served.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/scratch_dir.h"

namespace {

// Runs wiki_query with --serve and --check-config as a child process in a scratch folder and
// compares its exit status, standard output and standard error with expected text. Check_config
// builds the arguments and the environment, so a test states just what it changes, and Value_of
// then picks single settings out of the printed report. One test covers accepted settings, first
// the defaults and then chosen values; the other walks through a table of rejected ones. Both put
// real files in the scratch folder before the run, because the checks look at real paths.
Program_run Check_config(const Scratch_dir& work, const std::vector<std::string>& options,
                         const Environment_changes& environment = {}) {
  std::vector<std::string> argv{WIKI_QUERY_PATH, "--serve"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("--check-config");
  // Only what the test sets: the caller's own log or TLS settings stay out.
  Environment_changes changes{"WIKI_QUERY_LOG", "WIKI_QUERY_MYSQL_SSL_MODE",
                              "WIKI_QUERY_MYSQL_SSL_CA", "WIKI_QUERY_MYSQL_SERVER_PUBLIC_KEY"};
  changes.insert(changes.end(), environment.begin(), environment.end());
  return Run_program(argv, work.path(), changes);
}

// The value printed for `name`: the rest of its line after the padding.
std::string Value_of(const std::string& out, const std::string& name) {
  // rfind from position 0 can match at the very start alone, so it is a starts-with test for the
  // first line; a later line is found by the newline before it. With the space after it, the name
  // has to match whole.
  const std::size_t line = out.rfind(name + " ", 0) == 0 ? 0 : out.find("\n" + name + " ");
  if (line == std::string::npos) return "(not printed)";
  // `line` is the index of the newline before the name, or 0 on the first line, so line + 1 lies
  // inside the name either way. In "\nworkers   3\n" the first space is at 8, the value starts at
  // 11 and "3" is returned.
  const std::size_t start = out.find_first_not_of(' ', out.find(' ', line + 1));
  return out.substr(start, out.find('\n', start) - start);
}

TEST(CheckConfig, PrintsTheEffectiveSettings) {
  const Scratch_dir work;
  // The run with VERIFY_IDENTITY below expects status 0 with this file, which has a PEM header and
  // nothing after it.
  work.write_file("ca.pem", "-----BEGIN CERTIFICATE-----\n");
  const std::string socket = work.path() + "/wiki.sock";
  const std::string log = work.path() + "/query.log";

  const Program_run defaults = Check_config(work, {});
  EXPECT_EQ(defaults.status, 0) << defaults.err;
  EXPECT_EQ(defaults.err, "");
  const struct {
    const char* name;
    std::string value;
  } default_values[] = {
      {"socket", "passed by the service manager (socket activation)"},
      {"max-requests", "100000"},
      {"read-timeout", "10 s"},
      {"keep-alive", "5 s"},
      {"slow-log", "off"},
      {"WIKI_QUERY_LOG", "unset: failures are not logged"},
      {"WIKI_QUERY_MYSQL_SSL_MODE", "PREFERRED (unset)"},
      {"WIKI_QUERY_MYSQL_SSL_CA", "unset"},
      {"WIKI_QUERY_MYSQL_SERVER_PUBLIC_KEY", "unset: asked of the server"},
  };
  for (const auto& [name, value] : default_values) {
    EXPECT_EQ(Value_of(defaults.out, name), value) << name;
  }
  // The number depends on the machine, so just the end of the value is compared.
  EXPECT_TRUE(Value_of(defaults.out, "workers").ends_with(" (the usable CPUs)")) << defaults.out;

  // The printed values are normalized: "2.5" comes back as "2.5 s", and the mode given in lower
  // case comes back in capitals.
  const Program_run set =
      Check_config(work,
                   {socket, "--workers", "3", "--max-requests", "500", "--read-timeout", "2.5",
                    "--keep-alive", "1", "--slow-log", "0.25"},
                   {"WIKI_QUERY_LOG=" + log, "WIKI_QUERY_MYSQL_SSL_MODE=verify_identity",
                    "WIKI_QUERY_MYSQL_SSL_CA=" + work.path() + "/ca.pem"});
  EXPECT_EQ(set.status, 0) << set.err;
  const struct {
    const char* name;
    std::string value;
  } set_values[] = {
      {"socket", socket},
      {"workers", "3"},
      {"max-requests", "500"},
      {"read-timeout", "2.5 s"},
      {"keep-alive", "1 s"},
      {"slow-log", "0.25 s"},
      {"WIKI_QUERY_LOG", log},
      {"WIKI_QUERY_MYSQL_SSL_MODE", "VERIFY_IDENTITY"},
      {"WIKI_QUERY_MYSQL_SSL_CA", work.path() + "/ca.pem"},
  };
  for (const auto& [name, value] : set_values) EXPECT_EQ(Value_of(set.out, name), value) << name;
  // Checked, not served: nothing created, no socket bound.
  EXPECT_FALSE(std::filesystem::exists(log));
  // The folder for the socket exists, so a bind would have succeeded and left an entry at this
  // path.
  EXPECT_FALSE(std::filesystem::exists(socket));
}

TEST(CheckConfig, NamesTheFirstBadSetting) {
  const Scratch_dir work;
  work.write_file("plain", "");
  // The file can be read but holds another kind of PEM block, so the public key check gets as far
  // as the contents.
  work.write_file("not-a-key.pem", "-----BEGIN CERTIFICATE-----\n");
  // Opening a folder for writing fails with "Is a directory", the error one of the log rows
  // expects.
  ASSERT_EQ(::mkdir((work.path() + "/folder").c_str(), 0700), 0);
  const std::string missing = work.path() + "/no/such";
  // Each row is one run. The name of 120 bytes is over the limit because a socket address on Linux
  // has room for 108 bytes, the closing zero included.
  const struct {
    std::vector<std::string> options;
    Environment_changes environment;
    // Compared as the beginning of the message, so it may stop early, as the last row does before
    // the path.
    std::string said;
  } cases[] = {
      {{"--workers", "0"}, {}, "--workers: not a number of workers from 1 to 1024"},
      {{"--slow-log", "-1"}, {}, "--slow-log: not seconds above 0"},
      {{"--slow-log", "0"}, {}, "--slow-log: not seconds above 0"},
      {{"--keep-alive", "5s"}, {}, "--keep-alive: not seconds above 0"},
      {{"--tcp", "80"}, {}, "unknown option --tcp"},
      {{"a.sock", "b.sock"}, {}, "more than one socket path"},
      {{missing + "/s.sock"}, {}, "socket: the folder " + missing + ": No such file or directory"},
      {{work.path() + "/plain"},
       {},
       "socket: " + work.path() + "/plain exists and is not a socket"},
      {{std::string(120, 's')}, {}, "socket: the socket path must be 1 to 107 bytes"},
      {{},
       {"WIKI_QUERY_LOG=" + missing + "/query.log"},
       "WIKI_QUERY_LOG: cannot open " + missing + "/query.log: No such file or directory"},
      {{},
       {"WIKI_QUERY_LOG=" + work.path() + "/folder"},
       "WIKI_QUERY_LOG: cannot open " + work.path() + "/folder: Is a directory"},
      {{},
       {"WIKI_QUERY_MYSQL_SSL_MODE=DISABLED"},
       "WIKI_QUERY_MYSQL_SSL_MODE: \"DISABLED\" is not PREFERRED, REQUIRED, VERIFY_CA or "
       "VERIFY_IDENTITY"},
      {{},
       {"WIKI_QUERY_MYSQL_SSL_MODE=VERIFY_CA"},
       "WIKI_QUERY_MYSQL_SSL_MODE VERIFY_CA needs WIKI_QUERY_MYSQL_SSL_CA"},
      {{},
       {"WIKI_QUERY_MYSQL_SSL_MODE=VERIFY_CA", "WIKI_QUERY_MYSQL_SSL_CA=" + missing},
       "WIKI_QUERY_MYSQL_SSL_CA: cannot read " + missing + ": No such file or directory"},
      {{},
       {"WIKI_QUERY_MYSQL_SERVER_PUBLIC_KEY=" + work.path() + "/not-a-key.pem"},
       "WIKI_QUERY_MYSQL_SERVER_PUBLIC_KEY: " + work.path() +
           "/not-a-key.pem holds no PEM RSA public key"},
      {{},
       {"WIKI_QUERY_LOG=" + work.path() + "/plain/query.log"},
       "WIKI_QUERY_LOG: cannot open " + work.path() + "/plain/query.log: Not a directory"},
      // Two bad settings: the log comes first.
      {{},
       {"WIKI_QUERY_LOG=" + missing + "/query.log", "WIKI_QUERY_MYSQL_SSL_MODE=bogus"},
       "WIKI_QUERY_LOG: cannot open"},
  };
  for (const auto& c : cases) {
    const Program_run run = Check_config(work, c.options, c.environment);
    EXPECT_EQ(run.status, 2) << c.said;
    EXPECT_EQ(run.out, "") << c.said;
    const std::string head = "wiki_query --serve --check-config: " + c.said;
    EXPECT_EQ(run.err.substr(0, head.size()), head) << run.err;
    // The first newline must be the last character. If err were empty, find would give npos and
    // size() - 1 would wrap round to the same number, so it is the comparison above that catches a
    // silent run.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
  }
}

}  // namespace
