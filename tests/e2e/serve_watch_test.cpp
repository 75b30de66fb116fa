// What an operator and a service manager see of wiki_query --serve: its
// readiness as systemd's notify protocol tells it, the status request and
// its client (--status), the metrics and the slow-request log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/background_program.h"
#include "support/closed_port.h"
#include "support/faulty_link.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/serve_process.h"
#include "support/wiki_db.h"

namespace {

const std::vector<std::string> kHash = {"api_func_sha224", "watch"};

Batch_reply One_shot(const std::vector<std::string>& items) {
  const No_batch_comparison compared_here;
  const Program_run run = Run_wiki_query(items);
  return {run.status, run.out};
}

// The service manager's end of NOTIFY_SOCKET: a datagram socket at a path,
// or at an abstract name ("@..."), as systemd binds it.
class Notify_socket {
 public:
  explicit Notify_socket(const std::string& name) : name_(name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
      throw std::runtime_error("cannot bind " + name);
    }
  }
  ~Notify_socket() { ::close(fd_); }
  const std::string& name() const { return name_; }
  // The next datagram within `timeout`; empty when none came.
  std::string next(std::chrono::milliseconds timeout = 10s) {
    timeval wait{static_cast<time_t>(timeout.count() / 1000),
                 static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char bytes[4096];
    const ssize_t got = ::recv(fd_, bytes, sizeof bytes, 0);
    return got > 0 ? std::string(bytes, static_cast<std::size_t>(got)) : std::string();
  }

 private:
  std::string name_;
  int fd_ = -1;
};

bool Has_line(const std::string& message, const std::string& line) {
  return ("\n" + message + "\n").find("\n" + line + "\n") != std::string::npos;
}

// Under a fake service manager: READY=1 once the workers answer; a reload is
// RELOADING=1 (with the time, as later systemd versions require), then
// READY=1 only once the new workers are ready; a reload whose workers die at
// start ends with READY=1 too, its status saying it failed.
TEST(ServeReadiness, ReadyOnceWorkersAnswerAndAroundEachReload) {
  Scratch_dir work;
  Notify_socket manager(work.path() + "/notify");
  Serve_process service(work.path(), {"--workers", "2"}, {"NOTIFY_SOCKET=" + manager.name()},
                        Program_copy(work));
  const std::string started = manager.next();
  EXPECT_TRUE(Has_line(started, "READY=1")) << started;
  EXPECT_NE(started.find("STATUS=serving: 2 workers"), std::string::npos) << started;

  // New workers that wait for the test's gate to start.
  const std::string gate = work.path() + "/gate";
  Replace_program(work, "#!/bin/sh\nwhile [ ! -e " + gate +
                            " ]; do sleep 0.01; done\nexec " WIKI_QUERY_PATH " \"$@\"\n");
  const std::vector<pid_t> old_workers = service.workers();
  service.signal(SIGHUP);
  const std::string reloading = manager.next();
  EXPECT_TRUE(Has_line(reloading, "RELOADING=1")) << reloading;
  EXPECT_NE(reloading.find("\nMONOTONIC_USEC="), std::string::npos) << reloading;
  EXPECT_EQ(manager.next(300ms), "") << "ready before the new workers are";
  EXPECT_EQ(service.ask(kHash), One_shot(kHash)) << "the old workers serve meanwhile";
  work.write_file("gate", "");
  const std::string reloaded = manager.next();
  EXPECT_TRUE(Has_line(reloaded, "READY=1")) << reloaded;
  EXPECT_NE(reloaded.find("STATUS=reloaded: 2 workers"), std::string::npos) << reloaded;
  // Ready means the new workers serve: the old ones have been told to go.
  EXPECT_TRUE(Eventually([&] {
    for (const pid_t worker : service.workers()) {
      if (std::find(old_workers.begin(), old_workers.end(), worker) != old_workers.end()) {
        return false;
      }
    }
    return true;
  }));
  EXPECT_EQ(service.ask(kHash), One_shot(kHash));

  Replace_program(work, "#!/bin/sh\nexit 3\n");
  service.signal(SIGHUP);
  EXPECT_TRUE(Has_line(manager.next(), "RELOADING=1"));
  const std::string failed = manager.next();
  EXPECT_TRUE(Has_line(failed, "READY=1")) << failed;
  EXPECT_NE(failed.find("STATUS=reload failed: worker "), std::string::npos) << failed;
  EXPECT_NE(failed.find("exit status 3"), std::string::npos) << failed;
  EXPECT_EQ(service.ask(kHash), One_shot(kHash)) << "the workers from before serve on";
  const std::string said = service.err();
  EXPECT_NE(said.find("event=reload-failed"), std::string::npos) << said;
  EXPECT_NE(said.find("event=reloaded"), std::string::npos) << said;
}

// As systemd starts it: the socket passed at the first connection, the
// manager's socket an abstract name.
TEST(ServeReadiness, UnderSocketActivationWithAnAbstractNotifySocket) {
  if (::access("/usr/bin/systemd-socket-activate", X_OK) != 0) {
    GTEST_SKIP() << "no systemd-socket-activate (package systemd)";
  }
  Scratch_dir work;
  Notify_socket manager("@wiki_query_test_notify_" + std::to_string(::getpid()));
  const std::string path = work.path() + "/activated.sock";
  Background_program activator({"/usr/bin/systemd-socket-activate", "--listen=" + path,
                                "--setenv=NOTIFY_SOCKET=" + manager.name(), WIKI_QUERY_PATH,
                                "--serve", "--workers", "2"});
  std::optional<Service_connection> first;
  ASSERT_TRUE(Eventually([&] { return first.emplace(path).connected(); }));
  // Sent now, it starts the service.
  ASSERT_TRUE(first->send(Request_frame(kHash)));
  const std::string ready = manager.next();
  EXPECT_TRUE(Has_line(ready, "READY=1")) << ready;
  // Once ready, a caller is answered at once, with no worker left to start.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(Service_connection(path).ask(kHash), One_shot(kHash));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_EQ(first->read_reply(), One_shot(kHash));
}

// ---- The status request and --status.

// The status as `wiki_query --status` prints it: its exit status and output.
Program_run Status_of(const std::string& socket, const std::string& format = "text") {
  return Run_program({WIKI_QUERY_PATH, "--status", socket, "--format", format});
}

// A sample of the Prometheus text: the value of `name` with exactly `labels`
// ("" for none); -1 when it is not there.
double Metric(const std::string& text, const std::string& name, const std::string& labels = "") {
  const std::string key = labels.empty() ? name + " " : name + "{" + labels + "} ";
  const std::size_t at = ("\n" + text).find("\n" + key);
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + key.size()));
}

