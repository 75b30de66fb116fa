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
#include "support/batch_process.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/serve_process.h"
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

// The hostile server in `mode` (with `options`), beside the test.
class Hostile {
 public:
  Hostile(const std::string& mode, const std::vector<std::string>& options) : mode_(mode) {
    std::vector<std::string> argv{kPython, kHostile, mode};
    argv.insert(argv.end(), options.begin(), options.end());
    program_.emplace(argv);
    const std::optional<std::string> port_line = program_->read_line(seconds(20));
    if (!port_line || port_line->rfind("port ", 0) != 0) {
      ADD_FAILURE() << mode << ": the hostile server did not start";
      return;
    }
    port_ = static_cast<unsigned>(std::stoul(port_line->substr(5)));
  }

  unsigned port() const { return port_; }

  // The server's line for the next connection it served, once it ended.
  Text_map report() {
    if (port_ == 0) return {};
    const std::optional<std::string> line = program_->read_line(seconds(30));
    if (!line) {
      ADD_FAILURE() << mode_ << ": the hostile server did not end the connection";
      return {};
    }
    return Decode_request_map(*line);
  }

 private:
  std::string mode_;
  std::optional<Background_program> program_;
  unsigned port_ = 0;
};

// The diagnostics log's lines; empty when there is none.
std::string Read_log(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream lines;
  lines << file.rdbuf();
  return lines.str();
}

struct Hostile_outcome {
  Program_run run;
  steady_clock::duration run_time{};
  Text_map report;  // the server's line for the run's (first) connection
};

// Starts the hostile server in `mode` (with `options`) and runs wiki_query
// against it; `command` builds the command line from the server's port.
template <typename Command>
Hostile_outcome Run_against(const std::string& mode, const std::vector<std::string>& options,
                            const Command& command, const Environment_changes& environment = {}) {
  Hostile hostile(mode, options);
  if (hostile.port() == 0) return {};
  Hostile_outcome outcome;
  const auto started = steady_clock::now();
  outcome.run = Run_program(command(hostile.port()), "", environment);
  outcome.run_time = steady_clock::now() - started;
  outcome.report = hostile.report();
  return outcome;
}

// How the program is asked: a run per request, one co-process, or one
// connection to a service.
enum class Mode { one_shot, batch, serve };
constexpr Mode kModes[] = {Mode::one_shot, Mode::batch, Mode::serve};

const char* Name(Mode mode) {
  switch (mode) {
    case Mode::one_shot:
      return "one-shot";
    case Mode::batch:
      return "--batch";
    case Mode::serve:
      break;
  }
  return "--serve";
}

// The program's command line for `items`.
std::vector<std::string> Command(const std::vector<std::string>& items) {
  std::vector<std::string> command{WIKI_QUERY_PATH};
  command.insert(command.end(), items.begin(), items.end());
  return command;
}

