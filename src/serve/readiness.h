// The front's one epoll instance: which of its file descriptors became
// readable or writable. Descriptors are watched edge-triggered, with the
// thing they belong to: an event only says that something changed, so its
// owner keeps a flag per way and reads or writes until the system says it
// would block (EAGAIN). A state that does not read (a request being
// answered) simply leaves the flag set for later, with no change to the
// registration. Writability is watched only while a write waits for room:
// watched always, every read by the other end would wake the loop.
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
  // The other end shut down or the descriptor broke: reads go on until
  // they tell it.
  bool hung_up = false;
  // Its writability is watched.
  bool write_watched = false;
};

class Readiness {
 public:
  Readiness();
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  bool ok() const { return epoll_.get() >= 0; }
  // Readable from now on; false when the system refuses (out of memory, the
  // user's epoll limit).
  bool watch(int fd, Watched& owner);
  // After a write would block: told when there is room (`writable` set).
  // Once a write has room again, no longer.
  void watch_writable(int fd, Watched& owner);
  void ignore_writable(int fd, Watched& owner);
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
