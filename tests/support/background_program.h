// A program that runs beside a test (a stand-in server), its standard output
// read line by line. Killed and reaped when the object goes, if still running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

class Background_program {
 public:
  // Starts `argv[0]` (a path) with the rest of `argv`, in this process's
  // environment or in `environment` ("NAME=value" each); its standard error
  // is the test's own.
  explicit Background_program(const std::vector<std::string>& argv,
                              const std::optional<std::vector<std::string>>& environment = {});
  Background_program(const Background_program&) = delete;
  Background_program& operator=(const Background_program&) = delete;
  ~Background_program();

  // The next line of standard output, without its "\n"; none when the
  // program closed its output or `timeout` passed first.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Everything left on standard output once the program closes it (none when
  // `timeout` passed first), after which the program is reaped.
  std::optional<std::string> read_to_end(std::chrono::milliseconds timeout);
  // Its process id, -1 once it is reaped.
  pid_t pid() const { return pid_; }

 private:
  // Reads what is there within `deadline`; false at the end of the output or
  // past the deadline.
  bool read_more(std::chrono::steady_clock::time_point deadline);
  void reap();

  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool out_ended_ = false;
  std::string buffered_;
};
