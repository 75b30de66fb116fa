/*
 * Records a worker's progress in a shared mapping and gives the front the calls to create, release
 * and read it. The worker attaches its board once; until then the recording calls return without
 * effect. Within a request, Begin_request clears the previous source, choosing a source directs
 * the later login, retry and loss counts to its slot, and Database_step objects set the step and
 * add up database time.
 */
#include "platform/work_board.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace work_board {
namespace {

Board* board = nullptr;
// Database_step objects alive now; only the one that raises it from 0 measures time.
int database_depth = 0;

std::uint64_t Now_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

constexpr auto kRelaxed = std::memory_order_relaxed;

Source* Current_source() {
  if (board == nullptr) return nullptr;
  const std::uint32_t source = board->source.load(kRelaxed);
  return source == 0 ? nullptr : &board->sources[source - 1];
}

// A separate load and store loses no count only while a single thread writes the board.
void Add(std::atomic<std::uint64_t>& counter) {
  counter.store(counter.load(kRelaxed) + 1, kRelaxed);
}

}  // namespace

std::string_view Step_name(Step step) {
  static constexpr std::string_view kNames[kSteps] = {"waiting",   "connect", "prepare", "execute",
                                                      "read rows", "encode",  "write"};
  const auto index = static_cast<std::size_t>(step);
  return index < kSteps ? kNames[index] : "unknown";
}

// Takes over `fd` and closes it on every path; the mapping stays valid without it.
bool Attach(int fd) {
  struct stat file {};
  // Touching a mapped page past the file's end raises SIGBUS, so a file shorter than Board is
  // refused.
  if (::fstat(fd, &file) != 0 || file.st_size < static_cast<off_t>(sizeof(Board))) {
    ::close(fd);
    return false;
  }
  void* mapped = ::mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) return false;
  board = static_cast<Board*>(mapped);
  return true;
}

bool Attached() { return board != nullptr; }

void Begin_request() {
  if (board == nullptr) return;
  board->database_ns.store(0, kRelaxed);
  board->source.store(0, kRelaxed);
  board->withheld.store(0, kRelaxed);
  board->step.store(static_cast<std::uint32_t>(Step::encode), kRelaxed);
}

void Set_step(Step step) {
  if (board != nullptr) board->step.store(static_cast<std::uint32_t>(step), kRelaxed);
}

void Reply_withheld() {
  if (board != nullptr) board->withheld.store(1, kRelaxed);
}

void End_early(Early_end cause) noexcept {
  if (board != nullptr) board->early_end.store(static_cast<std::uint32_t>(cause), kRelaxed);
}

// Names are cut to 120 bytes before the comparison, so a longer name finds its stored form again,
// and names alike in those bytes share a place.
std::uint32_t Source_index(std::string_view name) {
  if (board == nullptr) return kNoSource;
  name = name.substr(0, kSourceNameBytes);
  const std::uint32_t count = board->source_count.load(kRelaxed);
  for (std::uint32_t index = 0; index < count; ++index) {
    const Source& source = board->sources[index];
    if (std::string_view(source.name, source.name_length.load(kRelaxed)) == name) return index;
  }
  // The last place stands for every source past the others.
  if (count == kSources) return kSources - 1;
  Source& added = board->sources[count];
  std::memcpy(added.name, name.data(), name.size());
  added.name_length.store(static_cast<std::uint32_t>(name.size()), kRelaxed);
  // Stored last, with release: a reader that loads the count with acquire sees the name and length
  // complete.
  board->source_count.store(count + 1, std::memory_order_release);
  return count;
}

void Use_source(std::string_view name) { Use_source_index(Source_index(name)); }

void Use_source_index(std::uint32_t index) {
  if (board != nullptr && index < kSources) board->source.store(index + 1, kRelaxed);
}

void Count_login() {
  if (Source* source = Current_source()) Add(source->logins);
}
void Count_retry() {
  if (Source* source = Current_source()) Add(source->retries);
}
void Count_lost() {
  if (Source* source = Current_source()) Add(source->lost);
}

void Add_kept(std::uint32_t index, int change) {
  if (board == nullptr || index >= kSources) return;
  std::atomic<std::uint64_t>& kept = board->sources[index].kept;
  // A negative change works by wraparound: -1 becomes 2^64 - 1, and 3 plus that is 2. Removals
  // must not outnumber additions.
  kept.store(kept.load(kRelaxed) + static_cast<std::uint64_t>(static_cast<std::int64_t>(change)),
             kRelaxed);
}

Database_step::Database_step(Step step) {
  if (board == nullptr) return;
  outer_ = static_cast<Step>(board->step.load(kRelaxed));
  board->step.store(static_cast<std::uint32_t>(step), kRelaxed);
  // With an outer step from 10 to 50 ns and an inner one from 20 to 30, only the outer adds its
  // 40.
  if (database_depth++ == 0) {
    counted_ = true;
    started_ns_ = Now_ns();
  }
}

Database_step::~Database_step() {
  if (board == nullptr) return;
  --database_depth;
  if (counted_) {
    board->database_ns.store(board->database_ns.load(kRelaxed) + (Now_ns() - started_ns_),
                             kRelaxed);
  }
  board->step.store(static_cast<std::uint32_t>(outer_), kRelaxed);
}

Shared_board Make_shared_board() {
  Shared_board shared;
  const int fd = ::memfd_create("wiki_query-board", MFD_CLOEXEC);
  if (fd < 0) return shared;
  void* mapped = MAP_FAILED;
  // A new memfd is empty, so it needs its size before the mapping is used.
  if (::ftruncate(fd, sizeof(Board)) == 0) {
    mapped = ::mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  if (mapped == MAP_FAILED) {
    ::close(fd);
    return shared;
  }
  shared.fd = fd;
  shared.board = static_cast<Board*>(mapped);  // zero-filled: every counter 0
  return shared;
}

// Resetting the struct makes a second release harmless.
void Release_shared_board(Shared_board& shared) {
  if (shared.board != nullptr) ::munmap(shared.board, sizeof(Board));
  if (shared.fd >= 0) ::close(shared.fd);
  shared = {};
}

std::string_view Source_name(const Board& shared, std::uint32_t index) {
  if (index >= kSources) return {};
  const Source& source = shared.sources[index];
  // Loaded once, so the length that is bounded is the length used, even if the worker writes
  // meanwhile. The view points into the mapping and must not outlive it.
  const std::uint32_t length =
      std::min<std::uint32_t>(source.name_length.load(kRelaxed), kSourceNameBytes);
  return {source.name, length};
}

}  // namespace work_board
