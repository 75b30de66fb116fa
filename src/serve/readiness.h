// The front's one epoll instance: which of its file descriptors became
// readable or writable. Every descriptor is watched both ways and
// edge-triggered, with the thing it belongs to: an event only says that
// something changed, so its owner keeps a flag per way and reads or writes
// until the system says it would block (EAGAIN). A state that does not read
// (a request being answered) simply leaves the flag set for later, with no
// change to the registration.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <optional>
#include <span>
#include <vector>

#include "platform/file_descriptor.h"

// What a watched descriptor belongs to, as an event names it.
struct Watched {
  enum class Kind { listening, signals, connection, worker };
  explicit Watched(Kind its_kind) : kind(its_kind) {}
  Kind kind;
  // Set by an event, cleared when a read or a write would block.
  bool readable = false;
  bool writable = false;
};

class Readiness {
 public:
  Readiness();
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  bool ok() const { return epoll_.get() >= 0; }
  // False when the system refuses (out of memory, the user's epoll limit).
  bool watch(int fd, Watched& owner);
  // Before the descriptor is closed: a copy of it held elsewhere (a worker
  // between fork and exec) would keep the registration alive.
  void forget(int fd);
  // Waits at most `timeout` (none: until an event) and sets the flags of the
  // owners; the owners whose flags an event set, in the order of the events.
  std::span<Watched* const> wait(std::optional<std::chrono::milliseconds> timeout);

 private:
  File_descriptor epoll_;
  std::vector<epoll_event> events_;
  std::vector<Watched*> woken_;
};
