// wiki_query --serve: the socket (bound or passed by the service manager), the
// command line, and a service that stays up and answers right through
// callers that misbehave, workers that die, stops and reloads. (Every request
// of the other end-to-end tests also goes through a service: see
// Run_wiki_query.)
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/background_program.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/serve_process.h"
#include "support/wiki_db.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::vector<std::string> kHash = {"api_func_sha224", "service"};

std::string Raw_request(const std::string& title) { return R"({"name":")" + title + R"("})"; }

// A wiki in its folder, and its raw page request.
struct Wiki_folder {
  Wiki_folder() : wiki(Wiki_db::Sqlite(work.path() + "/wiki")) {
    wiki->insert("data", {{"title", "Main"}, {"data", "Hello, <wiki>"}});
  }
  std::vector<std::string> raw() const {
    return {"api_w_raw", R"({"type":"sqlite","name":"wiki"})", Raw_request("Main")};
  }
  // Readers wait (up to 5 s) while it lives: a request that takes a while.
  struct Write_lock {
    explicit Write_lock(Wiki_db& wiki) : wiki_(wiki) { wiki_.exec("begin exclusive"); }
    ~Write_lock() { wiki_.exec("commit"); }
    Wiki_db& wiki_;
  };
  Scratch_dir work;
  std::unique_ptr<Wiki_db> wiki;
};

Batch_reply One_shot(const std::vector<std::string>& items, const std::string& cwd = "") {
  const No_batch_comparison compared_here;
  const Program_run run = Run_wiki_query(items, cwd);
  return {run.status, run.out};
}

// The worker that holds the wiki's file open: the one answering a request on
// it, when no other touched it.
pid_t Worker_with_file_open(const Serve_process& service, const std::string& file) {
  for (const pid_t worker : service.workers()) {
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(worker) + "/fd", error)) {
      if (std::filesystem::read_symlink(entry.path(), error) == file) return worker;
    }
  }
  return -1;
}

