// What every request runs under: a closed pipe, too little memory (under
// `prlimit --as`), an endless or huge language file. Each ends with status 0
// and a reply that is whole or absent. (The deadline's cases run in process,
// with a short one: tests/unit/request_deadline_test.cpp.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/wiki_db.h"

namespace {

// AddressSanitizer reserves terabytes of address space: an address-space
// limit stops it before main.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

constexpr char kTopicRequest[] = R"({"topic_num":"1"})";

// A topic of `posts` posts of `text_bytes` bytes each by one contributor.
std::unique_ptr<Wiki_db> Topic_wiki(const std::string& name, int posts, int text_bytes) {
  std::unique_ptr<Wiki_db> wiki = Make_test_wiki("sqlite", name);
  wiki->exec("with recursive n(i) as (select 1 union all select i + 1 from n where i < " +
             std::to_string(posts) +
             ") insert into topic (code, id, data, date, ip, block, top) select '1', i, "
             "substr(hex(zeroblob(" +
             std::to_string(text_bytes) + ")), 1, " + std::to_string(text_bytes) +
             "), '2026-01-01', 'Alice', '', '' from n");
  return wiki;
}

// wiki_query running with its standard output on a pipe that the test reads
// (or closes) when it likes; standard error goes nowhere.
class Child {
 public:
  // `reader_first_closed`: the pipe has no reader at all from the start.
  Child(const std::vector<std::string>& args, const std::string& cwd, bool reader_first_closed) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    if (reader_first_closed) ::close(pipe_fds[0]);
    reader_ = reader_first_closed ? -1 : pipe_fds[0];

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (reader_ >= 0) posix_spawn_file_actions_addclose(&actions, reader_);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<std::string> argv{WIKI_QUERY_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    char* no_environment[] = {nullptr};
    const int spawned =
        ::posix_spawn(&pid_, pointers[0], &actions, nullptr, pointers.data(), no_environment);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) throw std::runtime_error("cannot start wiki_query");
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    close_reader();
    if (pid_ > 0) wait_status();
  }

  std::string read_some(std::size_t bytes) {
    std::string got(bytes, '\0');
    const ssize_t count = ::read(reader_, got.data(), bytes);
    got.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
    return got;
  }
  std::string read_all() {
    std::string all;
    for (std::string piece = read_some(65536); !piece.empty(); piece = read_some(65536)) {
      all += piece;
    }
    return all;
  }
  void close_reader() {
    if (reader_ >= 0) ::close(reader_);
    reader_ = -1;
  }
  // The raw wait status.
  int wait_status() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int reader_ = -1;
};

TEST(Request_guard, AClosedPipeEndsTheWriteAndTheRunExitsZero) {
  Scratch_dir work;
  work.write_file("lang/ko-KR.json", R"({"tool":"tool","render":"render"})");
  const std::unique_ptr<Wiki_db> wiki = Topic_wiki("guard_pipe", 200, 1000);
  {
    SCOPED_TRACE("no reader from the start");
    Child child({"api_func_sha224", "text"}, work.path(), true);
    const int status = child.wait_status();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  {
    SCOPED_TRACE("the reader leaves after the first bytes of a big reply");
    Child child({"api_topic", wiki->db_set_json(), kTopicRequest}, work.path(), false);
    EXPECT_EQ(child.read_some(9), R"({"data":[)");
    child.close_reader();
    const int status = child.wait_status();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

TEST(Request_guard, RunningOutOfMemoryWritesNothingOrTheWholeReply) {
  if (kSanitized) GTEST_SKIP() << "an address-space limit stops the sanitizers";
  Scratch_dir work;
  work.write_file("lang/ko-KR.json", R"({"tool":"tool","render":"render"})");
  const std::unique_ptr<Wiki_db> wiki = Topic_wiki("guard_memory", 2000, 20000);
  const std::vector<std::string> args{"api_topic", wiki->db_set_json(), kTopicRequest};
  const std::string whole = Run_wiki_query(args, work.path()).out;
  ASSERT_GT(whole.size(), 40'000'000u);

  // From too little to start the reply up to enough for all of it.
  for (const int mebibytes : {16, 32, 48, 64, 80, 96, 112, 256}) {
    SCOPED_TRACE(std::to_string(mebibytes) + " MiB");
    std::vector<std::string> limited{"prlimit", "--as=" + std::to_string(mebibytes << 20),
                                     WIKI_QUERY_PATH};
    limited.insert(limited.end(), args.begin(), args.end());
    const Program_run run = Run_program(limited, work.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.out.empty() || run.out == whole) << run.out.size() << " bytes";
  }
}

TEST(Request_guard, HugeOrEndlessLanguageFilesReadAsUndecodable) {
  Scratch_dir work;
  const std::unique_ptr<Wiki_db> wiki = Topic_wiki("guard_language", 1, 10);
  const std::filesystem::path file = std::filesystem::path(work.path()) / "lang/ko-KR.json";
  std::filesystem::create_directories(file.parent_path());
  // 16 MiB and one byte: {"tool":"x" (11 bytes), spaces, }.
  const std::string padded_json =
      std::string(R"({"tool":"x")") + std::string((16 << 20) - 11, ' ') + "}";

  struct Case {
    const char* label;
    void (*make)(const std::filesystem::path& file, const std::string& padded_json);
  } cases[] = {
      {"a 1 GiB file",
       [](const std::filesystem::path& path, const std::string&) {
         std::ofstream(path).close();
         std::filesystem::resize_file(path, 1ULL << 30);  // sparse: costs no disk
       }},
      {"valid JSON one byte over 16 MiB",
       [](const std::filesystem::path& path, const std::string& json) {
         std::ofstream(path, std::ios::binary) << json;
       }},
      {"/dev/zero", [](const std::filesystem::path& path,
                       const std::string&) { std::filesystem::create_symlink("/dev/zero", path); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(file);
    c.make(file, padded_json);
    std::vector<std::string> argv{"prlimit",           "--as=" + std::to_string(64 << 20),
                                  WIKI_QUERY_PATH,     "api_topic",
                                  wiki->db_set_json(), kTopicRequest};
    // Without the limit, under the sanitizers: the reply still shows the file
    // was never read whole.
    if (kSanitized) argv.erase(argv.begin(), argv.begin() + 2);
    const Program_run run = Run_program(argv, work.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.rfind(R"({"data":[{"blind":"")", 0), 0u) << run.out;
    const std::string ending = R"(,"language":{"render":"","tool":""}})";
    ASSERT_GE(run.out.size(), ending.size());
    EXPECT_EQ(run.out.substr(run.out.size() - ending.size()), ending);
  }
}

}  // namespace
