// wiki_query against a server that lies (tests/standin/hostile_server.py):
// a relay in front of the test MariaDB that changes one packet of a real
// session, and servers that break the greeting or the start of TLS. Whatever
// the server does, the run ends with status 0 and writes either nothing or
// the whole true reply, never a byte the data does not hold.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "json/request_decoder.h"
#include "support/background_program.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/wiki_db.h"

namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr const char* kHostile = WIKI_SOURCE_DIR "/tests/standin/hostile_server.py";
// Debian's interpreter, which has python3-cryptography.
constexpr const char* kPython = "/usr/bin/python3";
constexpr auto kConnectTimeout = seconds(5);
constexpr char kTopicRequest[] = R"({"topic_num":"1"})";

// The settings for `database` at `port` on the test server.
std::string Db_set(const Mysql_test_server& server, const std::string& database, unsigned port) {
  return R"({"type":"mysql","name":")" + database + R"(","mysql_user":")" + server.user +
         R"(","mysql_pw":")" + server.password + R"(","mysql_host":"127.0.0.1","mysql_port":")" +
         std::to_string(port) + R"("})";
}

struct Hostile_outcome {
  Program_run run;
  steady_clock::duration run_time{};
  Text_map report;  // the server's line for the run's connection
};

// Starts the hostile server in `mode` (with `options`) and runs wiki_query
// against it; `command` builds the command line from the server's port.
template <typename Command>
Hostile_outcome Run_against(const std::string& mode, const std::vector<std::string>& options,
                            const Command& command) {
  std::vector<std::string> argv{kPython, kHostile, mode};
  argv.insert(argv.end(), options.begin(), options.end());
  Background_program hostile(argv);
  const std::optional<std::string> port_line = hostile.read_line(seconds(20));
  if (!port_line || port_line->rfind("port ", 0) != 0) {
    ADD_FAILURE() << "the hostile server did not start";
    return {};
  }
  Hostile_outcome outcome;
  const auto started = steady_clock::now();
  outcome.run = Run_program(command(static_cast<unsigned>(std::stoul(port_line->substr(5)))));
  outcome.run_time = steady_clock::now() - started;
  const std::optional<std::string> report = hostile.read_line(seconds(30));
  if (!report) {
    ADD_FAILURE() << mode << ": the hostile server did not end the connection";
    return outcome;
  }
  outcome.report = Decode_request_map(*report);
  return outcome;
}

class Hostile_server : public testing::Test {
 protected:
  void SetUp() override {
    const std::optional<Mysql_test_server> server = Find_mysql_test_server();
    if (!server) {
      if (std::getenv("WIKI_TEST_REQUIRE_MYSQL") != nullptr) FAIL() << "no test MariaDB";
      GTEST_SKIP() << "no test MariaDB (tests/mariadb/server.sh env)";
    }
    server_ = *server;
    port_ = server->port;
    wiki_ = Make_test_wiki("mysql", "hostile_" + Current_test_name());
    for (const char* id : {"1", "2", "3"}) {
      wiki_->insert("topic", {{"code", "1"},
                              {"id", id},
                              {"data", std::string("post ") + id + " of the discussion"},
                              {"date", "2026-12-01 10:00:0" + std::string(id)},
                              {"ip", "Alice"},
                              {"block", ""},
                              {"top", ""}});
    }
    work_.write_file("lang/ko-KR.json", R"({"tool": "tool", "render": "render"})");
    database_ = Decode_request_map(wiki_->db_set_json()).get("name");
  }

  std::vector<std::string> Topic_command(unsigned port) const {
    return {"/usr/bin/env",  "-C",        work_.path(),
            WIKI_QUERY_PATH, "api_topic", Db_set(server_, database_, port),
            kTopicRequest};
  }

  // A relay run of `mode` over the discussion route.
  Hostile_outcome Relay(const std::string& mode, std::vector<std::string> options = {}) const {
    options.insert(options.begin(), {"--upstream", std::to_string(port_)});
    return Run_against(mode, options, [this](unsigned port) { return Topic_command(port); });
  }

  Mysql_test_server server_;
  unsigned port_ = 0;
  std::string database_;
  std::unique_ptr<Wiki_db> wiki_;
  Scratch_dir work_;
};

