// wiki_query --batch run beside a test: requests framed on its standard
// input, replies read from its standard output, its standard error kept.
#pragma once

#include <sys/types.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/run_program.h"

// One framed reply: the status a one-shot run would exit with and what it
// would write.
struct Batch_reply {
  int status = -1;
  std::string out;
  bool operator==(const Batch_reply&) const = default;
};

// For test failures: the status and the text.
inline void PrintTo(const Batch_reply& reply, std::ostream* out) {
  *out << "{" << reply.status << ", \"" << reply.out << "\"}";
}

// The frame of a request: the header line, then the items back to back.
std::string Request_frame(const std::vector<std::string>& items);

class Batch_process {
 public:
  // Starts `program` --batch in `cwd` (the current one when empty), with
  // the environment changed as Run_wiki_query changes it; `program`
  // defaults to the built one.
  explicit Batch_process(const std::string& cwd = "", const Environment_changes& environment = {},
                         const std::string& program = WIKI_QUERY_PATH);
  Batch_process(const Batch_process&) = delete;
  Batch_process& operator=(const Batch_process&) = delete;
  ~Batch_process();

  // Sends one request and reads its reply; none when the co-process ended
  // or wrote something that is not a reply.
  std::optional<Batch_reply> ask(const std::vector<std::string>& items);

  // Sends bytes as they are; false when the co-process no longer reads.
  bool send(const std::string& bytes);
  // Reads one reply; none as for ask().
  std::optional<Batch_reply> read_reply();
  // Ends its input; it then exits once done.
  void close_input();
  // Closes the end that reads its output, so that its next write fails.
  void close_output();
  // Waits for it to exit: its status, -1 when it did not exit normally.
  int wait();
  // Everything it has written on standard error so far.
  std::string err() const;
  bool running();
  pid_t pid() const { return pid_; }

 private:
  bool read_exact(std::string& into, std::size_t count);

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string err_path_;
  std::string pending_;
  int status_ = -1;
};
