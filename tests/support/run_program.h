// Runs the built wiki_query as the wiki server does, capturing its output.
#pragma once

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
// without the diagnostics log and the MySQL TLS settings unless
// `environment` sets them.
Program_run Run_wiki_query(const std::vector<std::string>& args, const std::string& cwd = "",
                           const Environment_changes& environment = {});