// Each change the relay makes in the prepare reply, the result set or the
// session's first reply: the run fails whole, or (had the client not noticed)
// gives the true reply; the change really was made.
TEST_F(Hostile_server, AChangedPacketGivesTheTrueReplyOrNothing) {
  const Program_run truth = Run_program(Topic_command(port_));
  ASSERT_NE(truth.out.find("post 3 of the discussion"), std::string::npos)
      << truth.out << truth.err;
  for (const char* mode :
       {"prepare_error_format", "prepare_extra_eof", "prepare_extra_ok", "prepare_extra_err",
        "prepare_damaged_param", "result_ok_injected", "text_result_malformed"}) {
    const Hostile_outcome outcome = Relay(mode);
    EXPECT_EQ(outcome.run.status, 0) << mode << "\n" << outcome.run.err;
    EXPECT_TRUE(outcome.run.out.empty() || outcome.run.out == truth.out)
        << mode << ": " << outcome.run.out;
    EXPECT_EQ(outcome.run.err, "") << mode;
    EXPECT_EQ(outcome.report.get("altered"), "1") << mode << ": the relay changed nothing";
    EXPECT_EQ(outcome.report.get("error"), "") << mode;
  }
}

// A server asking for a client file (LOAD DATA LOCAL) in answer to the
// session's first query gets an empty answer, and the file is never opened
// (nor looked at). LeakSanitizer cannot run under strace.
TEST_F(Hostile_server, AServerAskingForAFileGetsNothing) {
  const char* strace = "/usr/bin/strace";
  if (!std::filesystem::exists(strace)) GTEST_SKIP() << "no " << strace;
  work_.write_file("secret.txt", "not for the server\n");
  const std::string secret = work_.path() + "/secret.txt";
  const std::string trace = work_.path() + "/trace";
  const Hostile_outcome outcome = Run_against(
      "local_file", {"--upstream", std::to_string(port_), "--file", secret}, [&](unsigned port) {
        std::vector<std::string> command{"/usr/bin/env",
                                         "ASAN_OPTIONS=detect_leaks=0",
                                         strace,
                                         "-f",
                                         "-qq",
                                         "-o",
                                         trace,
                                         "-e",
                                         "trace=open,openat,openat2,stat,newfstatat"};
        for (const std::string& part : Topic_command(port)) command.push_back(part);
        return command;
      });
  EXPECT_EQ(outcome.run.status, 0) << outcome.run.err;
  // The session's settings failed; the statements after them ran on the
  // real server.
  const std::string truth = Run_program(Topic_command(port_)).out;
  EXPECT_TRUE(outcome.run.out.empty() || outcome.run.out == truth) << outcome.run.out;
  EXPECT_EQ(outcome.report.get("altered"), "1");
  EXPECT_EQ(outcome.report.get("answer"), "") << "the client sent data for the file";
  std::ifstream file(trace);
  ASSERT_TRUE(file) << "strace wrote no trace";
  std::ostringstream traced;
  traced << file.rdbuf();
  EXPECT_NE(traced.str().find("openat"), std::string::npos) << "the trace holds no open at all";
  EXPECT_EQ(traced.str().find("secret.txt"), std::string::npos) << traced.str();
}

// A greeting that is a progress report, TLS offered and then noise, a close in
// the middle of the TLS hello, a certificate of 1 MB: no reply, within the
// connect time-out.
TEST(Hostile_greeting, BrokenGreetingsAndTlsStartsEndTheRunQuietly) {
  for (const char* mode :
       {"greeting_progress", "tls_garbage", "tls_close", "tls_big_certificate"}) {
    const Hostile_outcome outcome = Run_against(mode, {}, [](unsigned port) {
      return std::vector<std::string>{
          WIKI_QUERY_PATH, "api_w_raw",
          R"({"type":"mysql","name":"wiki","mysql_user":"u","mysql_pw":"p",)"
          R"("mysql_host":"127.0.0.1","mysql_port":")" +
              std::to_string(port) + R"("})",
          R"({"name":"Main"})"};
    });
    EXPECT_EQ(outcome.run.status, 0) << mode << "\n" << outcome.run.err;
    EXPECT_EQ(outcome.run.out, "") << mode;
    EXPECT_EQ(outcome.run.err, "") << mode;
    EXPECT_EQ(outcome.report.get("altered"), "1") << mode;
    // The margin is for a loaded machine.
    EXPECT_LT(outcome.run_time, kConnectTimeout + seconds(2)) << mode;
  }
}

}  // namespace
