// Runs the built wiki_query as the wiki server does, capturing its output.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct Program_run {
  std::string out;  // standard output, byte for byte
  std::string err;  // standard error
  int status = -1;  // exit status; -1 when it did not exit normally
};

// Changes to this process's environment for one run: "NAME=value" sets NAME,
// a bare "NAME" removes it.
using Environment_changes = std::vector<std::string>;

// Runs `argv` (the program's path first) with standard input from /dev/null
// in working directory `cwd` (the current one when empty).
Program_run Run_program(const std::vector<std::string>& argv, const std::string& cwd = "",
                        const Environment_changes& environment = {});

// Runs wiki_query with `args` (the route name first), as Run_program does,
// without the diagnostics log, the MySQL TLS settings and the debugging
// switch unless `environment` sets them.
//
// With WIKI_TEST_THROUGH_BATCH set (the end-to-end suite sets it), the same
// request is then sent to a co-process (wiki_query --batch) started in the
// same folder with the same environment, kept for the requests that follow,
// and its reply must be the run's status and output, byte for byte. With
// WIKI_TEST_THROUGH_SERVE set (so is it), the same goes for a service
// (wiki_query --serve) started so, over a kept connection. A test
// whose runs change what a second request would meet (a link that cuts the
// n-th connection, say) holds a No_batch_comparison meanwhile.
Program_run Run_wiki_query(const std::vector<std::string>& args, const std::string& cwd = "",
                           const Environment_changes& environment = {});

// While one lives, Run_wiki_query runs the one-shot program only.
class No_batch_comparison {
 public:
  No_batch_comparison();
  No_batch_comparison(const No_batch_comparison&) = delete;
  No_batch_comparison& operator=(const No_batch_comparison&) = delete;
  ~No_batch_comparison();
};

// This process's environment as Run_wiki_query hands it to the program.
std::vector<std::string> Wiki_query_environment(const Environment_changes& environment);

// Whether the child `pid` still runs; once it has exited, reaps it, sets `pid`
// to -1 and `status` to its exit status (-1 when it did not exit normally).
bool Child_running(pid_t& pid, int& status);

// A file's bytes; empty when it cannot be read.
std::string File_text(const std::string& path);