TEST(Serve, AnswersAsOneShotRunsOnOneConnectionOrMany) {
  const Wiki_folder folder;
  Serve_process service(folder.work.path(), {"--workers", "2"});
  const std::vector<std::vector<std::string>> requests = {
      folder.raw(), kHash, {"--version"}, {"no_such_route"}, {"api_w_raw", "{}"}};
  Service_connection kept = service.connect();
  for (const auto& items : requests) {
    const Batch_reply expected = One_shot(items, folder.work.path());
    EXPECT_EQ(kept.ask(items), expected) << items[0];
    EXPECT_EQ(service.ask(items), expected) << items[0] << " on a connection of its own";
  }
  // Sent ahead on one connection, answered in order.
  ASSERT_TRUE(kept.send(Request_frame(folder.raw()) + Request_frame(kHash)));
  EXPECT_EQ(kept.read_reply(), One_shot(folder.raw(), folder.work.path()));
  EXPECT_EQ(kept.read_reply(), One_shot(kHash));
  // The socket file: only the owner and its group may connect.
  struct stat file {};
  ASSERT_EQ(::stat(service.socket_path().c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0660u);
}

TEST(Serve, WrongCommandLinesAndSocketsThatCannotBeHad) {
  Scratch_dir work;
  work.write_file("plain", "");
  const std::string too_long(120, 's');
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string said;
  } cases[] = {
      {{"--serve"}, 2, "no socket: give its path"},
      {{"--serve", "a.sock", "b.sock"}, 2, "more than one socket path"},
      {{"--serve", "a.sock", "--workers", "0"}, 2, "--workers: not a number"},
      {{"--serve", "a.sock", "--workers"}, 2, "--workers needs a value"},
      {{"--serve", "--keep-alive", "1.2345", "a.sock"}, 2, "--keep-alive: not seconds"},
      {{"--serve", "a.sock", "--tcp", "80"}, 2, "unknown option --tcp"},
      {{"--serve", work.path() + "/no/such/folder/s.sock"}, 1, "cannot bind"},
      {{"--serve", work.path() + "/plain"}, 1, "exists and is not a socket"},
      {{"--serve", work.path() + "/" + too_long}, 1, "the socket path must be 1 to 107 bytes"},
      {{"--serve-worker", "1"}, 2, "fd 3 is not a connected Unix stream socket"},
  };
  for (const Case& one : cases) {
    std::vector<std::string> argv{WIKI_QUERY_PATH};
    argv.insert(argv.end(), one.args.begin(), one.args.end());
    const Program_run run = Run_program(argv, work.path());
    EXPECT_EQ(run.status, one.status) << one.args.back();
    EXPECT_NE(run.err.find(one.said), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
  EXPECT_FALSE(std::filesystem::exists(work.path() + "/a.sock"));
}

TEST(Serve, AStaleSocketFileIsReplacedALiveOneRefused) {
  Scratch_dir work;
  const std::string path = work.path() + "/wiki.sock";
  {
    // Bound by a process that is gone: nothing listens.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  Serve_process service(work.path(), {"--workers", "1"}, {}, WIKI_QUERY_PATH, path);
  EXPECT_EQ(service.ask(kHash), One_shot(kHash));

  const Program_run second = Run_program({WIKI_QUERY_PATH, "--serve", path}, work.path());
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("another service answers on " + path), std::string::npos) << second.err;
  EXPECT_EQ(service.ask(kHash), One_shot(kHash)) << "the first one's socket is untouched";
}

TEST(Serve, TakesTheSocketFromTheServiceManager) {
  if (::access("/usr/bin/systemd-socket-activate", X_OK) != 0) {
    GTEST_SKIP() << "no systemd-socket-activate (package systemd)";
  }
  Scratch_dir work;
  const std::string path = work.path() + "/activated.sock";
  // It binds the socket, then runs the program with it as fd 3 at the first
  // connection.
  Background_program activator({"/usr/bin/systemd-socket-activate", "--listen=" + path,
                                WIKI_QUERY_PATH, "--serve", "--workers", "2"});
  std::optional<Service_connection> first;
  ASSERT_TRUE(Eventually([&] { return first.emplace(path).connected(); }));
  EXPECT_EQ(first->ask(kHash), One_shot(kHash));
  EXPECT_EQ(Service_connection(path).ask({"--version"}), One_shot({"--version"}));
}

TEST(Serve, AWorkerKilledMidRequestClosesThatConnectionOnly) {
  Wiki_folder folder;
  Serve_process service(folder.work.path(), {"--workers", "2"});
  Service_connection other = service.connect();
  ASSERT_EQ(other.ask(kHash), One_shot(kHash));
  Service_connection victim = service.connect();
  pid_t busy = -1;
  {
    const Wiki_folder::Write_lock lock(*folder.wiki);
    ASSERT_TRUE(victim.send(Request_frame(folder.raw())));
    ASSERT_TRUE(Eventually([&] {
      return (busy = Worker_with_file_open(service, folder.work.path() + "/wiki.db")) > 0;
    }));
    ::kill(busy, SIGKILL);
    EXPECT_TRUE(victim.closed_without_a_byte(5s));
  }
  // The other caller's connection and worker were not touched.
  EXPECT_EQ(other.ask(kHash), One_shot(kHash));
  const auto killed = Clock::now();
  ASSERT_TRUE(Eventually([&] {
    const std::vector<pid_t> workers = service.workers();
    return workers.size() == 2 && std::find(workers.begin(), workers.end(), busy) == workers.end();
  }));
  EXPECT_EQ(service.ask(folder.raw()), One_shot(folder.raw(), folder.work.path()));
  EXPECT_LT(Clock::now() - killed, 1s) << "a new worker serves within a second";
  EXPECT_NE(service.err().find("signal 9"), std::string::npos) << service.err();
}

TEST(Serve, SilentAndSlowCallersAreClosedAfterTheTimeouts) {
  Serve_process service("", {"--workers", "3", "--keep-alive", "0.3", "--read-timeout", "0.6"});
  // Before the connections: the front's clock for them starts at their
  // accept, which may come before a loaded test thread gets back here.
  const auto started = Clock::now();
  Service_connection silent = service.connect();
  Service_connection slow = service.connect();
  std::atomic<bool> slow_closed = false;
  std::thread dripping([&] {
    // A byte a tenth of a second: never the whole header in time.
    for (const char byte : Request_frame(kHash)) {
      if (!slow.send(std::string(1, byte))) break;
      ::usleep(100000);
    }
  });
  for (int round = 0; round < 5; ++round) EXPECT_EQ(service.ask(kHash), One_shot(kHash));
  EXPECT_TRUE(silent.closed_without_a_byte(3s));
  const auto silent_after = Clock::now() - started;
  EXPECT_TRUE(slow.closed_without_a_byte(3s));
  const auto slow_after = Clock::now() - started;
  dripping.join();
  EXPECT_GE(silent_after, 250ms);
  EXPECT_GE(slow_after, 550ms);
  EXPECT_NE(service.err().find("within the read time-out"), std::string::npos) << service.err();
  EXPECT_EQ(service.ask(kHash), One_shot(kHash));
}

TEST(Serve, AMalformedFrameOrACallerLeavingMidReplyEndsThatConnectionOnly) {
  Wiki_folder folder;
  // A reply of some MiB, which the socket does not take at once.
  folder.wiki->insert("data", {{"title", "Big"}, {"data", std::string(8 << 20, 'x')}});
  Serve_process service(folder.work.path(), {"--workers", "1"});
  const std::vector<pid_t> workers = service.workers();

  Service_connection malformed = service.connect();
  ASSERT_TRUE(malformed.send("2 1 x\n"));
  EXPECT_TRUE(malformed.closed_without_a_byte(5s));
  EXPECT_NE(service.err().find("the header is not numbers separated by single spaces"),
            std::string::npos)
      << service.err();

  Service_connection leaving = service.connect();
  ASSERT_TRUE(leaving.send(
      Request_frame({"api_w_raw", R"({"type":"sqlite","name":"wiki"})", Raw_request("Big")})));
  char some[100];
  ASSERT_GT(::read(leaving.fd(), some, sizeof some), 0);
  leaving.close();

  EXPECT_EQ(service.ask(folder.raw()), One_shot(folder.raw(), folder.work.path()));
  EXPECT_EQ(service.workers(), workers) << "the same worker went on";
}

TEST(Serve, AThousandConnectionsAtOnce) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 1100) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 1100);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < 1100) GTEST_SKIP() << "fewer than 1,100 descriptors allowed";
  Serve_process service("", {"--workers", "2"});
  std::vector<Service_connection> connections;
  for (int count = 0; count < 1000; ++count) {
    connections.push_back(service.connect());
    ASSERT_TRUE(connections.back().connected()) << count;
  }
  std::vector<Batch_reply> expected;
  for (int value = 0; value < 10; ++value) {
    expected.push_back(One_shot({"api_func_sha224", std::to_string(value)}));
  }
  for (std::size_t index = 0; index < connections.size(); ++index) {
    ASSERT_TRUE(
        connections[index].send(Request_frame({"api_func_sha224", std::to_string(index % 10)})));
  }
  // Read in the order of connecting, each connection closed once answered, so
  // that its worker takes the next one.
  for (std::size_t index = 0; index < connections.size(); ++index) {
    ASSERT_EQ(connections[index].read_reply(), expected[index % 10]) << index;
    connections[index].close();
  }
}

