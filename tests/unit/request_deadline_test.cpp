// The whole-request deadline, run in this process with a short one: each
// case runs in a child process, which the deadline ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "entry/batch.h"
#include "entry/run_request.h"
#include "json/request_decoder.h"
#include "platform/request_guard.h"
#include "route/kept.h"
#include "route/request.h"
#include "support/background_program.h"
#include "support/batch_process.h"
#include "support/faulty_link.h"
#include "support/scratch_dir.h"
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

// A MySQL server that never sends its greeting: the kernel completes the
// connection, and nobody accepts it. The client's connect time-out (5 s) bounds
// each read of the login; only the request's deadline bounds the whole.
class Silent_server {
 public:
  Silent_server() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("the silent server cannot listen");
    }
    port_ = ntohs(address.sin_port);
  }
  Silent_server(const Silent_server&) = delete;
  Silent_server& operator=(const Silent_server&) = delete;
  ~Silent_server() { ::close(listener_); }

  std::string db_set() const {
    return R"({"type":"mysql","name":"wiki","mysql_user":"u","mysql_pw":"p",)"
           R"("mysql_host":"127.0.0.1","mysql_port":")" +
           std::to_string(port_) + R"("})";
  }

 private:
  int listener_ = -1;
  unsigned port_ = 0;
};

