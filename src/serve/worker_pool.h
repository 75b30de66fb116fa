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
#include "platform/work_board.h"
#include "serve/readiness.h"
#include "serve/serve_options.h"
#include "serve/status_report.h"
#include "serve/worker_handoff.h"

struct Connection;

struct Worker_link : Watched {
  Worker_link() : Watched(Kind::worker) {}
  Worker_link(const Worker_link&) = delete;
  Worker_link& operator=(const Worker_link&) = delete;
  ~Worker_link() { work_board::Release_shared_board(board); }
  unsigned number = 0;  // its place in the pool, from 1, named in the log
  pid_t pid = 0;
  File_descriptor channel{-1};
  // It said it waits for requests (Worker_ready_signal).
  bool ready = false;
  // Given no more requests; its channel is closed once it has answered the
  // one it holds, and it exits.
  bool retiring = false;
  // Asked to reopen its log while it was starting: told once it is ready,
  // when its handler is surely in place.
  bool reopen_owed = false;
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
  // The request it answers: its route's label and when it was handed over.
  std::size_t route = 0;
  std::chrono::steady_clock::time_point dispatched;
  std::chrono::steady_clock::duration waited{};
  std::uint64_t request = 0;  // the front's number of it
  // The slow log has said that it passed the mark.
  bool noted_slow = false;
  // What it tells of its work (platform/work_board.h); none when the system
  // gave no shared memory.
  work_board::Shared_board board;
};

// What the pool tells of its state as a whole, for the service manager and
// the status: every place has a ready worker (at start, after a reload),
// a reload began, a reload failed (one of its new workers died at start;
// the workers from before serve on).
struct Pool_news {
  enum class Kind { serving, reloading, reload_failed };
  Kind kind = Kind::serving;
  std::string detail;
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
  // SIGUSR1 to every worker, or once it is ready to one still starting.
  void reopen_logs();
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
  // Told each change of the pool's state.
  std::function<void(const Pool_news&)> on_news;
  std::uint64_t reloads() const { return reloads_; }
  const Worker_ends& ends() const { return ends_; }
  // The workers now, the newest of each place last.
  const std::vector<std::unique_ptr<Worker_link>>& links() const { return links_; }
  // The data-source counters of workers that ended: theirs stay counted.
  const std::vector<Source_status>& ended_sources() const { return ended_sources_; }
  std::uint64_t failed_reloads() const { return failed_reloads_; }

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
  [[noreturn]] void become_worker(char** argv, pid_t supervisor, int channel, int board);
  void retire(Worker_link& worker);
  void close_channel(Worker_link& worker);
  void back_off(Slot& slot);
  std::uint64_t request_limit();
  Slot& slot_of(const Worker_link& worker) { return slots_[worker.number - 1]; }
  Worker_link* find(pid_t pid);
  // After a worker got ready: news when every place now has a ready one.
  void check_serving();
  void tell(Pool_news::Kind kind, std::string detail);
  void count_end(const Worker_link& worker, int wait_status);

  Serve_options options_;
  std::string executable_;
  Readiness& readiness_;
  sigset_t original_mask_;
  rlimit original_files_;
  std::vector<Slot> slots_;
  std::vector<std::unique_ptr<Worker_link>> links_;
  std::vector<std::unique_ptr<Worker_link>> ended_;
  std::vector<Worker_link*> idle_;
  bool serving_ = false;        // every place had a ready worker since the last news
  bool reloading_ = false;      // a reload whose workers are not all ready yet
  bool reload_failed_ = false;  // the last reload failed and is not mended yet
  std::uint64_t reloads_ = 0;
  std::uint64_t failed_reloads_ = 0;
  Worker_ends ends_;
  std::vector<Source_status> ended_sources_;
  // Read a few bytes per worker start: no generator of its own to seed.
  std::random_device random_;
};