// The buckets of one histogram series, in their order: le and count.
std::vector<std::pair<std::string, double>> Buckets(const std::string& text,
                                                    const std::string& name,
                                                    const std::string& labels) {
  std::vector<std::pair<std::string, double>> buckets;
  const std::regex line("^" + name + "_bucket\\{" + labels + ",le=\"([^\"]+)\"\\} (\\S+)$");
  std::istringstream lines(text);
  for (std::string one; std::getline(lines, one);) {
    std::smatch match;
    if (std::regex_match(one, match, line)) buckets.emplace_back(match[1], std::stod(match[2]));
  }
  return buckets;
}

struct Sqlite_wiki {
  Sqlite_wiki() : wiki(Wiki_db::Sqlite(work.path() + "/wiki")) {
    wiki->insert("data", {{"title", "Main"}, {"data", "Hello"}});
  }
  std::vector<std::string> raw() const {
    return {"api_w_raw", R"({"type":"sqlite","name":"wiki"})", R"({"name":"Main"})"};
  }
  Scratch_dir work;
  std::unique_ptr<Wiki_db> wiki;
};

// A known mix, one worker killed mid-request and a malformed frame among
// it: every count is exactly what was sent, in every format, and each
// histogram is cumulative up to its count. (A deadline hit and a data
// source lost mid-request have tests of their own below: one takes the 30 s
// deadline, the other a MySQL server cut off mid-answer.)
TEST(ServeStatus, CountsExactlyWhatWasSent) {
  Sqlite_wiki folder;
  Serve_process service(folder.work.path(), {"--workers", "1"});
  // What its start-up check asked; the counts below are on top of it.
  const std::string before = Status_of(service.socket_path(), "prometheus").out;
  const std::string no_route = "no_such_route";
  for (int count = 0; count < 5; ++count) ASSERT_EQ(service.ask(kHash), One_shot(kHash));
  Service_connection kept = service.connect();
  for (int count = 0; count < 3; ++count) ASSERT_TRUE(kept.ask(folder.raw()));
  for (int count = 0; count < 2; ++count) ASSERT_EQ(service.ask({no_route}), One_shot({no_route}));
  ASSERT_EQ(service.ask({"--version"}), One_shot({"--version"}));
  Service_connection broken = service.connect();
  ASSERT_TRUE(broken.send("x\n"));
  ASSERT_TRUE(broken.closed_without_a_byte(5s));
  {
    // Held by a writer's lock, then its worker killed.
    folder.wiki->exec("begin exclusive");
    Service_connection held = service.connect();
    ASSERT_TRUE(held.send(Request_frame(folder.raw())));
    std::string busy;
    ASSERT_TRUE(Eventually([&] {
      busy = Status_of(service.socket_path()).out;
      return busy.find(" busy ") != std::string::npos;
    })) << busy;
    EXPECT_NE(busy.find("api_w_raw for "), std::string::npos) << busy;
    const std::vector<pid_t> workers = service.workers();
    ASSERT_EQ(workers.size(), 1u);
    ::kill(workers[0], SIGKILL);
    EXPECT_TRUE(held.closed_without_a_byte(10s));
    folder.wiki->exec("commit");
  }
  // The new worker logs in afresh and keeps its connection.
  ASSERT_TRUE(Eventually([&] { return service.ask(folder.raw()).has_value(); }));

  const Program_run metrics = Status_of(service.socket_path(), "prometheus");
  ASSERT_EQ(metrics.status, 0) << metrics.err;
  const std::string& text = metrics.out;
  const auto added = [&](const std::string& name, const std::string& labels = "") {
    return Metric(text, name, labels) - std::max(0.0, Metric(before, name, labels));
  };
  const auto requests = [&](const std::string& route) {
    return added("wiki_query_requests_total", "route=\"" + route + "\"");
  };
  EXPECT_EQ(requests("api_func_sha224"), 5) << text;
  EXPECT_EQ(requests("api_w_raw"), 5);
  EXPECT_EQ(requests("other"), 3);
  EXPECT_EQ(requests("api_topic"), 0);
  const auto outcome = [&](const std::string& name) {
    return added("wiki_query_outcomes_total", "outcome=\"" + name + "\"");
  };
  EXPECT_EQ(outcome("answered"), 5 + 3 + 1 + 1);
  EXPECT_EQ(outcome("answered_empty"), 2);
  EXPECT_EQ(outcome("malformed"), 1);
  EXPECT_EQ(outcome("worker_lost"), 1);
  EXPECT_EQ(outcome("deadline"), 0);
  EXPECT_EQ(added("wiki_query_worker_ends_total", "cause=\"signal\""), 1);
  const std::string source = "source=\"wiki.db\"";
  EXPECT_EQ(Metric(text, "wiki_query_source_logins_total", source), 2) << "one per worker";
  EXPECT_EQ(Metric(text, "wiki_query_source_connections_kept", source), 1);
  EXPECT_EQ(Metric(text, "wiki_query_source_lost_total", source), 0);
  for (const std::string part : {"duration", "wait", "database", "work"}) {
    const std::string name = "wiki_query_request_" + part + "_seconds";
    const auto buckets = Buckets(text, name, "route=\"api_func_sha224\"");
    ASSERT_EQ(buckets.size(), 16u) << name;
    EXPECT_EQ(buckets.back().first, "+Inf");
    EXPECT_TRUE(std::is_sorted(buckets.begin(), buckets.end(),
                               [](const auto& a, const auto& b) { return a.second < b.second; }))
        << name << " is cumulative";
    const double count = Metric(text, name + "_count", "route=\"api_func_sha224\"");
    EXPECT_EQ(buckets.back().second, count) << name;
    EXPECT_EQ(added(name + "_count", "route=\"api_func_sha224\""), 5) << name;
  }
  // The killed request has a wait but no whole time: it got no reply.
  EXPECT_EQ(added("wiki_query_request_wait_seconds_count", "route=\"api_w_raw\""), 5);
  EXPECT_EQ(added("wiki_query_request_duration_seconds_count", "route=\"api_w_raw\""), 4);
  EXPECT_GT(Metric(text, "wiki_query_request_database_seconds_sum", "route=\"api_w_raw\""), 0);

  // The same counts in the other formats.
  const Program_run json = Status_of(service.socket_path(), "json");
  ASSERT_EQ(json.status, 0);
  const std::string sha224 = std::to_string(
      static_cast<int>(requests("api_func_sha224") +
                       Metric(before, "wiki_query_requests_total", "route=\"api_func_sha224\"")));
  EXPECT_NE(json.out.find(R"("api_func_sha224":{"requests":)" + sha224 + ","), std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find(R"("malformed":1,)"), std::string::npos);
  EXPECT_NE(json.out.find(R"({"source":"wiki.db","kept":1,"logins":2,"retries":0,"lost":0})"),
            std::string::npos);
  const Program_run plain = Status_of(service.socket_path());
  const int all =
      static_cast<int>(Metric(before, "wiki_query_requests_total", "route=\"api_func_sha224\"")) +
      13;
  EXPECT_NE(plain.out.find("requests: " + std::to_string(all) + " in all"), std::string::npos)
      << plain.out;
  EXPECT_NE(plain.out.find("  wiki.db: 1 kept, 2 logins, 0 retries, 0 lost"), std::string::npos);
}

