// The service's workers as its front sees them: the processes' lives (start,
// restart with a back-off, recycling, reload) and each one's channel, a
// socket pair whose other end the worker has as kWorkerChannelFd
// (serve/worker_handoff.h). A worker answers one request at a time on its
// channel, framed as --batch frames it; the front reads and writes the
// channels (serve/front.h).
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/byte_buffer.h"
#include "platform/file_descriptor.h"
#include "serve/readiness.h"
#include "serve/serve_options.h"
#include "serve/worker_handoff.h"

struct Connection;

struct Worker_link : Watched {
  Worker_link() : Watched(Kind::worker) {}
  unsigned number = 0;  // its place in the pool, from 1, named in the log
  pid_t pid = 0;
  File_descriptor channel{-1};
  // It said it waits for requests (Worker_ready_signal).
  bool ready = false;
  // Given no more requests; its channel is closed once it has answered the
  // one it holds, and it exits.
  bool retiring = false;
  std::chrono::steady_clock::time_point started;
  std::uint64_t limit = 0;  // its request limit
  std::uint64_t answered = 0;
  // It was given a request and owes its reply.
  bool answering = false;
  // The connection whose request it answers; none when idle, or when that
  // connection was closed meanwhile (its reply is then dropped).
  Connection* serving = nullptr;
  // The bytes of that request not sent yet, and, when its connection was
  // closed before they all went, the request itself.
  std::string_view outgoing;
  std::string orphaned_request;
  // The bytes of its reply so far.
  Byte_buffer reply;
};

class Worker_pool {
 public:
  // `original_mask` and `original_files` are what workers start with.
  Worker_pool(const Serve_options& options, std::string executable, unsigned workers,
              Readiness& readiness, const sigset_t& original_mask, const rlimit& original_files);

  void start_all();
  // A ready worker that holds no request, the one idle last; none when all
  // are busy or starting.
  Worker_link* take_idle();
  // After `worker` answered: idle again, or retired (a reload, its limit).
  void answered(Worker_link& worker);
  // Its channel ended or broke: it gets nothing more.
  void channel_lost(Worker_link& worker);
  // SIGHUP: new workers from the file on disk; each old one serves on until
  // its successor is ready, then finishes its request and exits.
  void reload();
  // The worker of `pid` said it is ready.
  void take_over(pid_t pid);
  // Reaps the workers that ended; `drain` is given one whose channel is
  // still open, to read what it wrote before it ended.
  void reap(const std::function<void(Worker_link&)>& drain);
  // Starts the workers whose back-off has passed.
  void start_due();
  // When the next start is due, if one waits.
  std::optional<std::chrono::steady_clock::time_point> next_start() const;
  // Ends every worker: channels closed, then SIGTERM, then SIGKILL after the
  // deadline; returns once all have ended.
  void stop();
  // Frees the links of ended workers: none may be referred to once the
  // loop's turn is over.
  void free_ended() { ended_.clear(); }

 private:
  // One place in the pool; `current` is its newest worker, none while it
  // waits for a start.
  struct Slot {
    unsigned number = 0;
    Worker_link* current = nullptr;
    unsigned young_deaths = 0;  // in a row
    std::chrono::steady_clock::time_point start_after;
  };

  void start(Slot& slot);
  [[noreturn]] void become_worker(char** argv, pid_t supervisor, int channel);
  void retire(Worker_link& worker);
  void close_channel(Worker_link& worker);
  void back_off(Slot& slot);
  std::uint64_t request_limit();
  Slot& slot_of(const Worker_link& worker) { return slots_[worker.number - 1]; }
  Worker_link* find(pid_t pid);

  Serve_options options_;
  std::string executable_;
  Readiness& readiness_;
  sigset_t original_mask_;
  rlimit original_files_;
  std::vector<Slot> slots_;
  std::vector<std::unique_ptr<Worker_link>> links_;
  std::vector<std::unique_ptr<Worker_link>> ended_;
  std::vector<Worker_link*> idle_;
  // Read a few bytes per worker start: no generator of its own to seed.
  std::random_device random_;
};