TEST(Serve, SigtermAnswersTheRequestsInFlightThenExits) {
  Wiki_folder folder;
  Serve_process service(folder.work.path(), {"--workers", "2"});
  Service_connection in_flight = service.connect();
  {
    const Wiki_folder::Write_lock lock(*folder.wiki);
    ASSERT_TRUE(in_flight.send(Request_frame(folder.raw())));
    ASSERT_TRUE(Eventually(
        [&] { return Worker_with_file_open(service, folder.work.path() + "/wiki.db") > 0; }));
    service.signal(SIGTERM);
    ::usleep(200000);
    EXPECT_TRUE(service.running()) << "it waits for the request";
  }
  EXPECT_EQ(in_flight.read_reply(), One_shot(folder.raw(), folder.work.path()));
  EXPECT_EQ(service.wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(service.socket_path()));
  const std::string said = service.err();
  EXPECT_NE(said.find("event=stop"), std::string::npos) << said;
  EXPECT_NE(said.find("event=stopped"), std::string::npos) << said;
}

// Callers that ask again and again, each request on a connection of its own
// or all on one kept connection; a kept connection may be closed between
// requests (a reload, the keep-alive), and then gets no byte of a reply:
// such a request is sent again on a new connection.
class Callers {
 public:
  Callers(const Serve_process& service, int count) {
    for (int index = 0; index < count; ++index) {
      threads_.emplace_back(
          [this, &service, index] { ask_until_stopped(service, index % 2 == 0); });
    }
  }
  ~Callers() { stop(); }
  void stop() {
    stopping_ = true;
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  int answered() const { return answered_; }
  int failed() const { return failed_; }

 private:
  void ask_until_stopped(const Serve_process& service, bool keep) {
    const Batch_reply expected = One_shot(kHash);
    std::optional<Service_connection> kept;
    while (!stopping_) {
      if (!kept || !keep) kept.emplace(service.connect());
      std::optional<Batch_reply> reply = kept->connected() ? kept->ask(kHash) : std::nullopt;
      if (!reply && keep) {
        kept.emplace(service.connect());
        reply = kept->connected() ? kept->ask(kHash) : std::nullopt;
      }
      ++(reply == expected ? answered_ : failed_);
    }
  }
  std::atomic<bool> stopping_ = false;
  std::atomic<int> answered_ = 0;
  std::atomic<int> failed_ = 0;
  std::vector<std::thread> threads_;
};

TEST(Serve, ReloadsTenTimesUnderLoadWithoutLosingARequest) {
  Scratch_dir work;
  Serve_process service(work.path(), {"--workers", "2"}, {}, Program_copy(work));
  const std::vector<pid_t> old_workers = service.workers();
  Callers callers(service, 4);
  // An upgrade, the file replaced as a package manager replaces it, whose
  // workers take as long to start as the test wants.
  const std::string gate = work.path() + "/gate";
  const std::string marker = work.path() + "/new-program-ran";
  Replace_program(work, "#!/bin/sh\nwhile [ ! -e " + gate + " ]; do sleep 0.01; done\ntouch " +
                            marker + "\nexec " WIKI_QUERY_PATH " \"$@\"\n");
  for (int reload = 0; reload < 10; ++reload) {
    ::usleep(50000);
    service.signal(SIGHUP);
  }
  const auto answered_more = [&callers](int than) {
    return Eventually([&] { return callers.answered() >= than + 100; });
  };
  EXPECT_TRUE(answered_more(callers.answered())) << "the old workers serve until the new are ready";
  work.write_file("gate", "");
  EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(marker); }))
      << "the new workers run the file now on disk";
  EXPECT_TRUE(Eventually([&] {
    const std::vector<pid_t> now = service.workers();
    return now.size() == 2 && std::find_first_of(now.begin(), now.end(), old_workers.begin(),
                                                 old_workers.end()) == now.end();
  })) << "the old workers and the new ones that never got ready are gone";
  EXPECT_TRUE(answered_more(callers.answered())) << "the new workers serve";
  callers.stop();
  EXPECT_EQ(callers.failed(), 0);
  const std::string said = service.err();
  EXPECT_NE(said.find("event=reload"), std::string::npos) << said;
}

