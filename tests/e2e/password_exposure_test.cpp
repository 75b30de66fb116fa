// The database password and the other users of the machine. A one-shot run
// hides it from its command line (which every user can read) before it waits
// for anything; no mode's memory is readable by another process of its user;
// and a co-process holds it no longer than a request or a kept connection.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file_descriptor.h"
#include "platform/private_memory.h"
#include "support/background_program.h"
#include "support/batch_process.h"
#include "support/faulty_link.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/serve_process.h"
#include "support/wiki_db.h"

namespace {

using namespace std::chrono_literals;

const std::string kDebuggable = std::string(kDebuggableVariable) + "=1";
// The test server's passwords are in the test's environment: not in the
// program's, whose memory is searched for them.
const Environment_changes kWithoutTestPasswords = {
    "WIKI_TEST_MYSQL_PASSWORD", "WIKI_TEST_MYSQL_ED25519_PASSWORD", "WIKI_TEST_MYSQL_TLS_PASSWORD"};

std::string Proc(pid_t pid, const std::string& name) {
  return "/proc/" + std::to_string(pid) + "/" + name;
}

// What every user of the machine reads as the process's arguments.
std::vector<std::string> Shown_arguments(pid_t pid) {
  const std::string text = File_text(Proc(pid, "cmdline"));
  std::vector<std::string> arguments;
  std::size_t start = 0;
  for (std::size_t end = text.find('\0'); end != std::string::npos; end = text.find('\0', start)) {
    arguments.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

bool Holds_a_socket(pid_t pid) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(Proc(pid, "fd"), error)) {
    if (std::filesystem::read_symlink(entry.path(), error).string().starts_with("socket:")) {
      return true;
    }
  }
  return false;
}

// Only root may look at the descriptors of a process that is not dumpable:
// elsewhere the runs that are watched so are made debuggable, which changes
// nothing of their arguments.
Environment_changes Watchable(Environment_changes environment) {
  if (::geteuid() != 0) environment.push_back(kDebuggable);
  return environment;
}

// The state of process `pid` as the system lists it: 'R' running, 'S'
// waiting, 'Z' ended and not reaped yet; 0 when there is no such process.
char State(pid_t pid) {
  const std::string stat = File_text(Proc(pid, "stat"));
  const std::size_t name_end = stat.rfind(')');
  return name_end == std::string::npos || name_end + 2 >= stat.size() ? '\0' : stat[name_end + 2];
}

bool Ended(pid_t pid) {
  const char state = State(pid);
  return state == '\0' || state == 'Z';
}

// Waits until `pid` has a socket, connecting to its database; false when it
// ended first.
bool Connects(pid_t pid) {
  return Eventually([pid] { return Holds_a_socket(pid) || Ended(pid); }, 10s) &&
         Holds_a_socket(pid);
}

// A one-shot run of a database route held by a slow statement, watched
// while it waits: the arguments it shows then, and its reply.
struct Watched_run {
  std::vector<std::string> shown;
  std::optional<std::string> reply;
};

Watched_run Run_watched(const std::vector<std::string>& items) {
  std::vector<std::string> argv{WIKI_QUERY_PATH};
  argv.insert(argv.end(), items.begin(), items.end());
  Background_program run(argv, Wiki_query_environment(Watchable({})));
  Watched_run watched;
  if (Connects(run.pid())) watched.shown = Shown_arguments(run.pid());
  watched.reply = run.read_to_end(20s);
  return watched;
}

// A member of settings as the tests write them (no escapes).
std::string Settings_member(const std::string& settings, const std::string& key) {
  const std::string opener = "\"" + key + "\":\"";
  const std::size_t start = settings.find(opener) + opener.size();
  return settings.substr(start, settings.find('"', start) - start);
}

// The test server's wiki, whose pages take a while to read: the page table
// is a view that sleeps.
class Password_on_the_command_line : public testing::Test {
 protected:
  void SetUp() override {
    wiki_ = Make_test_wiki("mysql", "cmdline_" + Current_test_name());
    if (!wiki_) return;
    server_ = *Find_mysql_test_server();
    wiki_->insert("data", {{"title", "Main"}, {"data", "hello"}});
    wiki_->exec("rename table data to data_rows");
    wiki_->exec("create view data as select title, data from data_rows where sleep(0.2) = 0");
  }

