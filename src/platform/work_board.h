// A service's worker's board: what it is doing now and what it has done, in
// one page it shares with the front (a memfd the front makes and passes as
// kWorkerBoardFd, as Apache's scoreboard is shared). Written by the worker
// alone, with plain stores; read by the front whenever it likes, with no
// message and no wait: the step a stuck request is in, for the status and
// the slow log, and the worker's part of each request's time, set before
// its reply is written, so that the front reads it when the reply comes.
// Kept per data source: the connections kept now and what they cost.
//
// Outside a service's worker (a one-shot run, --batch) there is no board
// and every call below does nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace work_board {

// Where a worker finds its board; the channel is fd 3.
inline constexpr int kWorkerBoardFd = 4;
inline constexpr std::size_t kSources = 8;
inline constexpr std::size_t kSourceNameBytes = 120;

enum class Step : std::uint32_t {
  waiting,    // for its next request
  connect,    // opening the file or logging in
  prepare,    // a query text prepared
  execute,    // a query run (a server's answer awaited)
  read_rows,  // a result's rows read
  encode,     // the program's own work: shaping rows, encoding the reply
  write,      // the reply written to the front
};
inline constexpr std::size_t kSteps = 7;
std::string_view Step_name(Step step);

// Why a request ended the worker without a reply.
enum class Early_end : std::uint32_t { none, deadline, memory };

struct Source {
  // The name's bytes (host:port/database, or the SQLite file), written once
  // before `name_length` says they are there.
  std::atomic<std::uint32_t> name_length;
  char name[kSourceNameBytes];
  std::atomic<std::uint64_t> kept;     // connections kept between requests now
  std::atomic<std::uint64_t> logins;   // connections opened (a file, a server login)
  std::atomic<std::uint64_t> retries;  // requests run again on a fresh connection
  std::atomic<std::uint64_t> lost;     // connections lost mid-request
};

struct Board {
  std::atomic<std::uint32_t> step;
  // The request's data source: its index in `sources`, plus one; 0: none.
  std::atomic<std::uint32_t> source;
  std::atomic<std::uint32_t> early_end;
  // The last reply was withheld: a data source was lost mid-request.
  std::atomic<std::uint32_t> withheld;
  // The time of the request so far inside the database steps.
  std::atomic<std::uint64_t> database_ns;
  std::atomic<std::uint32_t> source_count;
  Source sources[kSources];
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// ---- In the worker.

// Maps the board passed as `fd`; false (and no board) when there is none.
bool Attach(int fd);
bool Attached();
// A request begins: its database time from zero, its source not known yet.
void Begin_request();
void Set_step(Step step);
// The request's reply was withheld (see Request_connections::transport_failed).
void Reply_withheld();
// Just before the worker ends a request early; async-signal-safe.
void End_early(Early_end cause) noexcept;

// The data source the request uses from now on, found or added by name, or
// by its index (Source_index).
void Use_source(std::string_view name);
void Use_source_index(std::uint32_t index);
// Counted on the request's data source.
void Count_login();
void Count_retry();
void Count_lost();
// A source's place, found or added by name; kNoSource without a board.
std::uint32_t Source_index(std::string_view name);
inline constexpr std::uint32_t kNoSource = ~std::uint32_t{0};
// The connections kept between requests on the source at `index`.
void Add_kept(std::uint32_t index, int change);

// Around each call into a database: the step, and the time counted as the
// database's. Nested ones count once and give the outer step back.
class Database_step {
 public:
  explicit Database_step(Step step);
  Database_step(const Database_step&) = delete;
  Database_step& operator=(const Database_step&) = delete;
  ~Database_step();

 private:
  Step outer_ = Step::encode;
  std::uint64_t started_ns_ = 0;
  bool counted_ = false;
};

// ---- In the front.

// A fresh board in shared memory: its descriptor (for the worker, without
// close-on-exec) and its mapping; none when the system refuses.
struct Shared_board {
  int fd = -1;
  Board* board = nullptr;
};
Shared_board Make_shared_board();
void Release_shared_board(Shared_board& shared);

// The board's name of a source, read with its bounds checked: the worker
// is trusted no further than its page.
std::string_view Source_name(const Board& board, std::uint32_t index);

}  // namespace work_board