// The status item cannot be a real request: a command line cannot carry
// its NUL byte, and a worker refuses one. Status requests count apart.
TEST(ServeStatus, TheStatusRequestIsNoRoutesAndNeedsNoWorker) {
  Sqlite_wiki folder;
  Serve_process service(folder.work.path(), {"--workers", "1"});
  // The only worker held: the status is answered all the same.
  folder.wiki->exec("begin exclusive");
  Service_connection held = service.connect();
  ASSERT_TRUE(held.send(Request_frame(folder.raw())));
  ASSERT_TRUE(Eventually(
      [&] { return Status_of(service.socket_path()).out.find(" busy ") != std::string::npos; }));
  const auto asked = std::chrono::steady_clock::now();
  const Program_run status = Status_of(service.socket_path(), "json");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s) << "answered while the worker is busy";
  EXPECT_EQ(status.status, 0);
  EXPECT_NE(status.out.find(R"("in_flight":1,)"), std::string::npos) << status.out;
  folder.wiki->exec("commit");
  EXPECT_TRUE(held.read_reply());
  const std::string text = Status_of(service.socket_path(), "prometheus").out;
  EXPECT_EQ(Metric(text, "wiki_query_requests_total", "route=\"api_w_raw\""), 1);
  EXPECT_GE(Metric(text, "wiki_query_status_requests_total"), 3);
  // What a worker makes of an item with a NUL (what a one-shot run would
  // answer if one could be given): a usage error, never a route's reply.
  const Batch_reply nul_item = *service.ask({std::string("api_w_raw\0", 10)});
  EXPECT_EQ(nul_item.status, 2);
  // A format that is not one: refused, status 2, by the service.
  const Batch_reply unknown = *service.ask({std::string("\0status", 7), "yaml"});
  EXPECT_EQ(unknown.status, 2);
}