  // The settings with `password_member` ("mysql_pw" and its value, as
  // written) among the others; the database name is the wiki's.
  std::string Settings(const std::string& password_member) const {
    const std::string database = Settings_member(wiki_->db_set_json(), "name");
    return R"({"type":"mysql","name":")" + database + R"(","mysql_user":")" + server_.user +
           R"(",)" + password_member + R"(,"mysql_host":"127.0.0.1","mysql_port":")" +
           std::to_string(server_.port) + R"("})";
  }

  std::unique_ptr<Wiki_db> wiki_;
  Mysql_test_server server_;
};

// Every \u escape of `text`, as the wiki's server may write it.
std::string All_escaped(const std::string& text) {
  std::string escaped;
  char unit[8];
  for (const unsigned char byte : text) {
    std::snprintf(unit, sizeof unit, "\\u%04x", byte);
    escaped += unit;
  }
  return escaped;
}

TEST_F(Password_on_the_command_line, IsHiddenBeforeTheRunWaitsHoweverItIsWritten) {
  if (!wiki_) return;
  const std::string& password = server_.password;
  const std::string page = R"({"data":"hello","title":"Main"})";
  struct Form {
    const char* name;
    std::string member;  // "mysql_pw" as written, its used value's text marked {PW}
    std::string value;   // that text
    std::string reply;   // what the run answers
    bool password_elsewhere = false;
  };
  const Form forms[] = {
      {"plain", R"("mysql_pw":"{PW}")", password, page},
      {"escapes", R"("mysql_pw":"{PW}")", All_escaped(password), page},
      {"an escaped key", R"("mysql\u005fpw":"{PW}")", password, page},
      {"the key twice", R"("mysql_pw":"wrong","mysql_pw":"{PW}")", password, page},
      {"a value that is not a string first", R"("mysql_pw":{"a":["b"]},"mysql_pw":"{PW}")",
       password, page},
      {"the password's text in another member too",
       R"("note":")" + password + R"(","mysql_pw":"{PW}")", password, page, true},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    std::string member = form.member;
    std::string shown_member = form.member;
    const std::size_t mark = member.find("{PW}");
    member.replace(mark, 4, form.value);
    shown_member.replace(mark, 4, std::string(form.value.size(), '*'));
    const std::vector<std::string> items{"api_w_raw", Settings(member), R"({"name":"Main"})"};

    const Watched_run run = Run_watched(items);
    ASSERT_EQ(run.shown.size(), 4u) << "the run ended before it connected";
    EXPECT_EQ(run.shown[0], WIKI_QUERY_PATH);
    EXPECT_EQ(run.shown[1], items[0]);
    EXPECT_EQ(run.shown[2], Settings(shown_member));
    EXPECT_EQ(run.shown[3], items[2]);
    if (!form.password_elsewhere) {
      EXPECT_EQ(run.shown[2].find(password), std::string::npos);
    }
    EXPECT_EQ(run.reply, form.reply);
  }
}

// A TCP port on 127.0.0.1 that takes connections (the kernel completes them)
// and never answers: a one-shot run waits there for the server's greeting.
class Silent_server {
 public:
  Silent_server() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd_.get(), 16) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("no silent server");
    }
    port_ = ntohs(address.sin_port);
  }
  unsigned port() const { return port_; }

 private:
  File_descriptor fd_;
  unsigned port_ = 0;
};

constexpr uid_t kNobody = 65534;
const std::vector<std::string> kAsNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups", "--"};

// Whether the user `nobody` can open `path` for reading.
bool Nobody_can_open(const std::string& path) {
  std::vector<std::string> argv = kAsNobody;
  argv.insert(argv.end(), {"/bin/sh", "-c", "exec 3<\"$1\"", "sh", path});
  return Run_program(argv).status == 0;
}

uid_t Owner(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return static_cast<uid_t>(-1);
  return status.st_uid;
}

// The process runs as nobody, and its memory and environment are root's: that
// user cannot read them.
void Expect_private(pid_t pid, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_NE(File_text(Proc(pid, "status")).find("\nUid:\t65534\t"), std::string::npos);
  for (const std::string name : {"environ", "mem"}) {
    EXPECT_EQ(Owner(Proc(pid, name)), 0u) << name;
    EXPECT_FALSE(Nobody_can_open(Proc(pid, name))) << name;
  }
}

