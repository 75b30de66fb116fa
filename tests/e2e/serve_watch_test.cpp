// What an operator and a service manager see of wiki_query --serve: its
// readiness as systemd's notify protocol tells it, the status request and
// its client (--status), the metrics and the slow-request log.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/background_program.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/serve_process.h"

namespace {

const std::vector<std::string> kHash = {"api_func_sha224", "watch"};

Batch_reply One_shot(const std::vector<std::string>& items) {
  const No_batch_comparison compared_here;
  const Program_run run = Run_wiki_query(items);
  return {run.status, run.out};
}

std::string Program_copy(const Scratch_dir& work) {
  const std::string program = work.path() + "/wiki_query";
  std::filesystem::copy_file(WIKI_QUERY_PATH, program);
  return program;
}

void Replace_program(const Scratch_dir& work, const std::string& script) {
  work.write_file("wiki_query.new", script);
  std::filesystem::permissions(work.path() + "/wiki_query.new", std::filesystem::perms::owner_all);
  std::filesystem::rename(work.path() + "/wiki_query.new", work.path() + "/wiki_query");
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

}  // namespace
