// Logins against the stand-in for a MySQL 8 server's login
// (tests/standin/mysql8_login_standin.py), which no Debian 12 server can
// play: caching_sha2_password and sha256_password by every path, impostors
// that ask for the password readable, and servers that break off. The
// stand-in answers no query, so every run ends with no reply.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/login_standin.h"

namespace {

using login_standin::kPassword;
using login_standin::kUser;
using std::chrono::seconds;
constexpr auto kConnectTimeout = seconds(5);

// Starts the stand-in in `mode`, expecting `kPassword`, and runs one raw-page
// request against it with `password`.
login_standin::Outcome Run_against_standin(const std::string& mode, const std::string& password) {
  login_standin::Setup setup;
  setup.mode = mode;
  setup.password = password;
  return login_standin::Run(setup);
}

// What every run must show, whatever the server did: no reply, exit 0, and
// the password nowhere in the clear, neither on the wire nor in the output.
void Expect_clean_end(const login_standin::Outcome& outcome, const std::string& mode) {
  EXPECT_EQ(outcome.run.out, "") << mode;
  EXPECT_EQ(outcome.run.status, 0) << mode;
  EXPECT_EQ(outcome.run.err.find(kPassword), std::string::npos) << mode;
  EXPECT_FALSE(login_standin::Holds_password(outcome.received))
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
  const login_standin::Outcome right = Run_against_standin(login.mode, kPassword);
  Expect_clean_end(right, login.mode);
  EXPECT_EQ(right.report.get("login"), "ok");
  EXPECT_EQ(right.report.get("path"), login.path);
  EXPECT_EQ(right.report.get("user"), kUser);
  // After its refused statements the program said goodbye (COM_QUIT).
  const std::string commands = right.report.get("commands");
  EXPECT_TRUE(commands.size() >= 2 && commands.substr(commands.size() - 2) == "01") << commands;

  // The stand-in's check is real: another password does not pass it.
  const login_standin::Outcome wrong = Run_against_standin(login.mode, "s3cret:pw@x/z)");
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
    const login_standin::Outcome initial = Run_against_standin(method + "_initial", kPassword);
    Expect_clean_end(initial, method + "_initial");
    EXPECT_EQ(initial.received, "") << method;
    EXPECT_EQ(initial.report.get("closed"), "1") << method;

    const login_standin::Outcome switched = Run_against_standin(method + "_switch", kPassword);
    Expect_clean_end(switched, method + "_switch");
    EXPECT_NE(switched.received.find(kUser), std::string::npos) << method << ": no first answer";
    EXPECT_EQ(switched.report.get("closed"), "1") << method;
  }
}

TEST(Mysql8Login, BrokenServersEndTheRunWithinTheConnectTimeout) {
  for (const char* mode : {"unknown_method", "unknown_switch", "truncated_close", "truncated_stall",
                           "cut_handshake", "close_in_tls", "close_in_auth"}) {
    const login_standin::Outcome outcome = Run_against_standin(mode, kPassword);
    Expect_clean_end(outcome, mode);
    EXPECT_EQ(outcome.report.get("login"), "none") << mode;
    // A stalled server costs one wait of the connect time-out; the rest end
    // at once. The margin is for a loaded machine.
    EXPECT_LT(outcome.run_time, kConnectTimeout + seconds(2)) << mode;
  }
}

}  // namespace