TEST(Serve, AReloadToAProgramThatFailsAtStartLeavesTheOldWorkersServing) {
  Scratch_dir work;
  Serve_process service(work.path(), {"--workers", "1"}, {}, Program_copy(work));
  Replace_program(work, "#!/bin/sh\nexit 3\n");
  service.signal(SIGHUP);
  ASSERT_TRUE(
      Eventually([&] { return service.err().find("event=back-off") != std::string::npos; }));
  EXPECT_EQ(service.ask(kHash), One_shot(kHash));
}

TEST(Serve, WorkersAreRecycledAfterTheirRequests) {
  Serve_process service("", {"--workers", "1", "--max-requests", "10"});
  std::vector<pid_t> seen;
  for (int count = 0; count < 35; ++count) {
    ASSERT_EQ(service.ask(kHash), One_shot(kHash)) << count;
    for (const pid_t worker : service.workers()) {
      if (std::find(seen.begin(), seen.end(), worker) == seen.end()) seen.push_back(worker);
    }
  }
  // 10 requests each, less up to a tenth of jitter.
  EXPECT_GE(seen.size(), 4u);
  EXPECT_NE(service.err().find("event=recycle"), std::string::npos) << service.err();
}

// What a log rotation sends (logrotate's postrotate, to every process of the
// service) asks for a reopen and ends nobody, even mid-connection.
TEST(Serve, SigusrOneEndsNeitherTheSupervisorNorAWorker) {
  Serve_process service("", {"--workers", "2"});
  Service_connection kept = service.connect();
  ASSERT_EQ(kept.ask(kHash), One_shot(kHash));
  const std::vector<pid_t> workers = service.workers();
  ASSERT_EQ(workers.size(), 2u);
  service.signal(SIGUSR1);
  for (const pid_t worker : workers) ASSERT_EQ(::kill(worker, SIGUSR1), 0);
  EXPECT_EQ(kept.ask(kHash), One_shot(kHash));
  EXPECT_EQ(service.ask(kHash), One_shot(kHash));
  EXPECT_TRUE(service.running());
  EXPECT_EQ(service.workers(), workers);
  EXPECT_EQ(service.err().find("event=worker-end"), std::string::npos) << service.err();
}