// Runs each mode as `nobody`, the machine's unprivileged user, through a
// script that drops to it and starts the program.
class Memory_of_another_user : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root";
    if (!std::filesystem::exists(kAsNobody[0])) GTEST_SKIP() << "no " << kAsNobody[0];
    // Where the service, as nobody, puts its socket.
    std::filesystem::permissions(work_.path(), std::filesystem::perms::all);
    work_.write_file("as_nobody",
                     "#!/bin/sh\nexec /usr/bin/setpriv --reuid=65534 --regid=65534 "
                     "--clear-groups -- " WIKI_QUERY_PATH " \"$@\"\n");
    std::filesystem::permissions(wrapper(), std::filesystem::perms::owner_all);
  }

  std::string wrapper() const { return work_.path() + "/as_nobody"; }

  // A one-shot run, waiting for a server that never answers.
  std::unique_ptr<Background_program> Waiting_one_shot(const Environment_changes& environment) {
    const std::string settings = R"({"type":"mysql","mysql_host":"127.0.0.1","mysql_port":")" +
                                 std::to_string(silent_.port()) + R"(","mysql_pw":"pw"})";
    auto run = std::make_unique<Background_program>(
        std::vector<std::string>{wrapper(), "api_w_raw", settings, "{}"},
        Wiki_query_environment(environment));
    return run;
  }

  Scratch_dir work_;
  Silent_server silent_;
};

TEST_F(Memory_of_another_user, NoModeLetsItReadTheProcess) {
  {
    const std::unique_ptr<Background_program> run = Waiting_one_shot({});
    ASSERT_TRUE(Connects(run->pid()));
    Expect_private(run->pid(), "one-shot");
  }
  {
    Batch_process batch(work_.path(), {}, wrapper());
    ASSERT_TRUE(batch.ask({"api_func_sha224", ""}).has_value()) << batch.err();
    Expect_private(batch.pid(), "--batch");
  }
  {
    Serve_process service(work_.path(), {"--workers", "2"}, {}, wrapper(),
                          work_.path() + "/wiki.sock");
    Expect_private(service.pid(), "--serve supervisor");
    const std::vector<pid_t> workers = service.workers();
    EXPECT_EQ(workers.size(), 2u);
    for (const pid_t worker : workers) Expect_private(worker, "--serve worker");
  }
}

// What the protection changes: the debugging variable leaves the process to
// its user.
TEST_F(Memory_of_another_user, TheDebuggingVariableLeavesItReadable) {
  const std::unique_ptr<Background_program> run = Waiting_one_shot({kDebuggable});
  ASSERT_TRUE(Connects(run->pid()));
  EXPECT_EQ(Owner(Proc(run->pid(), "environ")), kNobody);
  EXPECT_EQ(Owner(Proc(run->pid(), "mem")), kNobody);
  EXPECT_TRUE(Nobody_can_open(Proc(run->pid(), "environ")));
}

// Whether `text` lies anywhere in the memory of `pid` that can be read,
// read in chunks that overlap by less than the text. Mappings larger than
// any the program fills are skipped: the sanitizers' shadow memory.
bool In_memory(pid_t pid, const std::string& text) {
  constexpr unsigned long kLargest = 1ul << 30;
  constexpr std::size_t kChunk = 4 << 20;
  std::ifstream maps(Proc(pid, "maps"));
  const File_descriptor memory(::open(Proc(pid, "mem").c_str(), O_RDONLY | O_CLOEXEC));
  if (!maps || memory.get() < 0) throw std::runtime_error("cannot read the memory of the process");
  std::string line;
  std::string chunk;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range;
    std::string permissions;
    fields >> range >> permissions;
    if (permissions.empty() || permissions[0] != 'r' || line.ends_with("[vvar]") ||
        line.ends_with("[vsyscall]")) {
      continue;
    }
    const unsigned long start = std::stoul(range.substr(0, range.find('-')), nullptr, 16);
    const unsigned long end = std::stoul(range.substr(range.find('-') + 1), nullptr, 16);
    if (end - start > kLargest) continue;
    for (unsigned long at = start; at < end; at += kChunk) {
      chunk.resize(std::min<unsigned long>(kChunk + text.size() - 1, end - at));
      const ssize_t got = ::pread(memory.get(), chunk.data(), chunk.size(), static_cast<off_t>(at));
      if (got <= 0) break;
      chunk.resize(static_cast<std::size_t>(got));
      if (chunk.find(text) != std::string::npos) return true;
    }
  }
  return false;
}

// Once its reply is out, a process that waits on nothing else (as here: an
// SQLite wiki, a connection refused at once) waits again only for the next
// request, by which time it is done with the last one.
bool Waits_for_next_request(pid_t pid) {
  return Eventually([pid] { return State(pid) == 'S'; });
}