// The wait status of a child process.
int Wait_for(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::string Read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

constexpr milliseconds kShortDeadline(300);
// For a loaded machine.
constexpr milliseconds kMargin(3000);

std::chrono::duration<double> Since(Clock::time_point start) { return Clock::now() - start; }

TEST(Request_deadline, ARequestPastItEndsTheRunWithNothingWritten) {
  const Silent_server server;
  Pipe out;
  const Clock::time_point start = Clock::now();
  const auto one_shot = [&] {
    ::setenv("WIKI_QUERY_LOG", "stderr", 1);
    Request request;
    const Reply_writer writer(out.writer(), Reply_framing::bare, Early_end_reply::nothing);
    const std::string db_set = server.db_set();
    const std::vector<std::string_view> items{"api_w_raw", db_set, R"({"name":"Main"})"};
    Run_request(items, request, writer, kShortDeadline);
    std::_Exit(3);
  };
  EXPECT_EXIT(one_shot(), testing::ExitedWithCode(0),
              " route=api_w_raw backend=process source=- step=deadline ");
  EXPECT_GE(Since(start), kShortDeadline);
  EXPECT_LT(Since(start), kShortDeadline + kMargin);
  EXPECT_EQ(out.read_all(), "");
}

// The co-process's caller gets the empty reply, and the co-process ends: a
// connection cut in the middle of a call cannot be trusted with the next
// request.
TEST(Request_deadline, ACoProcessRequestPastItGetsTheEmptyReplyAndTheProcessEnds) {
  const Silent_server server;
  Pipe in;
  Pipe out;
  const std::string frame =
      Request_frame({"api_w_raw", server.db_set(), R"({"name":"Main"})"}) + Request_frame({"x"});
  ASSERT_EQ(::write(in.writer(), frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  const Clock::time_point start = Clock::now();
  const auto co_process = [&] {
    Kept kept;
    Frame_input input(in.reader(), Closing_idle_connections(kept.connections));
    const Reply_writer writer(out.writer(), Reply_framing::framed, Early_end_reply::empty_frame);
    Answer_requests(input, writer, kept, kShortDeadline);
    std::_Exit(3);
  };
  EXPECT_EXIT(co_process(), testing::ExitedWithCode(0), "");
  EXPECT_GE(Since(start), kShortDeadline);
  EXPECT_LT(Since(start), kShortDeadline + kMargin);
  EXPECT_EQ(out.read_all(), "0 0\n");
}

// A reply far larger than a pipe holds, whose reader waits past the deadline:
// the write goes on until the reply is whole, then the deadline ends the run.
TEST(Request_deadline, ItWaitsForAReplyBeingWritten) {
  Scratch_dir work;
  work.write_file("lang/ko-KR.json", R"({"tool":"tool","render":"render"})");
  const std::unique_ptr<Wiki_db> wiki = Make_test_wiki("sqlite", "deadline_write");
  wiki->exec(
      "with recursive n(i) as (select 1 union all select i + 1 from n where i < 40) "
      "insert into topic (code, id, data, date, ip, block, top) select '1', i, "
      "substr(hex(zeroblob(30000)), 1, 30000), '2026-01-01', 'Alice', '', '' from n");
  const std::string db_set = wiki->db_set_json();
  const std::vector<std::string_view> items{"api_topic", db_set, R"({"topic_num":"1"})"};
  constexpr milliseconds kDeadline(1000);
  // Runs the request in a child in the work folder, where the language file
  // is, its reply written to `fd`.
  const auto start_request = [&](int fd) {
    const pid_t child = ::fork();
    if (child != 0) return child;
    if (::chdir(work.path().c_str()) != 0) std::_Exit(4);
    Request request;
    const Reply_writer writer(fd, Reply_framing::bare, Early_end_reply::nothing);
    Run_request(items, request, writer, kDeadline);
    std::_Exit(3);
  };

  const std::string whole_path = work.path() + "/whole";
  const int whole_fd = ::open(whole_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(whole_fd, 0);
  const int whole_status = Wait_for(start_request(whole_fd));
  ::close(whole_fd);
  EXPECT_TRUE(WIFEXITED(whole_status) && WEXITSTATUS(whole_status) == 3) << whole_status;
  const std::string whole = Read_file(whole_path);
  ASSERT_GT(whole.size(), 1'000'000u);

  Pipe out;
  const pid_t child = start_request(out.writer());
  ASSERT_GT(child, 0);
  std::this_thread::sleep_for(kDeadline + milliseconds(500));
  const std::string read = out.read_all();
  const int status = Wait_for(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(read == whole) << read.size() << " of " << whole.size() << " bytes";
}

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
    Kept kept;
    {
      Request request(1, &kept);
      const Reply_writer writer(replies.writer(), Reply_framing::framed, Early_end_reply::nothing);
      const std::vector<std::string_view> items{"api_w_raw", db_set, R"({"name":"Main"})"};
      Run_request(items, request, writer, kDeadline);
    }
    std::_Exit(3);
  };
  EXPECT_EXIT(one_request(), testing::ExitedWithCode(0), "step=deadline");
  const auto taken = Clock::now() - start;
  EXPECT_LT(taken, kDeadline + seconds(3)) << "the client waited past the deadline";
  EXPECT_EQ(replies.read_all(), "0 30\n{\"data\":\"text\",\"title\":\"Main\"}");
  const std::optional<std::string> report = hostile.read_line(seconds(20));
  ASSERT_TRUE(report);
  EXPECT_EQ(Decode_request_map(*report).get("altered"), "1") << *report;
}

// The name of the database that a test wiki's settings name.
std::string Database_of(const Wiki_db& wiki) {
  return Decode_request_map(wiki.db_set_json()).get("name");
}

// What the server still runs for the request once it has ended: nothing, two
// seconds on (a statement that outlived its client would still sleep).
void Expect_nothing_left_running(const std::string& database) {
  std::this_thread::sleep_for(seconds(2));
  EXPECT_EQ(Mysql_statements_running(database), std::vector<std::string>{});
}

// api_w_raw of the page "Slow" on `db_set`, as a one-shot run does, its reply
// written to `fd`; the process ends as the request makes it end.
[[noreturn]] void Read_slow_page(const std::string& db_set, int fd, milliseconds deadline) {
  Request request;
  const Reply_writer writer(fd, Reply_framing::bare, Early_end_reply::nothing);
  const std::vector<std::string_view> items{"api_w_raw", db_set, R"({"name":"Slow"})"};
  Run_request(items, request, writer, deadline);
  std::_Exit(3);
}

// A statement that the server would run past the deadline: the request ends
// at the deadline with nothing written, and the statement is cancelled on
// the server (the client alone going away would leave it running).
TEST(Request_deadline, AStatementPastItIsCancelledOnTheServer) {
  const std::unique_ptr<Wiki_db> wiki = Make_test_wiki("mysql", "deadline_cancel");
  if (!wiki) return;
  Make_pages_slow(*wiki, 20);
  constexpr milliseconds kDeadline(1000);
  Pipe out;
  const Clock::time_point start = Clock::now();
  const auto one_shot = [&] {
    ::setenv("WIKI_QUERY_LOG", "stderr", 1);
    Read_slow_page(wiki->db_set_json(), out.writer(), kDeadline);
  };
  EXPECT_EXIT(one_shot(), testing::ExitedWithCode(0),
              " backend=mysql .* step=cancel code=0 .* backend=process source=- step=deadline ");
  EXPECT_GE(Since(start), kDeadline);
  EXPECT_LT(Since(start), kDeadline + kMargin);
  EXPECT_EQ(out.read_all(), "");
  Expect_nothing_left_running(Database_of(*wiki));
}

// SIGTERM from whoever started the run, in the middle of a statement: the
// statement is cancelled on the server, then the process ends by the signal,
// nothing written.
TEST(Request_deadline, AStopSignalCancelsTheStatementThenEndsTheProcess) {
  const std::unique_ptr<Wiki_db> wiki = Make_test_wiki("mysql", "stop_signal_cancel");
  if (!wiki) return;
  Make_pages_slow(*wiki, 20);
  Scratch_dir work;
  const std::string log = work.path() + "/log";
  const std::string db_set = wiki->db_set_json();
  Pipe out;
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("WIKI_QUERY_LOG", log.c_str(), 1);
    Give_up_on_stop_signals();
    Read_slow_page(db_set, out.writer(), kRequestDeadline);
  }
  ASSERT_GT(child, 0);
  std::this_thread::sleep_for(milliseconds(1000));
  const Clock::time_point signalled = Clock::now();
  ::kill(child, SIGTERM);
  const int status = Wait_for(child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_LT(Since(signalled), kMargin);
  EXPECT_EQ(out.read_all(), "");
  const std::string lines = Read_file(log);
  EXPECT_NE(lines.find(" step=cancel code=0 "), std::string::npos) << lines;
  EXPECT_NE(lines.find(" step=stop-signal code=15 "), std::string::npos) << lines;
  Expect_nothing_left_running(Database_of(*wiki));
}

// A server that stops answering in the middle of a reply (a stalled link):
// the request still ends at its deadline with nothing written; the cancel,
// which meets the same stalled link, gives up within its own short waits.
TEST(Request_deadline, AStalledServerEndsTheRequestAtItWithNothingWritten) {
  const std::unique_ptr<Wiki_db> wiki = Make_test_wiki("mysql", "deadline_stall");
  if (!wiki) return;
  wiki->insert("data", {{"title", "Big"}, {"data", std::string(200000, 'x')}});
  const unsigned server_port = Find_mysql_test_server()->port;
  const auto through = [&](const Faulty_link& link) {
    std::string db_set = wiki->db_set_json();
    const std::string port = std::to_string(server_port);
    return db_set.replace(db_set.find(port), port.size(), std::to_string(link.port()));
  };
  const auto read_big_page = [](const std::string& db_set, int fd, milliseconds deadline) {
    Request request;
    const Reply_writer writer(fd, Reply_framing::bare, Early_end_reply::nothing);
    const std::vector<std::string_view> items{"api_w_raw", db_set, R"({"name":"Big"})"};
    Run_request(items, request, writer, deadline);
  };
  std::size_t total = 0;
  {
    const Faulty_link link(server_port, Faulty_link::Fault::none, 0);
    Scratch_dir work;
    const std::string whole = work.path() + "/whole";
    const int whole_fd = ::open(whole.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(whole_fd, 0);
    // In a child, as every request here: the log is set up once per process.
    const pid_t child = ::fork();
    if (child == 0) {
      read_big_page(through(link), whole_fd, kRequestDeadline);
      std::_Exit(0);
    }
    Wait_for(child);
    ::close(whole_fd);
    ASSERT_GT(Read_file(whole).size(), 200000u);
    total = link.server_bytes_forwarded();
  }
  const Faulty_link link(server_port, Faulty_link::Fault::stall, total - 100000);
  constexpr milliseconds kDeadline(2000);
  Pipe out;
  const Clock::time_point start = Clock::now();
  const auto stalled = [&] {
    ::setenv("WIKI_QUERY_LOG", "stderr", 1);
    read_big_page(through(link), out.writer(), kDeadline);
    std::_Exit(3);
  };
  EXPECT_EXIT(stalled(), testing::ExitedWithCode(0), " step=cancel .* step=deadline ");
  EXPECT_GE(Since(start), kDeadline);
  EXPECT_LT(Since(start), kDeadline + kGiveUpGrace);
  EXPECT_EQ(out.read_all(), "");
}

// SQLite's work on a file stops at the deadline, through the SQL layer's own
// interface with a short one: the statement fails (interrupted), control
// comes back to the request's code, which the process does not have to end
// for, and nothing more is asked of the file.
TEST(Request_deadline, SqliteStopsAStatementPastItAndAsksNothingMore) {
  const std::unique_ptr<Wiki_db> wiki = Make_test_wiki("sqlite", "deadline_sqlite");
  const Clock::time_point start = Clock::now();
  const auto endless_read = [&] {
    ::setenv("WIKI_QUERY_LOG", "stderr", 1);
    Request request;
    const Request_guard guard("api_search", 0, kShortDeadline);
    Db_handle db = Open(request, *wiki);
    std::optional<sql::Statement> endless = db.prepare(
        "with recursive n(i) as (select 1 union all select i + 1 from n) select count(*) from n");
    if (!endless || endless->query_row(1).status != sql::Row_status::failed) std::_Exit(4);
    if (db.prepare("select 1")) std::_Exit(5);
    std::_Exit(Request_given_up() ? 7 : 6);
  };
  EXPECT_EXIT(endless_read(), testing::ExitedWithCode(7), " backend=sqlite .* step=step code=9 ");
  EXPECT_GE(Since(start), kShortDeadline);
  EXPECT_LT(Since(start), kShortDeadline + kMargin);
}

}  // namespace