TEST(ServeStatus, NothingAnsweringIsOneLineAndStatusOne) {
  Scratch_dir work;
  // No file, and a socket file where nothing listens any more.
  const std::string stale = work.path() + "/stale.sock";
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, stale.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  for (const std::string& socket : {work.path() + "/none.sock", stale}) {
    const Program_run run = Status_of(socket);
    EXPECT_EQ(run.status, 1) << socket;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find("nothing answers on " + socket), std::string::npos) << run.err;
  }
  const Program_run wrong = Run_program({WIKI_QUERY_PATH, "--status", "x", "--format", "yaml"});
  EXPECT_EQ(wrong.status, 2);
  EXPECT_NE(wrong.err.find("not text, json or prometheus"), std::string::npos) << wrong.err;
}

// A MySQL data source named by its settings with a user and a password:
// the status names it by host, port and database only, in every format,
// and so does the log.
TEST(ServeStatus, NoUserNameOrPasswordInAnyFormat) {
  const std::string password = "Pw-of-the-status-test-81";
  const std::string user = "user_of_the_status_test";
  Scratch_dir work;
  const std::string log = work.path() + "/query.log";
  Serve_process service(work.path(), {"--workers", "1", "--slow-log", "0.001"},
                        {"WIKI_QUERY_LOG=" + log});
  const std::string port = std::to_string(Closed_port());
  const std::string db_set = R"({"type":"mysql","name":"wikidb","mysql_user":")" + user +
                             R"(","mysql_pw":")" + password +
                             R"(","mysql_host":"127.0.0.1","mysql_port":")" + port + R"("})";
  ASSERT_TRUE(service.ask({"api_w_random", db_set}));
  std::string all = File_text(log);
  for (const std::string format : {"text", "json", "prometheus"}) {
    const Program_run run = Status_of(service.socket_path(), format);
    EXPECT_NE(run.out.find("127.0.0.1:" + port + "/wikidb"), std::string::npos) << run.out;
    all += run.out + run.err;
  }
  EXPECT_EQ(all.find(password), std::string::npos) << all;
  EXPECT_EQ(all.find(user), std::string::npos) << all;
}

