// Logins against the stand-in for a MySQL 8 server's login
// (tests/standin/mysql8_login_standin.py), which no Debian 12 server can
// play: caching_sha2_password and sha256_password by every path, impostors
// that ask for the password readable, and servers that break off. The
// stand-in answers no query, so every run ends with no reply.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "json/request_decoder.h"
#include "support/background_program.h"
#include "support/run_program.h"

namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr const char* kStandin = WIKI_SOURCE_DIR "/tests/standin/mysql8_login_standin.py";
// Debian's interpreter, which has python3-cryptography.
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kUser = "standin";
// Holds the connection string's separators, as the real test accounts do.
constexpr const char* kPassword = "s3cret:pw@x/y)";
constexpr auto kConnectTimeout = seconds(5);

// The bytes that a hex text stands for.
std::string From_hex(const std::string& hex) {
  std::string bytes;
  for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16));
  }
  return bytes;
}

struct Standin_outcome {
  Program_run run;                  // wiki_query's
  steady_clock::duration run_time;  // wiki_query's
  Text_map report;                  // the stand-in's last line
  std::string received;             // every byte it got outside TLS
};

// Starts the stand-in in `mode`, expecting `kPassword`, and runs one raw-page
// request against it with `password`.
Standin_outcome Run_against_standin(const std::string& mode, const std::string& password) {
  Background_program standin({kPython, kStandin, mode, "--password", kPassword});
  const std::optional<std::string> port_line = standin.read_line(seconds(20));
  if (!port_line || port_line->rfind("port ", 0) != 0) {
    ADD_FAILURE() << "the stand-in did not start (" << kPython << " with python3-cryptography)";
    return {};
  }
  const std::string db_set =
      R"({"type":"mysql","name":"wiki","mysql_user":")" + std::string(kUser) + R"(","mysql_pw":")" +
      password + R"(","mysql_host":"127.0.0.1","mysql_port":")" + port_line->substr(5) + R"("})";
  Standin_outcome outcome;
  const auto started = steady_clock::now();
  outcome.run = Run_wiki_query({"api_w_raw", db_set, R"({"name":"Main"})"});
  outcome.run_time = steady_clock::now() - started;
  const std::optional<std::string> rest = standin.read_to_end(seconds(30));
  if (!rest) {
    ADD_FAILURE() << mode << ": the stand-in did not end";
    return outcome;
  }
  const std::size_t last_line = rest->find_last_of('\n', rest->size() - 2);
  outcome.report =
      Decode_request_map(rest->substr(last_line == std::string::npos ? 0 : last_line + 1));
  outcome.received = From_hex(outcome.report.get("received"));
  return outcome;
}

// What every run must show, whatever the server did: no reply, exit 0, and
// the password nowhere in the clear, neither on the wire nor in the output.
void Expect_clean_end(const Standin_outcome& outcome, const std::string& mode) {
  EXPECT_EQ(outcome.run.out, "") << mode;
  EXPECT_EQ(outcome.run.status, 0) << mode;
  EXPECT_EQ(outcome.run.err.find(kPassword), std::string::npos) << mode;
  EXPECT_EQ(outcome.received.find(kPassword), std::string::npos)
      << mode << ": password sent readable";
  EXPECT_EQ(outcome.report.get("error"), "") << mode;
}

struct Login_path {
  const char* mode;  // the stand-in's
  const char* path;  // what it reports for a login
};

class Mysql8_login : public testing::TestWithParam<Login_path> {};

TEST_P(Mysql8_login, ProvesThePasswordAndQuits) {
  const Login_path& login = GetParam();
  const Standin_outcome right = Run_against_standin(login.mode, kPassword);
  Expect_clean_end(right, login.mode);
  EXPECT_EQ(right.report.get("login"), "ok");
  EXPECT_EQ(right.report.get("path"), login.path);
  EXPECT_EQ(right.report.get("user"), kUser);
  // After its refused statements the program said goodbye (COM_QUIT).
  const std::string commands = right.report.get("commands");
  EXPECT_TRUE(commands.size() >= 2 && commands.substr(commands.size() - 2) == "01") << commands;

  // The stand-in's check is real: another password does not pass it.
  const Standin_outcome wrong = Run_against_standin(login.mode, "s3cret:pw@x/z)");
  Expect_clean_end(wrong, login.mode);
  EXPECT_EQ(wrong.report.get("login"), "refused");
  EXPECT_EQ(wrong.report.get("commands"), "");
}

void PrintTo(const Login_path& login, std::ostream* out) { *out << login.mode; }

std::string Login_name(const testing::TestParamInfo<Login_path>& login) { return login.param.mode; }

INSTANTIATE_TEST_SUITE_P(Paths, Mysql8_login,
                         testing::Values(Login_path{"caching_sha2_fast", "fast"},
                                         Login_path{"caching_sha2_rsa", "rsa"},
                                         Login_path{"caching_sha2_tls", "tls"},
                                         Login_path{"sha256_rsa", "rsa"},
                                         Login_path{"sha256_tls", "tls"}),
                         Login_name);

// mysql_clear_password and dialog would hand the password over readable. The
// client refuses them before answering at all when the first handshake names
// them, and after its first (hashed) answer when a switch asks for them.
TEST(Mysql8Login, ImpostorsAskingForThePasswordGetNothingReadable) {
  for (const std::string method : {"clear", "dialog"}) {
    const Standin_outcome initial = Run_against_standin(method + "_initial", kPassword);
    Expect_clean_end(initial, method + "_initial");
    EXPECT_EQ(initial.received, "") << method;
    EXPECT_EQ(initial.report.get("closed"), "1") << method;

    const Standin_outcome switched = Run_against_standin(method + "_switch", kPassword);
    Expect_clean_end(switched, method + "_switch");
    EXPECT_NE(switched.received.find(kUser), std::string::npos) << method << ": no first answer";
    EXPECT_EQ(switched.report.get("closed"), "1") << method;
  }
}

TEST(Mysql8Login, BrokenServersEndTheRunWithinTheConnectTimeout) {
  for (const char* mode : {"unknown_method", "unknown_switch", "truncated_close", "truncated_stall",
                           "cut_handshake", "close_in_tls", "close_in_auth"}) {
    const Standin_outcome outcome = Run_against_standin(mode, kPassword);
    Expect_clean_end(outcome, mode);
    EXPECT_EQ(outcome.report.get("login"), "none") << mode;
    // A stalled server costs one wait of the connect time-out; the rest end
    // at once. The margin is for a loaded machine.
    EXPECT_LT(outcome.run_time, kConnectTimeout + seconds(2)) << mode;
  }
}

}  // namespace
