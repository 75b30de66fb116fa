// The whole-request deadline, run in this process with a short one: each
// case runs in a child (a death test), where the deadline ends the process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "entry/run_request.h"
#include "json/request_decoder.h"
#include "route/request.h"
#include "sql/connection_pool.h"
#include "support/background_program.h"
#include "support/wiki_db.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kHostile = WIKI_SOURCE_DIR "/tests/standin/hostile_server.py";
// Debian's interpreter, which has python3-cryptography.
constexpr const char* kPython = "/usr/bin/python3";

// A pipe whose ends are closed with it.
class Pipe {
 public:
  Pipe() {
    if (::pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    for (const int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  int reader() const { return fds_[0]; }
  int writer() const { return fds_[1]; }
  // What was written so far, once the writer is closed.
  std::string read_all() {
    ::close(fds_[1]);
    fds_[1] = -1;
    std::string bytes;
    char chunk[4096];
    for (ssize_t got; (got = ::read(fds_[0], chunk, sizeof chunk)) > 0;) {
      bytes.append(chunk, static_cast<std::size_t>(got));
    }
    return bytes;
  }

 private:
  int fds_[2];
};

// A co-process's request whose server stops answering once the reply is
// out, when the request's snapshot is ended (hostile_server.py's
// stall_at_rollback): the caller has the whole reply, and the process ends
// within the request's deadline instead of waiting out the client's read
// time-out after it.
TEST(Request_deadline, AServerThatStallsAtTheEndOfTheSnapshotMeetsTheDeadline) {
  const std::optional<Mysql_test_server> server = Find_mysql_test_server();
  const std::unique_ptr<Wiki_db> wiki = Make_test_wiki("mysql", "deadline_snapshot_end");
  if (!wiki) return;
  wiki->insert("data", {{"title", "Main"}, {"data", "text"}});
  Background_program hostile(
      {kPython, kHostile, "stall_at_rollback", "--upstream", std::to_string(server->port)});
  const std::optional<std::string> port_line = hostile.read_line(seconds(20));
  ASSERT_TRUE(port_line && port_line->rfind("port ", 0) == 0) << "the stand-in did not start";
  std::string db_set = wiki->db_set_json();
  const std::string port = std::to_string(server->port);
  db_set.replace(db_set.find(port), port.size(), port_line->substr(5));

  constexpr milliseconds kDeadline(2000);
  Pipe replies;
  const Clock::time_point start = Clock::now();
  const auto one_request = [&] {
    ::setenv("WIKI_QUERY_LOG", "stderr", 1);
    sql::Connection_pool pool;
    {
      Request request(1, &pool);
      const Reply_writer writer(replies.writer(), Reply_framing::framed, Early_end_reply::nothing);
      const std::vector<std::string_view> items{"api_w_raw", db_set, R"({"name":"Main"})"};
      Run_request(items, request, writer, kDeadline);
    }
    std::_Exit(3);
  };
  EXPECT_EXIT(one_request(), testing::ExitedWithCode(0), "step=deadline");
  const auto taken = Clock::now() - start;
  EXPECT_LT(taken, kDeadline + seconds(3)) << "the client's read time-out is 10 s";
  EXPECT_EQ(replies.read_all(), "0 30\n{\"data\":\"text\",\"title\":\"Main\"}");
  const std::optional<std::string> report = hostile.read_line(seconds(20));
  ASSERT_TRUE(report);
  EXPECT_EQ(Decode_request_map(*report).get("altered"), "1") << *report;
}

}  // namespace
