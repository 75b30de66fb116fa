// Runs the built wiki_query as the wiki server does, capturing its output.
#pragma once

#include <string>
#include <vector>

struct Program_run {
  std::string out;  // standard output, byte for byte
  std::string err;  // standard error
  int status = -1;  // exit status; -1 when it did not exit normally
};

// Runs wiki_query with `args` (the route name first) in working directory
// `cwd` (the current one when empty).
Program_run Run_wiki_query(const std::vector<std::string>& args, const std::string& cwd = "");

// Runs the program `argv[0]` (a path) with the rest of `argv` as its
// arguments, the same way.
Program_run Run_program(const std::vector<std::string>& argv, const std::string& cwd = "");