// A log rotation: the file renamed, then SIGUSR1 to the supervisor alone
// (logrotate's postrotate): the supervisor and every worker write on in the
// new file, the workers from between their requests.
TEST(Serve, SigusrOneMovesEveryProcessToTheRenamedLogsSuccessor) {
  const Scratch_dir work;
  const std::string log = work.path() + "/query.log";
  Serve_process service(work.path(), {"--workers", "3"}, {"WIKI_QUERY_LOG=" + log});
  ASSERT_TRUE(Eventually([&] { return service.workers().size() == 3; }));
  // Each worker has opened the old file, and said so in it at its start.
  ASSERT_EQ(service.ask({"no_such_route"}), One_shot({"no_such_route"}));
  std::filesystem::rename(log, log + ".1");
  service.signal(SIGUSR1);
  const auto pid_in_new_log = [&](pid_t pid) {
    return File_text(log).find("pid=" + std::to_string(pid) + " ") != std::string::npos;
  };
  EXPECT_TRUE(Eventually([&] { return pid_in_new_log(service.pid()); })) << File_text(log);
  for (const pid_t worker : service.workers()) {
    EXPECT_TRUE(Eventually([&] { return pid_in_new_log(worker); })) << worker << File_text(log);
  }
  const std::string old_before = File_text(log + ".1");
  // A request's own line goes to the new file too.
  ASSERT_EQ(service.ask({"no_such_route_either"}), One_shot({"no_such_route_either"}));
  EXPECT_TRUE(Eventually(
      [&] { return File_text(log).find("route=no_such_route_either") != std::string::npos; }));
  EXPECT_EQ(File_text(log + ".1"), old_before);
  EXPECT_TRUE(service.running());
  EXPECT_EQ(service.workers().size(), 3u);
}

TEST(Serve, WorkersThatDieAtStartAreRestartedWithABackOff) {
  Scratch_dir work;
  Serve_process service(work.path(), {"--workers", "1"}, {}, Program_copy(work));
  // A broken upgrade: every new worker fails at once.
  Replace_program(work, "#!/bin/sh\nexit 3\n");
  for (const pid_t worker : service.workers()) ::kill(worker, SIGKILL);
  ASSERT_TRUE(
      Eventually([&] { return service.err().find("event=back-off") != std::string::npos; }));
  const std::string said = service.err();
  EXPECT_NE(said.find("exit status 3"), std::string::npos) << said;
  // Mended: the next start after the back-off serves again.
  std::filesystem::remove(work.path() + "/wiki_query");
  Program_copy(work);
  EXPECT_TRUE(Eventually([&] { return service.ask(kHash) == One_shot(kHash); }, 15s));
}

// ---- Connections hold no worker: every caller is served, whatever the
// others do (more of them than workers, slow, silent, not reading).

// No byte has come on it yet, nor its end.
bool Nothing_came(const Service_connection& connection) {
  pollfd input{connection.fd(), POLLIN, 0};
  return ::poll(&input, 1, 0) == 0;
}

// Raises this process's descriptor limit to `wanted`; false when it may not.
bool Allow_descriptors(rlim_t wanted) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < wanted) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, wanted);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  return files.rlim_cur >= wanted;
}