// ---- The slow log.

// A request held by a writer's lock on its SQLite file: a line once it has
// run past the mark, naming the database's step it is in, and one at its
// end with its time in the database; nothing of its arguments but the route.
TEST(ServeSlowLog, NamesTheDatabaseStepOfARequestHeldByALockedFile) {
  Sqlite_wiki folder;
  const std::string title = "Title-that-must-not-be-logged";
  folder.wiki->insert("data", {{"title", title}, {"data", "x"}});
  const std::string log = folder.work.path() + "/query.log";
  Serve_process service(folder.work.path(), {"--workers", "2", "--slow-log", "0.2"},
                        {"WIKI_QUERY_LOG=" + log});
  // A quick one: no line.
  ASSERT_EQ(service.ask(kHash), One_shot(kHash));
  folder.wiki->exec("begin exclusive");
  Service_connection held = service.connect();
  ASSERT_TRUE(held.send(Request_frame(
      {"api_w_raw", R"({"type":"sqlite","name":"wiki"})", R"({"name":")" + title + R"("})"})));
  std::string said;
  ASSERT_TRUE(Eventually([&] {
    said = File_text(log);
    return said.find("event=slow ") != std::string::npos;
  })) << said;
  const std::regex passed(
      "event=slow message=worker [12] pid [0-9]+ request [0-9]+ route api_w_raw source wiki.db: "
      "running for 0\\.[2-9][0-9]* s, now in (prepare|execute|read rows)\n");
  EXPECT_TRUE(std::regex_search(said, passed)) << said;
  EXPECT_EQ(said.find("event=slow-end"), std::string::npos) << "it has not ended yet";
  ::usleep(300000);
  folder.wiki->exec("commit");
  ASSERT_TRUE(held.read_reply());
  ASSERT_TRUE(Eventually([&] {
    said = File_text(log);
    return said.find("event=slow-end") != std::string::npos;
  })) << said;
  const std::regex ended(
      "event=slow-end message=worker [12] pid [0-9]+ request [0-9]+ route api_w_raw source "
      "wiki.db: "
      "answered after 0\\.[5-9][0-9]* s \\(0\\.[4-9][0-9]* s in the database; it waited "
      "0\\.0[0-9]* s for a worker\\)\n");
  EXPECT_TRUE(std::regex_search(said, ended)) << said;
  EXPECT_EQ(said.find(title), std::string::npos) << said;
  EXPECT_EQ(said.find("api_func_sha224"), std::string::npos) << "the quick one is not logged";
}

// A MySQL server that greets one byte every half second: a request on it
// reads on and on, each read well within the client's time-outs, until the
// 30 s deadline ends it.
class Dribbling_server {
 public:
  Dribbling_server() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("no port for the dribbling server");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::jthread([this](const std::stop_token& stop) { serve(stop); });
  }
  ~Dribbling_server() {
    thread_.request_stop();
    thread_.join();
    ::close(listener_);
  }
  unsigned port() const { return port_; }

 private:
  void serve(const std::stop_token& stop) {
    pollfd waiting{listener_, POLLIN, 0};
    while (!stop.stop_requested() && ::poll(&waiting, 1, 100) <= 0) {
    }
    if (stop.stop_requested()) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // A packet header that announces a long greeting, then its bytes slowly.
    const std::string greeting = std::string("\xff\x00\x00\x00", 4) + std::string(255, '\x0a');
    for (std::size_t sent = 0; sent < greeting.size() && !stop.stop_requested(); ++sent) {
      if (::send(client, &greeting[sent], 1, MSG_NOSIGNAL) != 1) break;
      for (int tick = 0; tick < 5 && !stop.stop_requested(); ++tick) ::usleep(100000);
    }
    ::close(client);
  }

  int listener_ = -1;
  unsigned port_ = 0;
  std::jthread thread_;
};