// The replies to `requests`, asked in `mode` in `cwd`: in order, through one
// co-process or one service connection; an item of none is a reply that did
// not come.
std::vector<std::optional<Batch_reply>> Ask_in(
    Mode mode, const std::string& cwd, const std::vector<std::vector<std::string>>& requests) {
  std::vector<std::optional<Batch_reply>> replies;
  if (mode == Mode::one_shot) {
    for (const auto& items : requests) {
      const Program_run run = Run_program(Command(items), cwd);
      replies.push_back(Batch_reply{run.status, run.out});
    }
  } else if (mode == Mode::batch) {
    Batch_process batch(cwd);
    for (const auto& items : requests) replies.push_back(batch.ask(items));
    batch.close_input();
    EXPECT_EQ(batch.wait(), 0) << batch.err();
  } else {
    const Serve_process service(cwd, {"--workers", "1"});
    Service_connection connection = service.connect();
    for (const auto& items : requests) replies.push_back(connection.ask(items));
  }
  return replies;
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
  Hostile_outcome Relay(const std::string& mode, std::vector<std::string> options = {},
                        const Environment_changes& environment = {}) const {
    options.insert(options.begin(), {"--upstream", std::to_string(port_)});
    return Run_against(
        mode, options, [this](unsigned port) { return Topic_command(port); }, environment);
  }

  std::vector<std::string> Topic_request(unsigned port) const {
    return {"api_topic", Db_set(server_, database_, port), kTopicRequest};
  }

  std::vector<std::string> Search_request(unsigned port) const {
    return {"api_search", Db_set(server_, database_, port),
            R"({"search_type":"title","name":"page"})"};
  }

  // Three pages, which a title search for "page" finds.
  void Insert_pages() {
    for (const char* title : {"Main page", "Second page", "Third page"}) {
      wiki_->insert("data", {{"title", title}, {"data", std::string("the text of ") + title}});
    }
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

// One packet out of order in a result set's rows, in a statement's column
// definitions or in the login: the connection is dropped, the reply
// withheld, and the log says why. A packet number 100 ahead changes no byte
// of the answer: only its number gives it away.
TEST_F(Hostile_server, APacketOutOfOrderWithholdsTheReply) {
  const std::string log = work_.path() + "/log";
  for (const char* change : {"duplicate", "drop", "future"}) {
    for (const char* place : {"rows", "columns", "login"}) {
      const std::string mode = std::string("order_") + change + "_" + place;
      std::filesystem::remove(log);
      const Hostile_outcome outcome = Relay(mode, {}, {"WIKI_QUERY_LOG=" + log});
      EXPECT_EQ(outcome.run.status, 0) << mode << "\n" << outcome.run.err;
      EXPECT_EQ(outcome.run.out, "") << mode;
      EXPECT_EQ(outcome.report.get("altered"), "1") << mode << ": the relay changed nothing";
      EXPECT_EQ(outcome.report.get("error"), "") << mode;
      const std::string logged = Read_log(log);
      EXPECT_NE(logged.find("step=read code=1156 message=Got packets out of order"),
                std::string::npos)
          << mode << ": " << logged;
    }
  }
}

// An end-of-rows marker put in front of a packet of the first result: where
// the first column definition (or the end of the skipped ones) is due, in
// front of the prepare reply's first definition, the first row, the last
// row; as an EOF packet or in the OK form of CLIENT_DEPRECATE_EOF, which the
// client never asks for. The rest of the answer follows in the same write.
// A title search, whose one statement reads three rows, was answered
// shortened or empty. The client now refuses the marker where its state
// allows none; elsewhere the bytes after the end of the answer give it away.
// Either is a broken stream met by the request's first statement: the
// request runs again on a fresh connection and gives the true reply, in
// every mode; the next request is right too.
TEST_F(Hostile_server, AnEarlyEndOfRowsGivesTheTrueReply) {
  Insert_pages();
  const Program_run truth = Run_program(Command(Search_request(port_)), work_.path());
  ASSERT_EQ(truth.out, R"(["Main page","Second page","Third page"])") << truth.err;
  for (const char* place : {"column", "prepared_column", "row", "last_row"}) {
    for (const char* marker : {"eof", "ok"}) {
      for (const Mode mode : kModes) {
        const std::string what = std::string(place) + " " + marker + " " + Name(mode);
        Hostile hostile("end_marker", {"--upstream", std::to_string(port_), "--place", place,
                                       "--marker", marker});
        const auto replies = Ask_in(
            mode, work_.path(), {Search_request(hostile.port()), Search_request(hostile.port())});
        EXPECT_EQ(replies[0], (Batch_reply{0, truth.out})) << what;
        EXPECT_EQ(replies[1], (Batch_reply{0, truth.out})) << what;
        EXPECT_EQ(hostile.report().get("altered"), "1") << what;
      }
    }
  }
}

// A marker in the place of a packet, where the protocol's states allow none
// (patch 0023 of the client): the OK-form marker (CLIENT_DEPRECATE_EOF's) in
// place of the rows' EOF, of the EOF that ends skipped definitions, or of
// the first row; an EOF in place of a prepare reply's first parameter
// definition. Each was taken for what it is not (an end, a broken read
// without an error, one definition fewer); now each is a malformed packet,
// met at once, and the request runs again on a fresh connection.
TEST_F(Hostile_server, APacketItsStateDoesNotAllowIsRefused) {
  Insert_pages();
  const Program_run truth = Run_program(Command(Search_request(port_)), work_.path());
  ASSERT_FALSE(truth.out.empty()) << truth.err;
  const std::string log = work_.path() + "/log";
  for (const auto& [place, marker] : {std::pair{"end", "ok"}, std::pair{"column", "ok"},
                                      std::pair{"row", "ok"}, std::pair{"prepared_param", "eof"}}) {
    const std::string what = std::string(place) + " " + marker;
    std::filesystem::remove(log);
    Hostile hostile("end_marker", {"--upstream", std::to_string(port_), "--place", place,
                                   "--marker", marker, "--replace"});
    const Program_run run = Run_program(Command(Search_request(hostile.port())), work_.path(),
                                        {"WIKI_QUERY_LOG=" + log});
    EXPECT_EQ(run.status, 0) << what;
    EXPECT_EQ(run.out, truth.out) << what;
    EXPECT_EQ(hostile.report().get("altered"), "1") << what;
    const std::string logged = Read_log(log);
    EXPECT_NE(logged.find("code=2027 message=Received malformed packet"), std::string::npos)
        << what << ": " << logged;
  }
}

// The same marker in front of the last row, with the rest of the answer
// 50 ms behind it: a look at the socket before the reply finds nothing yet.
// What happens then:
// - the search's one statement is the request's last: its reply goes out
//   short (two titles of three), the race that only waiting could close (or
//   nothing, when the rest came first on a slow machine). The rest is met
//   at the end of the request's snapshot, so the connection is not kept,
//   and the next request on the co-process or the service connection gets
//   the true reply;
// - the discussion reads on (its contributors' lookups): the next command
//   meets the rest of the answer where its own is due, and the reply is
//   withheld.
TEST_F(Hostile_server, AnEndOfRowsWhoseRestComesLateIsFoundByTheNextRequest) {
  Insert_pages();
  const std::string search = Run_program(Command(Search_request(port_)), work_.path()).out;
  const std::string topic = Run_program(Topic_command(port_)).out;
  ASSERT_NE(topic.find("post 3 of the discussion"), std::string::npos) << topic;
  for (const Mode mode : kModes) {
    for (const bool searching : {true, false}) {
      const std::string what = std::string(searching ? "search " : "discussion ") + Name(mode);
      Hostile hostile("end_marker",
                      {"--upstream", std::to_string(port_), "--place", "last_row", "--late", "50"});
      const auto request = [&] {
        return searching ? Search_request(hostile.port()) : Topic_request(hostile.port());
      };
      const auto replies = Ask_in(mode, work_.path(), {request(), request()});
      ASSERT_TRUE(replies[0]) << what;
      EXPECT_EQ(replies[0]->status, 0) << what;
      if (searching) {
        EXPECT_TRUE(replies[0]->out == R"(["Main page","Second page"])" || replies[0]->out.empty())
            << what << ": " << replies[0]->out;
      } else {
        EXPECT_EQ(replies[0]->out, "") << what;
      }
      EXPECT_EQ(replies[1], (Batch_reply{0, searching ? search : topic})) << what;
      EXPECT_EQ(hostile.report().get("altered"), "1") << what;
    }
  }
}

// A kept connection whose first answer in a later request is an ERR: one
// that says the server or its node no longer serves it (MySQL 8's idle
// time-out, a Galera node not ready) runs the request again on a fresh
// connection; a query's own error (a syntax error) fails it. Either at once,
// whether the server then closes the connection or keeps it open without a
// word more: nothing is waited for after an error (the execute sent with the
// failed prepare is not read, and the connection is not kept). The bound is
// loose, for a loaded machine; the read time-out is 10 s.
TEST_F(Hostile_server, AnErrorOnAKeptConnectionEndsTheWaitAtOnce) {
  const Program_run truth = Run_program(Topic_command(port_));
  ASSERT_FALSE(truth.out.empty()) << truth.err;
  const struct {
    const char* code;
    bool keep_open;
    std::string reply;
  } cases[] = {{"4031", false, truth.out},
               {"1047", false, truth.out},
               {"4031", true, truth.out},
               {"1064", true, ""},
               {"1064", false, ""}};
  for (const auto& one : cases) {
    const std::string what = std::string(one.code) + (one.keep_open ? " kept open" : " closed");
    std::vector<std::string> options{"--upstream", std::to_string(port_), "--code", one.code};
    if (one.keep_open) options.push_back("--keep-open");
    Hostile hostile("first_answer_err", options);
    Batch_process batch(work_.path());
    EXPECT_EQ(batch.ask(Topic_request(hostile.port())), (Batch_reply{0, truth.out})) << what;
    const auto asked = steady_clock::now();
    EXPECT_EQ(batch.ask(Topic_request(hostile.port())), (Batch_reply{0, one.reply})) << what;
    EXPECT_LT(steady_clock::now() - asked, seconds(3)) << what;
    EXPECT_EQ(hostile.report().get("altered"), "1") << what;
    // The next request is right (on the fresh connection, itself answered
    // so after its first end of snapshot).
    EXPECT_EQ(batch.ask(Topic_request(hostile.port())), (Batch_reply{0, truth.out})) << what;
    batch.close_input();
    EXPECT_EQ(batch.wait(), 0) << what;
  }
}

// The end of a request's snapshot answered with one packet too many, in the
// same write: the client holds it, where a look at the socket does not see
// it. The next request must not take it as its answer: the connection is
// not reused (the log says why, once for each connection), and that request
// is answered on a fresh one without an error.
TEST_F(Hostile_server, BytesBeyondTheLastAnswerEndTheKeptConnection) {
  const Program_run truth = Run_program(Topic_command(port_));
  ASSERT_FALSE(truth.out.empty()) << truth.err;
  const std::string log = work_.path() + "/log";
  Hostile hostile("ok_after_rollback", {"--upstream", std::to_string(port_)});
  Batch_process batch(work_.path(), {"WIKI_QUERY_LOG=" + log});
  for (int request = 0; request < 3; ++request) {
    EXPECT_EQ(batch.ask(Topic_request(hostile.port())), (Batch_reply{0, truth.out})) << request;
  }
  batch.close_input();
  EXPECT_EQ(batch.wait(), 0);
  EXPECT_EQ(hostile.report().get("altered"), "1");
  std::istringstream lines(Read_log(log));
  int logged = 0;
  for (std::string line; std::getline(lines, line); ++logged) {
    EXPECT_NE(line.find("step=read code=0 message=the server sent more than the session's answers"),
              std::string::npos)
        << line;
  }
  EXPECT_EQ(logged, 3);
}

// A co-process's first request prepares the random page's statements; in
// the next, the raw page's prepare reply carries the id of the first of
// them. That request may fail; none after it may answer with the other
// statement's rows.
TEST_F(Hostile_server, AStatementIdFromADamagedPrepareReplyEndsWithItsRequest) {
  wiki_->insert("data", {{"title", "Main page"}, {"data", "the page's text"}});
  const auto request = [this](const char* route, unsigned port) {
    std::vector<std::string> items{route, Db_set(server_, database_, port)};
    if (std::string_view(route) == "api_w_raw") items.push_back(R"({"name":"Main page"})");
    return items;
  };
  const auto truth = [&](const char* route) {
    std::vector<std::string> command{WIKI_QUERY_PATH};
    for (const std::string& item : request(route, port_)) command.push_back(item);
    return Batch_reply{0, Run_program(command, work_.path()).out};
  };
  const Batch_reply random = truth("api_w_random");
  const Batch_reply raw = truth("api_w_raw");
  ASSERT_NE(random.out.find("Main page"), std::string::npos) << random.out;
  ASSERT_NE(raw.out.find("the page's text"), std::string::npos) << raw.out;

  Hostile hostile("prepare_id_reused", {"--upstream", std::to_string(port_)});
  Batch_process batch(work_.path());
  EXPECT_EQ(batch.ask(request("api_w_random", hostile.port())), random);
  const std::optional<Batch_reply> damaged = batch.ask(request("api_w_raw", hostile.port()));
  ASSERT_TRUE(damaged);
  EXPECT_TRUE(damaged->out.empty() || *damaged == raw) << damaged->out;
  for (int later = 0; later < 2; ++later) {
    EXPECT_EQ(batch.ask(request("api_w_raw", hostile.port())), raw) << later;
  }
  EXPECT_EQ(batch.ask(request("api_w_random", hostile.port())), random);
  batch.close_input();
  EXPECT_EQ(batch.wait(), 0);
  EXPECT_EQ(hostile.report().get("altered"), "1");
}

// A prepare reply that names a statement id the connection already holds:
// runs of the new statement would run the other one. The connection is
// dropped and the reply withheld.
TEST_F(Hostile_server, AStatementIdAlreadyInUseIsRefused) {
  const std::string log = work_.path() + "/log";
  const Hostile_outcome outcome = Relay("prepare_id_in_use", {}, {"WIKI_QUERY_LOG=" + log});
  EXPECT_EQ(outcome.run.status, 0) << outcome.run.err;
  EXPECT_EQ(outcome.run.out, "");
  EXPECT_EQ(outcome.report.get("altered"), "1");
  const std::string logged = Read_log(log);
  EXPECT_NE(logged.find("step=prepare code=0 message=the server numbered the statement with "
                        "an id already in use"),
            std::string::npos)
      << logged;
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
