// What an operator types by hand: --help, which names every mode, route and
// option, --version, options refused by name, and the names that stay
// silent.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/scratch_dir.h"

namespace {

// Runs the built wiki_query program with hand-typed arguments and compares exit status, standard
// output and standard error with what is expected. The text of --help is used twice: it is
// searched for fixed entries, and its section on --serve options is parsed so that each listed
// option can be passed back to the program. Mistakes after --serve or --batch must end with status
// 2 and a message, while near misses of the top-level names must end with status 0 and no output.
// The tests share no state, so they can run in any order.
std::vector<std::string> Lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

Program_run Run_modes(const std::vector<std::string>& args, const std::string& cwd = "") {
  std::vector<std::string> argv{WIKI_QUERY_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run_program(argv, cwd);
}

// The entries of one section of --help: the first word of each line, and the
// second when it is a placeholder (N, SECONDS).
std::vector<std::vector<std::string>> Section_entries(const std::string& help,
                                                      const std::string& heading) {
  std::vector<std::vector<std::string>> entries;
  const std::size_t start = help.find("\n" + heading + ":\n");
  if (start == std::string::npos) return entries;
  // The searched text is the heading plus three characters, a newline before it and a colon and
  // newline after it, so this offset lands on the section's first line.
  std::istringstream lines(help.substr(start + heading.size() + 3));
  // A blank line or the end of the text closes the section.
  for (std::string line; std::getline(lines, line) && !line.empty();) {
    std::istringstream words(line);
    std::vector<std::string> entry(1);
    words >> entry[0];
    // The whole word must be capitals or underscores: "--workers N" gives {"--workers", "N"},
    // while an ordinary lower-case word of a description is left out. A line of one word fails the
    // read and keeps a single item.
    if (std::string word; words >> word && std::regex_match(word, std::regex("[A-Z_]+"))) {
      entry.push_back(word);
    }
    entries.push_back(entry);
  }
  return entries;
}

TEST(Options, HelpNamesEveryModeRouteAndOption) {
  const Program_run run = Run_wiki_query({"--help"});
  const Program_run short_form = Run_wiki_query({"-h"});
  EXPECT_EQ(short_form.out, run.out);
  EXPECT_EQ(short_form.status, 0);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(run.out.rfind("usage: wiki_query MODE\n", 0), 0u) << run.out;
  // An entry counts only at the start of a line indented by two spaces and with a space or newline
  // after it, so a mention inside a description or a longer word does not pass.
  const auto named = [&run](const std::string& entry) {
    return run.out.find("\n  " + entry + " ") != std::string::npos ||
           run.out.find("\n  " + entry + "\n") != std::string::npos;
  };
  for (const char* mode :
       {"ROUTE [ARGUMENT...]", "--batch", "--serve [SOCKET] [OPTION...]",
        "--serve [SOCKET] [OPTION...] --check-config", "-h | --help", "--version"}) {
    EXPECT_TRUE(named(mode)) << mode;
  }
  for (const char* route :
       {"api_w_raw DB_SET_JSON REQUEST_JSON", "api_w_random DB_SET_JSON",
        "api_search DB_SET_JSON REQUEST_JSON", "api_topic DB_SET_JSON REQUEST_JSON",
        "api_recent_change DB_SET_JSON REQUEST_JSON", "api_func_ip DB_SET_JSON REQUEST_JSON",
        "api_func_sha224 TEXT", "main_func_easter_egg"}) {
    EXPECT_TRUE(named(route)) << route;
  }
  for (const char* option : {"--workers N", "--max-requests N", "--read-timeout SECONDS",
                             "--keep-alive SECONDS", "--slow-log SECONDS", "--check-config"}) {
    EXPECT_TRUE(named(option)) << option;
  }
  for (const char* variable : {"WIKI_QUERY_LOG", "WIKI_QUERY_MYSQL_SSL_MODE",
                               "WIKI_QUERY_MYSQL_SSL_CA", "WIKI_QUERY_MYSQL_SERVER_PUBLIC_KEY"}) {
    EXPECT_NE(run.out.find(variable), std::string::npos) << variable;
  }
}

// What --help lists is what the service reads: each option, with a value
// where it takes one, passes the service's own check.
TEST(Options, EveryOptionTheHelpNamesIsAccepted) {
  const std::string help = Run_wiki_query({"--help"}).out;
  const auto options = Section_entries(help, "Options of --serve, in any order");
  // A heading that is not found gives an empty list, and the loop below would then pass without
  // testing anything.
  ASSERT_GE(options.size(), 6u) << help;
  for (const std::vector<std::string>& option : options) {
    std::vector<std::string> args{"--serve", "--check-config", option[0]};
    // N stands for a whole number and any other placeholder gets a fraction: "--workers N" is run
    // as --workers 2, "--slow-log SECONDS" as --slow-log 1.5.
    if (option.size() > 1) args.push_back(option[1] == "N" ? "2" : "1.5");
    const Program_run run = Run_modes(args);
    EXPECT_EQ(run.status, 0) << option[0] << ": " << run.err;
  }
}

// An option that is not one is named as unknown, whatever follows it, and
// nothing is served or written on standard output.
TEST(Options, UnknownOptionsAreRefusedByName) {
  const struct {
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {{"--serve", "a.sock", "--bogus"}, "wiki_query --serve: unknown option --bogus\n"},
      {{"--serve", "a.sock", "--bogus", "3"}, "wiki_query --serve: unknown option --bogus\n"},
      {{"--serve", "a.sock", "--workers", "2", "-w"}, "wiki_query --serve: unknown option -w\n"},
      {{"--serve", "--check-config", "--bogus"},
       "wiki_query --serve --check-config: unknown option --bogus\n"},
      {{"--batch", "--x"}, "wiki_query --batch: unknown option --x (--batch takes no argument)\n"},
      {{"--batch", "extra"},
       "wiki_query --batch: unknown option extra (--batch takes no argument)\n"},
  };
  const Scratch_dir work;
  for (const auto& c : cases) {
    const Program_run run = Run_modes(c.args, work.path());
    EXPECT_EQ(run.status, 2) << c.said;
    EXPECT_EQ(run.out, "") << c.said;
    // Only the beginning is compared, so the program may print more after this line.
    EXPECT_EQ(run.err.substr(0, c.said.size()), c.said) << run.err;
  }
  // The relative socket name resolves in the scratch folder each run starts in, so a run that had
  // begun to serve there would leave the file behind.
  EXPECT_FALSE(std::filesystem::exists(work.path() + "/a.sock"));
}

TEST(Options, VersionNamesTheProgramAndEachLibraryBuiltIn) {
  const Program_run run = Run_wiki_query({"--version"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> lines = Lines_of(run.out);
  // Stops here on a mismatch, because the checks below index one program line and three library
  // lines.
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
  // Splitting into lines gives the same four with or without a final newline, so that is checked
  // separately.
  EXPECT_EQ(run.out.back(), '\n');
}

// The wiki's server passes names it does not know and expects silence.
TEST(Options, OtherSpellingsWriteNothing) {
  // Each name is passed as one argument with no shell between, so the trailing space in "--help "
  // reaches the program.
  for (const char* name :
       {"-help", "help", "--HELP", "--help ", "-v", "-V", "--versions", "version", "--", "-"}) {
    const Program_run run = Run_wiki_query({name});
    EXPECT_EQ(run.out, "") << name;
    EXPECT_EQ(run.err, "") << name;
    EXPECT_EQ(run.status, 0) << name;
  }
}

}  // namespace