// A request that meets the deadline: its caller's connection closed without
// a byte, counted as a deadline hit, and its worker's end counted as one.
// It takes the 30 s deadline, in parallel with the rest of the suite.
TEST(ServeDeadline, ADeadlineHitIsCountedAsOne) {
  const Dribbling_server server;
  Scratch_dir work;
  Serve_process service(work.path(), {"--workers", "1"});
  const std::string before = Status_of(service.socket_path(), "prometheus").out;
  const std::string db_set = R"({"type":"mysql","name":"wikidb","mysql_user":"u","mysql_pw":"p",)"
                             R"("mysql_host":"127.0.0.1","mysql_port":")" +
                             std::to_string(server.port()) + R"("})";
  Service_connection held = service.connect();
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(held.send(Request_frame({"api_w_random", db_set})));
  EXPECT_TRUE(held.closed_without_a_byte(45s));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 29s) << "ended before the deadline";
  std::string text;
  const auto added = [&](const std::string& name, const std::string& labels) {
    return Metric(text, name, labels) - std::max(0.0, Metric(before, name, labels));
  };
  EXPECT_TRUE(Eventually([&] {
    text = Status_of(service.socket_path(), "prometheus").out;
    return added("wiki_query_worker_ends_total", "cause=\"deadline\"") == 1;
  })) << text;
  EXPECT_EQ(added("wiki_query_outcomes_total", "outcome=\"deadline\""), 1);
  EXPECT_EQ(added("wiki_query_outcomes_total", "outcome=\"worker_lost\""), 0);
  EXPECT_EQ(added("wiki_query_requests_total", "route=\"api_w_random\""), 1);
  EXPECT_EQ(service.ask(kHash), One_shot(kHash)) << "its successor serves";
}

// A MySQL connection cut in the middle of a long discussion: that reply is
// withheld, counted as a data source lost, on that data source too.
TEST(ServeStatus, ADataSourceLostMidRequestIsCountedAsSuch) {
  const std::unique_ptr<Wiki_db> wiki = Make_test_wiki("mysql", "watch_lost");
  if (!wiki) return;
  wiki->exec("set max_recursive_iterations = 1000000");
  wiki->exec(
      "insert into topic (code, id, data, date, ip, block, top) with recursive n(i) as "
      "(select 1 union all select i + 1 from n where i < 3000) "
      "select '1', i, concat('Post ', i), '2026-01-01', 'User 1', '', '' from n");
  Scratch_dir work;
  work.write_file("lang/ko-KR.json", R"({"tool": "tool", "render": "render"})");
  const unsigned server_port = Find_mysql_test_server()->port;
  const auto through = [&](unsigned port) {
    std::string db_set = wiki->db_set_json();
    const std::string key = R"("mysql_port":")" + std::to_string(server_port) + "\"";
    db_set.replace(db_set.find(key), key.size(), R"("mysql_port":")" + std::to_string(port) + "\"");
    return std::vector<std::string>{"api_topic", db_set, R"({"topic_num":"1","ip":"User 1"})"};
  };
  std::size_t total = 0;
  {
    const No_batch_comparison counted_once;
    const Faulty_link link(server_port, Faulty_link::Fault::none, 0);
    ASSERT_GT(Run_wiki_query(through(link.port()), work.path()).out.size(), 10000u);
    total = link.server_bytes_forwarded();
  }
  const Faulty_link link(server_port, Faulty_link::Fault::cut, total / 2);
  Serve_process service(work.path(), {"--workers", "1"});
  const std::string before = Status_of(service.socket_path(), "prometheus").out;
  const std::optional<Batch_reply> reply = service.ask(through(link.port()));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->out, "") << "withheld";
  const std::string text = Status_of(service.socket_path(), "prometheus").out;
  const auto added = [&](const std::string& name, const std::string& labels) {
    return Metric(text, name, labels) - std::max(0.0, Metric(before, name, labels));
  };
  EXPECT_EQ(added("wiki_query_outcomes_total", "outcome=\"source_lost\""), 1) << text;
  EXPECT_EQ(added("wiki_query_outcomes_total", "outcome=\"answered_empty\""), 0);
  const std::string settings = wiki->db_set_json();
  const std::size_t name_at = settings.find(R"("name":")") + 8;
  const std::string database = settings.substr(name_at, settings.find('"', name_at) - name_at);
  const std::string source =
      "source=\"127.0.0.1:" + std::to_string(link.port()) + "/" + database + "\"";
  EXPECT_EQ(Metric(text, "wiki_query_source_lost_total", source), 1) << text;
  EXPECT_EQ(Metric(text, "wiki_query_source_logins_total", source), 1);
  EXPECT_EQ(Metric(text, "wiki_query_source_connections_kept", source), 0)
      << "a lost one is not kept";
}

}  // namespace