// The allocator writes over the first 16 bytes of a block it frees: what
// is searched for of a password is the rest, which a copy left in a freed
// block still holds.
std::string Beyond_a_freed_blocks_head(const std::string& password) { return password.substr(16); }

// An account of the test's own on the wiki's database, whose password is
// long enough to be found in a freed block.
struct Own_account {
  explicit Own_account(Wiki_db& wiki_db)
      : wiki(wiki_db),
        user("pw" + std::to_string(::getpid())),
        password("Own-" + std::to_string(::getpid()) +
                 "-password-longer-than-the-head-of-a-freed-block"),
        database(Settings_member(wiki.db_set_json(), "name")) {
    wiki.exec("drop user if exists '" + user + "'@'%'");
    wiki.exec("create user '" + user + "'@'%' identified by '" + password + "'");
    wiki.exec("grant select on `" + database + "`.* to '" + user + "'@'%'");
  }
  Own_account(const Own_account&) = delete;
  Own_account& operator=(const Own_account&) = delete;
  ~Own_account() { wiki.exec("drop user if exists '" + user + "'@'%'"); }

  // Its settings, for the server at `port` on 127.0.0.1.
  std::string settings(unsigned port) const {
    return R"({"type":"mysql","name":")" + database + R"(","mysql_user":")" + user +
           R"(","mysql_pw":")" + password + R"(","mysql_host":"127.0.0.1","mysql_port":")" +
           std::to_string(port) + R"("})";
  }

  Wiki_db& wiki;
  const std::string user;
  const std::string password;
  const std::string database;
};

// A co-process after its requests: it holds the password while it keeps the
// connection that used it, and not a byte of it once that connection ended.
TEST(Password_in_memory, GoesWithTheRequestAndTheKeptConnection) {
  const std::unique_ptr<Wiki_db> wiki = Make_test_wiki("mysql", "memory_kept_connection");
  if (!wiki) return;
  wiki->insert("data", {{"title", "Main"}, {"data", "hello"}});
  const Own_account account(*wiki);
  auto link =
      std::make_unique<Faulty_link>(Find_mysql_test_server()->port, Faulty_link::Fault::none, 0);
  const std::vector<std::string> raw = {"api_w_raw", account.settings(link->port()),
                                        R"({"name":"Main"})"};

  Environment_changes environment = kWithoutTestPasswords;
  if (::geteuid() != 0) environment.push_back(kDebuggable);
  Batch_process batch("", environment);
  EXPECT_EQ(batch.ask(raw), (Batch_reply{0, R"({"data":"hello","title":"Main"})"}));
  const std::string searched = Beyond_a_freed_blocks_head(account.password);
  EXPECT_TRUE(In_memory(batch.pid(), searched)) << "kept with its connection";

  // The server is gone: the kept connection is dropped at the next request,
  // whose own connection is refused.
  link->close_connection();
  link.reset();
  EXPECT_EQ(batch.ask(raw), (Batch_reply{0, ""}));
  ASSERT_TRUE(Waits_for_next_request(batch.pid()));
  EXPECT_FALSE(In_memory(batch.pid(), searched));
}

// A service's worker after a request whose settings carry a password the
// route does not use (an SQLite wiki's): nothing of it stays.
TEST(Password_in_memory, GoesWithTheRequestInAServiceWorker) {
  Scratch_dir work;
  const std::unique_ptr<Wiki_db> wiki = Wiki_db::Sqlite(work.path() + "/wiki");
  wiki->insert("data", {{"title", "Main"}, {"data", "hello"}});
  const std::string password =
      "Unused-" + std::to_string(::getpid()) + "-password-longer-than-the-head-of-a-freed-block";
  Environment_changes environment = kWithoutTestPasswords;
  if (::geteuid() != 0) environment.push_back(kDebuggable);
  Serve_process service(work.path(), {"--workers", "1"}, environment);
  const std::vector<std::string> raw = {
      "api_w_raw", R"({"type":"sqlite","name":"wiki","mysql_pw":")" + password + R"("})",
      R"({"name":"Main"})"};
  Service_connection connection = service.connect();
  EXPECT_EQ(connection.ask(raw), (Batch_reply{0, R"({"data":"hello","title":"Main"})"}));
  const std::vector<pid_t> workers = service.workers();
  ASSERT_EQ(workers.size(), 1u);
  ASSERT_TRUE(Waits_for_next_request(workers[0]));
  EXPECT_FALSE(In_memory(workers[0], Beyond_a_freed_blocks_head(password)));
}

}  // namespace