TEST(ServeCallers, KeptConnectionsBeyondTheWorkersAreServedFairly) {
  Serve_process service("", {"--workers", "2"});
  constexpr int kCallers = 8;
  const Batch_reply expected = One_shot(kHash);
  std::vector<int> answered(kCallers, 0);
  std::atomic<int> wrong = 0;
  const auto until = Clock::now() + 2s;
  std::vector<std::thread> callers;
  for (int index = 0; index < kCallers; ++index) {
    callers.emplace_back([&, index] {
      Service_connection kept = service.connect();
      while (Clock::now() < until) {
        if (kept.ask(kHash) != expected) {
          ++wrong;
          return;
        }
        ++answered[static_cast<std::size_t>(index)];
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(wrong, 0);
  int total = 0;
  for (const int count : answered) total += count;
  const double mean = static_cast<double>(total) / kCallers;
  for (int index = 0; index < kCallers; ++index) {
    EXPECT_GE(answered[static_cast<std::size_t>(index)], mean / 4)
        << "caller " << index << " of " << kCallers << "; mean " << mean;
  }
}

TEST(ServeCallers, SilentAndDrippingCallersHoldNoWorker) {
  Serve_process service("", {"--workers", "1", "--keep-alive", "1", "--read-timeout", "2"});
  Service_connection silent = service.connect();
  Service_connection dripping = service.connect();
  const auto started = Clock::now();
  std::atomic<bool> stop_dripping = false;
  std::thread drip([&] {
    // A byte a second: the header is never whole in time.
    for (const char byte : Request_frame(kHash)) {
      if (stop_dripping || !dripping.send(std::string(1, byte))) break;
      for (int tenth = 0; tenth < 10 && !stop_dripping; ++tenth) ::usleep(100000);
    }
  });
  ::usleep(100000);
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(service.ask(kHash), One_shot(kHash)) << round;
  }
  EXPECT_TRUE(Nothing_came(silent)) << "answered while the silent caller still holds on";
  EXPECT_TRUE(Nothing_came(dripping)) << "and while the dripping one does";
  EXPECT_TRUE(silent.closed_without_a_byte(5s));
  EXPECT_GE(Clock::now() - started, 900ms) << "the keep-alive time";
  EXPECT_TRUE(dripping.closed_without_a_byte(5s));
  EXPECT_GE(Clock::now() - started, 1900ms) << "the read time-out, from the first byte";
  stop_dripping = true;
  drip.join();
  EXPECT_NE(service.err().find("within the read time-out"), std::string::npos) << service.err();
}

TEST(ServeCallers, ARequestHeldByASlowDataSourceHoldsUpNoOtherCaller) {
  Wiki_folder folder;
  Serve_process service(folder.work.path(), {"--workers", "2"});
  // Kept before the slow request is sent: more connections than workers.
  Service_connection held = service.connect();
  std::vector<Service_connection> others;
  for (int index = 0; index < 3; ++index) others.push_back(service.connect());
  {
    const Wiki_folder::Write_lock lock(*folder.wiki);
    ASSERT_TRUE(held.send(Request_frame(folder.raw())));
    for (int round = 0; round < 5; ++round) {
      for (Service_connection& other : others) {
        ASSERT_TRUE(other.send(Request_frame(kHash)));
        ASSERT_EQ(other.read_reply(3s), One_shot(kHash)) << round;
      }
    }
    EXPECT_TRUE(Nothing_came(held)) << "the held request still waits for the file";
  }
  EXPECT_EQ(held.read_reply(), One_shot(folder.raw(), folder.work.path()));
}

TEST(ServeCallers, ACallerThatStopsReadingHoldsNoWorkerAndIsCutOffAtItsBudget) {
  Wiki_folder folder;
  folder.wiki->insert("data", {{"title", "Big"}, {"data", std::string(8 << 20, 'x')}});
  Serve_process service(folder.work.path(), {"--workers", "1", "--read-timeout", "2"});
  Service_connection not_reading = service.connect();
  const std::vector<std::string> big = {"api_w_raw", R"({"type":"sqlite","name":"wiki"})",
                                        Raw_request("Big")};
  ASSERT_TRUE(not_reading.send(Request_frame(big)));
  ::usleep(300000);  // its reply fills the socket, then waits
  for (Service_connection other = service.connect(); const int round : {0, 1, 2, 3, 4}) {
    ASSERT_TRUE(other.send(Request_frame(folder.raw())));
    ASSERT_EQ(other.read_reply(1s), One_shot(folder.raw(), folder.work.path())) << round;
  }
  // Past the budget: what it reads now is a cut reply, then the end.
  ::usleep(2500000);
  std::size_t got = 0;
  char buffer[65536];
  ssize_t read = 0;
  while ((read = ::read(not_reading.fd(), buffer, sizeof buffer)) > 0) {
    got += static_cast<std::size_t>(read);
  }
  EXPECT_EQ(read, 0);
  EXPECT_GT(got, 0u);
  EXPECT_LT(got, std::size_t{8} << 20);
  EXPECT_NE(service.err().find("did not read the reply within the read time-out"),
            std::string::npos)
      << service.err();
  EXPECT_EQ(service.ask(folder.raw()), One_shot(folder.raw(), folder.work.path()));
}

TEST(ServeCallers, FourThousandConnectionsAtOnceAreAllAnswered) {
  constexpr int kConnections = 4096;
  if (!Allow_descriptors(kConnections + 200)) GTEST_SKIP() << "too few descriptors allowed";
  Serve_process service("", {"--workers", "2"});
  std::vector<Service_connection> connections;
  for (int count = 0; count < kConnections; ++count) {
    connections.push_back(service.connect());
    ASSERT_TRUE(connections.back().connected()) << count;
    ASSERT_TRUE(
        connections.back().send(Request_frame({"api_func_sha224", std::to_string(count % 10)})));
  }
  std::vector<Batch_reply> expected;
  for (int value = 0; value < 10; ++value) {
    expected.push_back(One_shot({"api_func_sha224", std::to_string(value)}));
  }
  // Each one kept open: none waits for another to go.
  for (int index = kConnections - 1; index >= 0; --index) {
    ASSERT_EQ(connections[static_cast<std::size_t>(index)].read_reply(10s),
              expected[static_cast<std::size_t>(index % 10)])
        << index;
  }
}

TEST(ServeCallers, PipelinedRequestsAreAnsweredInOrderBesideOtherCallers) {
  const Wiki_folder folder;
  Serve_process service(folder.work.path(), {"--workers", "2"});
  constexpr int kEach = 100;
  std::vector<std::vector<std::string>> requests;
  for (int index = 0; index < kEach; ++index) {
    // A slower one now and then, so that replies could overtake.
    requests.push_back(index % 7 == 0
                           ? folder.raw()
                           : std::vector<std::string>{"api_func_sha224", std::to_string(index)});
  }
  std::vector<Batch_reply> expected;
  for (const auto& items : requests) expected.push_back(One_shot(items, folder.work.path()));
  std::string all;
  for (const auto& items : requests) all += Request_frame(items);
  std::vector<std::thread> callers;
  std::atomic<int> out_of_order = 0;
  for (int caller = 0; caller < 4; ++caller) {
    callers.emplace_back([&] {
      Service_connection connection = service.connect();
      if (!connection.send(all)) ++out_of_order;
      for (int index = 0; index < kEach; ++index) {
        if (connection.read_reply() != expected[static_cast<std::size_t>(index)]) ++out_of_order;
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(out_of_order, 0);
}

TEST(ServeCallers, SigtermAnswersTheCallersStillInTheListenQueue) {
  const Wiki_folder folder;
  Serve_process service(folder.work.path(), {"--workers", "1"});
  // Stopped, it accepts nothing: the callers wait in the listen queue.
  service.signal(SIGSTOP);
  std::vector<Service_connection> waiting;
  for (int count = 0; count < 8; ++count) {
    waiting.push_back(service.connect());
    ASSERT_TRUE(waiting.back().send(Request_frame(folder.raw())));
  }
  service.signal(SIGTERM);
  service.signal(SIGCONT);
  for (Service_connection& caller : waiting) {
    EXPECT_EQ(caller.read_reply(), One_shot(folder.raw(), folder.work.path()));
  }
  EXPECT_EQ(service.wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(service.socket_path()));
}

}  // namespace
