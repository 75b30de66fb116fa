/*
 * Turns epoll events into flags on the Watched object a descriptor belongs to. Registering stores
 * the owner's address in the event data and a wait casts it back, so an owner must stay alive at
 * the same address while its descriptor is watched. The span that a wait returns views a buffer
 * which the next wait clears.
 */
#include "serve/readiness.h"

#include <algorithm>
#include <cerrno>
#include <climits>

namespace {

// Events taken per wait: more wait for the next turn.
constexpr std::size_t kEventsPerWait = 256;

}  // namespace

Readiness::Readiness() : epoll_(::epoll_create1(EPOLL_CLOEXEC)), events_(kEventsPerWait) {
  woken_.reserve(kEventsPerWait);
}

namespace {

bool Register(int epoll, int operation, int fd, Watched& owner, bool writability) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  // EPOLL_CTL_MOD replaces the whole event mask, so the mask is built from scratch on each call
  // and writability is the one part that varies.
  if (writability) event.events |= EPOLLOUT;
  event.data.ptr = &owner;
  return ::epoll_ctl(epoll, operation, fd, &event) == 0;
}

}  // namespace

bool Readiness::watch(int fd, Watched& owner) {
  owner.write_watched = false;
  return Register(epoll_.get(), EPOLL_CTL_ADD, fd, owner, false);
}

void Readiness::watch_writable(int fd, Watched& owner) {
  if (owner.write_watched) return;
  // A descriptor that has room already is told at once.
  owner.write_watched = Register(epoll_.get(), EPOLL_CTL_MOD, fd, owner, true);
}

void Readiness::ignore_writable(int fd, Watched& owner) {
  if (!owner.write_watched) return;
  // When the change fails, the old registration still stands, so the flag stays true and a later
  // call tries again.
  owner.write_watched = !Register(epoll_.get(), EPOLL_CTL_MOD, fd, owner, false);
}

void Readiness::forget(int fd) { ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr); }

std::span<Watched* const> Readiness::wait(std::optional<std::chrono::milliseconds> timeout) {
  const int milliseconds =
      timeout ? static_cast<int>(std::min<long long>(timeout->count(), INT_MAX)) : -1;
  const int count =
      ::epoll_wait(epoll_.get(), events_.data(), static_cast<int>(events_.size()), milliseconds);
  woken_.clear();
  // A failed wait, such as one a signal interrupts, gives -1: the loop is skipped and the caller
  // gets an empty span, as after a time-out.
  for (int index = 0; index < count; ++index) {
    const epoll_event& event = events_[static_cast<std::size_t>(index)];
    Watched* owner = static_cast<Watched*>(event.data.ptr);
    // A hang-up or an error is told by the next read or write.
    if (event.events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) owner->readable = true;
    if (event.events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) owner->writable = true;
    if (event.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) owner->hung_up = true;
    woken_.push_back(owner);
  }
  return woken_;
}
