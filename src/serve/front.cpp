/*
 * Runs a single-threaded event loop that takes requests from socket callers, hands each whole one
 * to a worker process and writes the worker's reply back. A connection moves through idle,
 * reading, queued, dispatched and writing, then starts again with its next request; status
 * requests skip the queue and the worker. Events set things going, while the steps at the end of
 * each turn apply time-outs, accept, resume reading and dispatch. Two byte totals, for requests
 * and for replies held, slow the intake when callers or workers outrun each other. Objects closed
 * during a turn stay allocated until its end, because later events may still point to them.
 */
#include "serve/front.h"

#include <fcntl.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/diagnostics.h"
#include "platform/request_guard.h"
#include "platform/work_board.h"
#include "serve/connection.h"
#include "serve/readiness.h"
#include "serve/service_counters.h"
#include "serve/service_manager.h"
#include "serve/status_report.h"
#include "serve/worker_pool.h"
#include "wiki_query_version.h"

namespace {

using Clock = std::chrono::steady_clock;
using State = Connection_state;

// One read or write of a connection or a channel at most.
constexpr std::size_t kReadBytes = 64 * 1024;
// An idle connection keeps at most this much buffer.
constexpr std::size_t kIdleInputBytes = 4096;
// Out of descriptors or memory: accepting waits this long for some to end.
constexpr auto kAcceptRetry = std::chrono::milliseconds(10);
// Accepted per turn of the loop, so that a flood of callers does not hold up
// the others' replies.
constexpr int kAcceptsPerTurn = 256;

// A copy of a request's bytes dropped: wiped first, as its buffer would be.
void Drop_request(std::string& request) {
  // An empty string has no request bytes to wipe or storage worth giving back.
  if (request.empty()) return;
  ::explicit_bzero(request.data(), request.size());
  // Swapping with a temporary gives the heap storage back at once, where clear() would keep the
  // capacity.
  std::string().swap(request);
}

// Holds the whole state of the loop. Its methods call each other directly, so a call such as
// read_request() or send_request() may come back with the connection closed or the worker lost;
// callers look at the state or the channel again before going on.
class Front {
 public:
  // Members are built in the order they are declared, not in the order of this list: readiness_
  // has to stand before pool_, which is constructed with it. A failed signalfd() shows only as a
  // negative descriptor, which run() looks at before it starts anything.
  Front(const Front_settings& settings, Listening_socket socket)
      : options_(settings.options),
        socket_(std::move(socket)),
        signal_fd_(::signalfd(-1, &settings.handled, SFD_NONBLOCK | SFD_CLOEXEC)),
        pool_(settings.options, settings.executable, settings.workers, readiness_,
              settings.original_mask, settings.original_files),
        most_connections_(settings.most_connections),
        scratch_(kReadBytes),
        executable_(settings.executable),
        workers_(settings.workers),
        started_(std::chrono::system_clock::now()),
        started_steady_(Clock::now()) {
    listening_.readable = true;  // callers may be waiting already
    // Set before run() starts the workers, so that their first news is heard. The callback holds
    // this, so the object must stay where it was built.
    pool_.on_news = [this](const Pool_news& news) {
      state_ = news.detail;
      switch (news.kind) {
        // Both kinds end a reload from the manager's point of view: after a failed one it is told
        // ready again, with the detail saying what happened.
        case Pool_news::Kind::serving:
        case Pool_news::Kind::reload_failed:
          manager_.ready(news.detail);
          break;
        case Pool_news::Kind::reloading:
          manager_.reloading(news.detail);
          break;
      }
    };
  }

  // Returns 1 if the loop could not be set up and 0 after a stop. Each turn handles the events
  // first and then runs the steps below them in a fixed order.
  int run() {
    if (!readiness_.ok() || signal_fd_.get() < 0 || !readiness_.watch(signal_fd_.get(), signals_) ||
        !readiness_.watch(socket_->fd(), listening_)) {
      diagnostics::Note("start-failed", "epoll or signalfd: " + std::string(std::strerror(errno)));
      return 1;
    }
    signals_.readable = true;
    // Accepted until it would block: the loop never waits in a call.
    ::fcntl(socket_->fd(), F_SETFL, ::fcntl(socket_->fd(), F_GETFL) | O_NONBLOCK);
    pool_.start_all();
    while (true) {
      // The wait ends at the nearest deadline if no event comes sooner; with no deadline at all it
      // lasts until an event.
      const std::span<Watched* const> woken = readiness_.wait(until_next_deadline(Clock::now()));
      // Workers first: one that answered gets its next request before the
      // callers' events are seen to.
      for (Watched* one : woken) {
        if (one->kind == Watched::Kind::worker) handle(*one);
      }
      for (Watched* one : woken) {
        if (one->kind != Watched::Kind::worker) handle(*one);
      }
      // Done here rather than where the signal is read, because begin_stop() forgets and destroys
      // the listening socket, which another event of the same turn may still be about.
      if (stop_asked_ && !stopping_) begin_stop();
      // Comes before accepting: connections that timed out make room under the limit, and an
      // accept pause that has run out is lifted.
      expire(Clock::now());
      accept_connections();
      pool_.start_due();
      // Before dispatch(), so that a request completed by this reading can go to an idle worker in
      // the same turn.
      resume_reading();
      dispatch();
      // Only now, when no event of this turn is left that could point to a closed connection.
      closed_.clear();
      pool_.free_ended();
      // Once stopping, the loop ends when the last connection is gone, or at give_up_ even if some
      // are still open.
      if (stopping_ && (open_connections_ == 0 || Clock::now() >= give_up_)) break;
    }
    // Reached with open connections only when the give-up time passed. close() moves the pointer
    // out of its slot but does not resize the vector, so the iteration stays valid.
    for (std::unique_ptr<Connection>& connection : connections_) {
      if (connection) close(*connection);
    }
    pool_.stop();
    diagnostics::Note("stopped", "");
    return 0;
  }

 private:
  // A connection that is queued or dispatched is not read here: its readable flag waits until it
  // is idle or reading again. One closed earlier in the turn matches neither state, so its event
  // has no effect.
  void handle(Watched& woken) {
    switch (woken.kind) {
      case Watched::Kind::listening:
        accept_connections();
        break;
      case Watched::Kind::signals:
        read_signals();
        break;
      case Watched::Kind::connection: {
        Connection& connection = static_cast<Connection&>(woken);
        if (connection.state == State::idle || connection.state == State::reading) {
          read_request(connection);
        } else if (connection.state == State::writing) {
          write_reply(connection);
        }
        break;
      }
      case Watched::Kind::worker: {
        Worker_link& worker = static_cast<Worker_link&>(woken);
        // The rest of the request goes out before the reply is looked for. Sending may lose the
        // worker, so the channel is tested again before the read.
        if (worker.channel.get() >= 0 && !worker.outgoing.empty()) send_request(worker);
        if (worker.channel.get() >= 0) read_reply(worker);
        break;
      }
    }
  }

  // ---- Signals: TERM or INT stops, HUP reloads, CHLD reaps, and a worker
  // says it is ready.

  void read_signals() {
    signalfd_siginfo info{};
    // Each read gives one whole record, and the loop ends when the non-blocking descriptor has
    // none left. Pending standard signals of one number merge, so a single SIGCHLD may stand for
    // several ended workers.
    while (::read(signal_fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      const int signal_number = static_cast<int>(info.ssi_signo);
      if (signal_number == SIGTERM || signal_number == SIGINT) stop_asked_ = true;
      if (signal_number == SIGHUP) pool_.reload();
      if (signal_number == SIGUSR1) reopen_log();
      if (signal_number == SIGCHLD) {
        // An ended worker may have written its reply just before it ended. Setting readable makes
        // read_reply() try the channel even if an earlier read had found it empty, so that a whole
        // reply still reaches its caller.
        pool_.reap([this](Worker_link& worker) {
          worker.readable = true;
          read_reply(worker);
        });
      }
      // The kernel fills in ssi_pid with the sender, which is how the pool learns which worker is
      // ready.
      if (signal_number == Worker_ready_signal()) pool_.take_over(static_cast<pid_t>(info.ssi_pid));
    }
  }

  // A log rotation: the front's log, then every worker's, each between its
  // requests.
  void reopen_log() {
    if (diagnostics::Reopen_log() && diagnostics::Logs_to_file()) {
      diagnostics::Note("log-reopened", "and asked of every worker");
    }
    // Asked of the workers even when the front itself had no log file to reopen.
    pool_.reopen_logs();
  }

  // ---- Connections: each move between states is enter(), and each state's
  // list is where its time-out is looked for.

  Connection_list* list_of(State state) {
    // A dispatched connection is on no list, since its time is bounded by its worker and not by
    // the front. The queue's list gives the order of dispatch; expire() does not look at it.
    switch (state) {
      case State::idle:
        return &idle_;
      case State::reading:
        return &reading_;
      case State::queued:
        return &queue_;
      case State::writing:
        return &writing_;
      case State::dispatched:
      case State::closed:
        return nullptr;
    }
    return nullptr;
  }

  // The one way onto a list, except for the requeue in worker_lost(). Appending with a steady
  // clock's time keeps the oldest since at the front, and expire() and until_next_deadline() rely
  // on that when they look at the front alone.
  void enter(Connection& connection, State state, Clock::time_point now = Clock::now()) {
    if (connection.list != nullptr) connection.list->remove(connection);
    connection.state = state;
    connection.since = now;
    if (Connection_list* list = list_of(state)) list->push_back(connection);
  }

  // Each told once, until accepting goes on again.
  enum class Accept_held { no, at_limit, failing };

  // Does nothing after the socket is given up in a stop, when the last accept found no more
  // callers, or during the pause after a failure.
  void accept_connections() {
    if (!socket_ || !listening_.readable || accept_after_) return;
    for (int count = 0; count < kAcceptsPerTurn; ++count) {
      // At the limit, listening_.readable stays set: once a connection has closed,
      // until_next_deadline() asks for an immediate turn and the waiting callers are taken without
      // a new event.
      if (open_connections_ >= most_connections_) {
        if (accept_held_ != Accept_held::at_limit) {
          // Callers left in the listen queue at the limit: once per time it is met.
          ++counters_.connection_limit_reached;
          diagnostics::Note("connection-limit", std::to_string(most_connections_) +
                                                    " connections held; new callers wait in the "
                                                    "listen queue");
        }
        accept_held_ = Accept_held::at_limit;
        return;
      }
      const int fd = ::accept4(socket_->fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        ++counters_.connections_accepted;
        // A success ends the spell of trouble, so the next time the limit is met or accepting
        // fails it is logged again.
        accept_held_ = Accept_held::no;
        add_connection(fd);
        continue;
      }
      // Interrupted, or a caller that left while it waited in the listen queue: the next one is
      // tried, within the same count.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        listening_.readable = false;
      } else {
        ++counters_.accept_failures;
        // Out of descriptors or memory: again once some connections ended.
        if (accept_held_ != Accept_held::failing) {
          diagnostics::Note("accept-failed", std::strerror(errno));
        }
        // readable is left set, so that when the pause ends accepting is tried again without
        // waiting for an event.
        accept_held_ = Accept_held::failing;
        accept_after_ = Clock::now() + kAcceptRetry;
      }
      return;
    }
  }

  void add_connection(int fd) {
    auto owned = std::make_unique<Connection>(fd);
    if (!readiness_.watch(fd, *owned)) {
      diagnostics::Note("accept-failed", "epoll: " + std::string(std::strerror(errno)));
      return;
    }
    // The descriptor is the index. The kernel hands out the lowest free number, so the vector
    // grows with the descriptors open at one time and not with the number of callers served.
    const auto index = static_cast<std::size_t>(fd);
    if (index >= connections_.size()) connections_.resize(index + 1);
    connections_[index] = std::move(owned);
    ++open_connections_;
    Connection& connection = *connections_[index];
    enter(connection, State::idle);
    read_request(connection);
  }

  // Reads what has come, as long as no whole request is there: one request
  // at a time per connection, the ones sent ahead read after it is answered.
  void read_request(Connection& connection) {
    // examine_input() may queue, answer or close the connection, so the state is tested again on
    // each round. Reading a closed one's state is possible because closed_ keeps the object until
    // the turn ends.
    while (connection.readable &&
           (connection.state == State::idle || connection.state == State::reading)) {
      // Past the bound, the bytes stay in the kernel's socket buffer, which in time holds the
      // sender back. The connection keeps its readable flag, by which resume_reading() finds it
      // again.
      if (requests_held_ >= kMostHeldRequestBytes) {
        reading_paused_ = true;
        return;
      }
      // A large request's bytes go straight into its buffer; a small one's
      // are read aside first, so that its buffer is only as large as they.
      Byte_buffer& input = connection.input;
      // With 200000 bytes needed and 1000 held, 200000 is more than 1000 + 65536, so the read goes
      // straight into the buffer. With 150000 held it no longer is, and the last 50000 pass
      // through scratch_.
      const bool large = connection.needed > input.size() + kReadBytes;
      char* const into = large ? input.room(kReadBytes) : scratch_.data();
      if (into == nullptr) {
        say(connection, "out of memory for the request");
        close(connection);
        return;
      }
      // A direct read stops at the end of this request. A read through scratch_ may bring bytes of
      // the next requests as well; they stay in the input behind this one.
      const std::size_t most =
          large ? std::min(input.room_size(), connection.needed - input.size()) : scratch_.size();
      const ssize_t got = ::read(connection.fd.get(), into, most);
      if (got > 0) {
        const auto bytes = static_cast<std::size_t>(got);
        // The first byte gives the request its number and starts its read time-out. since is not
        // renewed by later reads, so the time-out covers the whole request and a slow trickle of
        // bytes does not prolong it.
        if (connection.state == State::idle) {
          connection.request = ++requests_;
          enter(connection, State::reading);
        }
        if (large) {
          input.grew(bytes);
        } else {
          const bool kept = input.append({scratch_.data(), bytes});
          // A request's bytes (its password among them) lie only where it is kept.
          ::explicit_bzero(scratch_.data(), bytes);
          if (!kept) {
            say(connection, "out of memory for the request");
            close(connection);
            return;
          }
        }
        // Counted only after the bytes are in the input, because close() takes off exactly the
        // input's size.
        requests_held_ += bytes;
        // A short read emptied the socket: bytes that come later bring an
        // event of their own, so no read is spent to hear EAGAIN.
        if (bytes < most && !connection.hung_up) connection.readable = false;
        // needed spares a parse after each small read: the input is looked at only when it has
        // reached the size the last parse asked for.
        if (connection.input.size() >= connection.needed) examine_input(connection);
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        connection.readable = false;
        return;
      }
      // The caller hung up (or the connection broke): between requests
      // that is its way to end.
      if (got == 0 && connection.state == State::reading) {
        say(connection, "the input ended inside the request");
      }
      close(connection);
      return;
    }
  }

  // Parses the front of the input and acts on one of three results: a whole request is queued or
  // answered as status, a malformed one closes the connection without a reply, and a partial one
  // only raises needed and stays in its state.
  void examine_input(Connection& connection) {
    const Frame_read frame = Read_frame(connection.input.view());
    if (frame.kind == Frame_read::Kind::request) {
      // The input may hold more than this one request. This is the length that dispatch() sends to
      // the worker and that write_reply() drops after the reply.
      connection.request_bytes = frame.consumed;
      if (!frame.items.empty() && frame.items[0] == kStatusRequestName) {
        answer_status(connection, frame);
        return;
      }
      connection.route = Route_label_of(frame.items.empty() ? "" : frame.items[0]);
      request_arrived(connection);
    } else if (frame.kind == Frame_read::Kind::malformed) {
      counters_.count(Outcome::malformed);
      say(connection, frame.error);
      close(connection);
    } else {
      connection.needed = frame.needed;
    }
  }

  // A whole request: it waits behind those that came whole before it.
  void request_arrived(Connection& connection) {
    enter(connection, State::queued);
    // arrived keeps this moment while since changes with each later state, so the waiting time and
    // the whole time can both be taken from it.
    connection.arrived = connection.since;
    ++counters_.routes[connection.route].requests;
    // Taken after the request has joined the queue, so it counts itself: an arrival at an empty
    // queue gives 1.
    counters_.most_waiting = std::max(counters_.most_waiting, queue_.size());
  }

  // After a reply: the next request sent ahead, or the wait for one.
  void next_request(Connection& connection) {
    // Nothing is known of the next request yet, so its first byte is enough to have it parsed.
    connection.needed = 1;
    if (connection.input.empty()) {
      // During a stop a connection ends here once nothing more is in its buffer. Requests it had
      // already sent ahead into the buffer still take the path below and are answered.
      if (connection.input_ended || stopping_) {
        close(connection);
        return;
      }
      // One large request would otherwise leave its buffer with an idle connection: a capacity of
      // 100000 is given back, one of 2000 is kept for the next request.
      if (connection.input.capacity() > kIdleInputBytes) connection.input.release();
      enter(connection, State::idle);
      read_request(connection);
      return;
    }
    connection.request = ++requests_;
    enter(connection, State::reading);
    examine_input(connection);
    // True when the bytes left over were only part of a request. If they were whole,
    // examine_input() has already moved the connection on.
    if (connection.state == State::reading) read_request(connection);
  }

  // Takes the time from its caller when there is one, so that a reply's write time-out runs from
  // the moment the reply came. The write is tried at once, without waiting for an event.
  void begin_writing(Connection& connection, Clock::time_point now = Clock::now()) {
    connection.written = 0;
    enter(connection, State::writing, now);
    write_reply(connection);
  }

  // Goes on from written, so it can be called again after each writable event. If 60000 of 100000
  // bytes were taken before the socket was full, the next call starts at offset 60000. since stays
  // as it was, so the time-out covers the whole reply.
  void write_reply(Connection& connection) {
    while (connection.written < connection.reply.size()) {
      if (!connection.writable) return;
      // MSG_NOSIGNAL turns a write to a caller that has gone into an error instead of a SIGPIPE,
      // which could end the process.
      const ssize_t wrote =
          ::send(connection.fd.get(), connection.reply.data() + connection.written,
                 connection.reply.size() - connection.written, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (wrote > 0) {
        connection.written += static_cast<std::size_t>(wrote);
        continue;
      }
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        connection.writable = false;
        readiness_.watch_writable(connection.fd.get(), connection);
        return;
      }
      close(connection);  // the caller went away
      return;
    }
    readiness_.ignore_writable(connection.fd.get(), connection);
    // The size has to be taken off before release() empties the reply.
    replies_held_ -= connection.reply.size();
    connection.reply.release();
    requests_held_ -= connection.request_bytes;
    // The request stays in the input until its reply is written in full, since worker->outgoing is
    // a view into that buffer and a request may have to be queued again. Only now do the bytes
    // sent ahead move to the front.
    connection.input.drop_front(connection.request_bytes);
    connection.request_bytes = 0;
    next_request(connection);
  }

  // Has no effect the second time, so more than one path may close the same connection. The object
  // outlives the call: its owner moves to closed_, and references to it hold until the turn ends.
  void close(Connection& connection) {
    if (connection.state == State::closed) return;
    if (Worker_link* worker = connection.worker) {
      // Its worker answers on; the reply is dropped. The request's bytes it
      // still has to be sent are kept, so that it gets all of them.
      worker->serving = nullptr;
      // outgoing points into this connection's input, which is about to go. If 4000 of 10000 bytes
      // were sent, the other 6000 are copied and outgoing is pointed at the copy; without them the
      // worker would wait for the rest of a request that never comes.
      if (!worker->outgoing.empty()) {
        worker->orphaned_request.assign(worker->outgoing);
        worker->outgoing = worker->orphaned_request;
      }
      connection.worker = nullptr;
    }
    if (connection.list != nullptr) connection.list->remove(connection);
    connection.state = State::closed;
    // The same totals that reading and replying added to: what this connection still holds is
    // taken off here, and a reply not yet written in full counts with its whole size.
    requests_held_ -= connection.input.size();
    replies_held_ -= connection.reply.size();
    const int fd = connection.fd.get();
    readiness_.forget(fd);
    // The slot is emptied before the descriptor is closed. The kernel may give the same number to
    // a new caller in this very turn, and add_connection() then needs the slot.
    closed_.push_back(std::move(connections_[static_cast<std::size_t>(fd)]));
    connection.fd.reset();
    --open_connections_;
  }

  void say(const Connection& connection, std::string_view what) {
    diagnostics::Note("connection-closed",
                      "request " + std::to_string(connection.request) + ": " + std::string(what));
  }

  // ---- Dispatch: the queue's oldest request to the worker idle last.

  void dispatch() {
    // Past the bound on held replies no further request is handed out, so slow readers hold up the
    // queue rather than fill the memory. Dispatching goes on once replies are written or dropped.
    while (!queue_.empty() && replies_held_ < kMostHeldReplyBytes) {
      // Taken before the queue is touched, so that with no idle worker the oldest request simply
      // stays where it is.
      Worker_link* worker = pool_.take_idle();
      if (worker == nullptr) return;
      Connection& connection = *queue_.front();
      // Sets since to the moment of dispatch. A request that arrived at 12.000 s and is dispatched
      // at 12.030 s thus adds 30 ms to its route's waiting time.
      enter(connection, State::dispatched);
      counters_.routes[connection.route].parts[Part(Request_part::wait)].add(connection.since -
                                                                             connection.arrived);
      worker->route = connection.route;
      worker->dispatched = connection.since;
      worker->waited = connection.since - connection.arrived;
      worker->request = connection.request;
      worker->noted_slow = false;
      connection.worker = worker;
      worker->serving = &connection;
      worker->answering = true;
      // A view and not a copy, of this request alone and not of those sent ahead. It stays valid
      // because read_request() leaves the input of a dispatched connection alone.
      worker->outgoing = connection.input.view().substr(0, connection.request_bytes);
      // May lose the worker at once. A request of which nothing was sent is then back at the
      // queue's head, and the loop offers it to the next idle worker.
      send_request(*worker);
    }
  }

  // Sends as much as the channel takes and leaves the rest in outgoing; handle() calls again when
  // the worker has an event.
  void send_request(Worker_link& worker) {
    while (!worker.outgoing.empty() && worker.writable) {
      const ssize_t sent = ::send(worker.channel.get(), worker.outgoing.data(),
                                  worker.outgoing.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        worker.outgoing.remove_prefix(static_cast<std::size_t>(sent));
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        worker.writable = false;
        readiness_.watch_writable(worker.channel.get(), worker);
        return;
      }
      worker_lost(worker);
      return;
    }
    if (worker.outgoing.empty()) {
      // The copy of a departed caller's request is dropped as soon as its last byte is sent, and
      // not kept until the worker answers.
      Drop_request(worker.orphaned_request);
      readiness_.ignore_writable(worker.channel.get(), worker);
    }
  }

  // Gathers one reply, which may take several reads, and passes it on when it is whole. A worker
  // may write only while it is answering, and then exactly one frame.
  void read_reply(Worker_link& worker) {
    while (worker.readable && worker.channel.get() >= 0) {
      const ssize_t got = ::read(worker.channel.get(), scratch_.data(), scratch_.size());
      if (got > 0) {
        if (!worker.reply.append({scratch_.data(), static_cast<std::size_t>(got)})) {
          diagnostics::Note("worker-failed", "out of memory for the reply of worker " +
                                                 std::to_string(worker.number) + "; it is ended");
          ::kill(worker.pid, SIGKILL);
          worker_lost(worker);
          return;
        }
        // Added after the append succeeded, so that worker_lost() can take off the size of
        // worker.reply and the total stays right.
        replies_held_ += static_cast<std::size_t>(got);
        const Reply_frame_read frame = Read_reply_frame(worker.reply.view());
        if (frame.kind == Reply_frame_read::Kind::need_more && worker.answering) continue;
        // Bytes after the frame, or bytes from a worker that was asked nothing, mean that later
        // replies could reach the wrong caller. The worker is ended instead of read further.
        if (frame.kind != Reply_frame_read::Kind::reply || frame.consumed != worker.reply.size() ||
            !worker.answering) {
          diagnostics::Note("worker-failed", "worker " + std::to_string(worker.number) + " pid " +
                                                 std::to_string(worker.pid) +
                                                 " wrote what is not its reply; it is ended");
          ::kill(worker.pid, SIGKILL);
          worker_lost(worker);
          return;
        }
        // Nothing follows a reply until the next request: the next bytes
        // come with an event of their own.
        reply_arrived(worker);
        return;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        worker.readable = false;
        return;
      }
      worker_lost(worker);
      return;
    }
  }

  // The order matters: what concerns the finished request is counted and logged first, then the
  // worker is given back and may be busy again, and only then is the reply written to the caller.
  void reply_arrived(Worker_link& worker) {
    Connection* const connection = worker.serving;
    // Moved out so that the worker's buffer is free for its next reply. The bytes remain in
    // replies_held_ and count against the bound in the dispatch() below.
    Byte_buffer reply = std::move(worker.reply);
    worker.serving = nullptr;
    worker.answering = false;
    // A worker may answer before it has read the whole request; what was left to send must not run
    // into the next one.
    worker.outgoing = {};
    Drop_request(worker.orphaned_request);
    const Clock::time_point now = Clock::now();
    // Has to come before the worker is handed on, because dispatch() overwrites its route,
    // dispatched and waited.
    count_reply(worker, connection, reply.view(), now);
    note_slow_end(worker, "answered");
    pool_.answered(worker);
    // The worker's next request before this reply is written: it waits for
    // nothing the front does meanwhile.
    dispatch();
    if (connection == nullptr) {
      replies_held_ -= reply.size();
      return;
    }
    // The worker may already serve another connection by now. Were the pointer still set, a
    // close() during the write would cut that other connection off from its worker.
    connection->worker = nullptr;
    connection->reply = std::move(reply);
    begin_writing(*connection, now);
  }

  // The worker's channel ended or broke, mostly because the worker did: the
  // caller it was answering gets no byte of a reply, its connection closed;
  // a request it never got any byte of goes back to the head of the queue.
  void worker_lost(Worker_link& worker) {
    Connection* const connection = worker.serving;
    // Worked out before outgoing is cleared. With a request of 500 bytes, 500 left to send means
    // the worker saw none of it, so another can take it; with 499 left it may have begun, and the
    // request is not repeated.
    const bool request_untouched = connection != nullptr && worker.orphaned_request.empty() &&
                                   worker.outgoing.size() == connection->request_bytes;
    replies_held_ -= worker.reply.size();
    worker.reply.release();
    worker.serving = nullptr;
    worker.answering = false;
    worker.outgoing = {};
    Drop_request(worker.orphaned_request);
    pool_.channel_lost(worker);
    // The caller had already gone, so there is no connection to close and no outcome to count
    // here.
    if (connection == nullptr) return;
    connection->worker = nullptr;
    if (request_untouched) {
      // Done by hand, since enter() would put the request at the end of the queue. A dispatched
      // connection is on no list, so none has to be left first. arrived is untouched, and its next
      // waiting time still runs from the first arrival.
      connection->state = State::queued;
      connection->since = Clock::now();
      queue_.push_front(*connection);
      return;
    }
    const work_board::Board* board = worker.board.board;
    // The worker's board says whether it was ended at the deadline or for want of memory. Without
    // a board, or with neither noted, the end counts as a lost worker.
    const auto early = board != nullptr
                           ? static_cast<work_board::Early_end>(board->early_end.load())
                           : work_board::Early_end::none;
    counters_.count(early == work_board::Early_end::deadline ? Outcome::deadline
                    : early == work_board::Early_end::memory ? Outcome::memory
                                                             : Outcome::worker_lost);
    note_slow_end(worker, early == work_board::Early_end::deadline ? "ended at the deadline"
                          : early == work_board::Early_end::memory ? "ended out of memory"
                                                                   : "ended with its worker");
    say(*connection, "its worker ended before it answered");
    close(*connection);
  }

  // ---- Counting: a reply's outcome and the time of its parts, the
  // database's as the worker's board says.

  static std::size_t Part(Request_part part) { return static_cast<std::size_t>(part); }

  // Each reply counts as one outcome. A caller that has gone comes before a withheld source, and
  // only then is an empty answer told from a full one.
  void count_reply(const Worker_link& worker, const Connection* connection, std::string_view reply,
                   Clock::time_point now) {
    Route_counters& route = counters_.routes[worker.route];
    const work_board::Board* board = worker.board.board;
    const bool withheld = board != nullptr && board->withheld.load(std::memory_order_relaxed) != 0;
    if (connection == nullptr) {
      counters_.count(Outcome::caller_gone);
    } else if (withheld) {
      counters_.count(Outcome::source_lost);
    } else {
      // "STATUS LENGTH\n" then the bytes: empty when nothing follows the header.
      const bool empty = reply.find('\n') + 1 == reply.size();
      counters_.count(empty ? Outcome::answered_empty : Outcome::answered);
    }
    const std::uint64_t database_ns =
        board != nullptr ? board->database_ns.load(std::memory_order_relaxed) : 0;
    const auto worker_ns = static_cast<std::uint64_t>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(now - worker.dispatched).count()));
    route.parts[Part(Request_part::database)].add(database_ns);
    // Both are unsigned: if the board says 45 ms in the database and the worker took 40 ms by the
    // front's clock, the difference would wrap to a huge number, so 0 is added.
    route.parts[Part(Request_part::work)].add(worker_ns > database_ns ? worker_ns - database_ns
                                                                      : 0);
    // Without a connection there is no arrival time to measure from, so a request whose caller
    // left adds only its database and work parts.
    if (connection != nullptr) {
      route.parts[Part(Request_part::whole)].add(now - connection->arrived);
    }
  }

  // ---- The slow log: a request that a worker holds past the mark gets a
  // line then, with the step its board says it is in, and one when it ends.

  std::string slow_request(const Worker_link& worker) const {
    const work_board::Board* board = worker.board.board;
    std::string_view source = "-";
    if (board != nullptr) {
      const std::uint32_t index = board->source.load(std::memory_order_relaxed);
      // The board stores the index plus one, so that 0 can mean no source: a stored 3 names the
      // source at index 2.
      if (index != 0) source = work_board::Source_name(*board, index - 1);
    }
    return "worker " + std::to_string(worker.number) + " pid " + std::to_string(worker.pid) +
           " request " + std::to_string(worker.request) + " route " +
           std::string(Route_label_name(worker.route)) + " source " + std::string(source);
  }

  void note_slow(Worker_link& worker, Clock::time_point now) {
    // Marked first, so that a request gets one such line however often the workers are looked at.
    worker.noted_slow = true;
    const work_board::Board* board = worker.board.board;
    const std::string_view step =
        board != nullptr ? work_board::Step_name(static_cast<work_board::Step>(board->step.load()))
                         : "unknown";
    diagnostics::Note("slow", slow_request(worker) + ": running for " +
                                  Elapsed_text(now - worker.dispatched) + ", now in " +
                                  std::string(step));
  }

  void note_slow_requests(Clock::time_point now) {
    if (!options_.slow_log) return;
    for (const std::unique_ptr<Worker_link>& link : pool_.links()) {
      if (link->answering && !link->noted_slow && now - link->dispatched >= *options_.slow_log) {
        note_slow(*link, now);
      }
    }
  }

  // Writes the closing line only for a request past the mark. With a mark of 2 s, one that took
  // 1.9 s gets no line; one that took 2.3 s gets its "slow" line here if the loop had not yet
  // looked, so the two lines come as a pair.
  void note_slow_end(Worker_link& worker, std::string_view how) {
    if (!options_.slow_log) return;
    const Clock::time_point now = Clock::now();
    if (!worker.noted_slow) {
      if (now - worker.dispatched < *options_.slow_log) return;
      note_slow(worker, now);  // it passed the mark between two looks
    }
    const work_board::Board* board = worker.board.board;
    const std::uint64_t database_ns =
        board != nullptr ? board->database_ns.load(std::memory_order_relaxed) : 0;
    diagnostics::Note("slow-end", slow_request(worker) + ": " + std::string(how) + " after " +
                                      Elapsed_text(now - worker.dispatched) + " (" +
                                      Elapsed_text(std::chrono::nanoseconds(database_ns)) +
                                      " in the database; it waited " + Elapsed_text(worker.waited) +
                                      " for a worker)");
    worker.noted_slow = false;
  }

  // To the millisecond, every digit kept, so that log lines line up.
  static std::string Elapsed_text(Clock::duration duration) {
    char text[32];
    // Three decimals are printed even when they are zeros: 1.5 s becomes "1.500 s".
    std::snprintf(text, sizeof text, "%.3f s", std::chrono::duration<double>(duration).count());
    return text;
  }

  // ---- Status: answered here, at once, without a worker.

  void answer_status(Connection& connection, const Frame_read& frame) {
    ++counters_.status_requests;
    // Takes the connection off the reading list while the reply is built. No worker is attached,
    // and the request is not counted under a route.
    enter(connection, State::dispatched);
    const std::optional<Status_format> format =
        Status_format_named(frame.items.size() > 1 ? frame.items[1] : "text");
    const std::string body = format ? Render_status(status_now(), *format)
                                    : "unknown format: text, json or prometheus\n";
    // An unknown format still gets a proper reply, with status 2 and a text that names the known
    // ones; the connection stays open.
    const std::string header = Reply_frame_header(format ? 0 : 2, body.size());
    connection.reply.release();
    if (!connection.reply.append(header) || !connection.reply.append(body)) {
      // These bytes are not yet in replies_held_, and close() takes off the reply's size. Emptying
      // it first keeps the total from dropping too far.
      connection.reply.release();
      close(connection);
      return;
    }
    replies_held_ += connection.reply.size();
    begin_writing(connection);
  }

  // Gathers a snapshot of the service for one reply. It reads a file in /proc for each worker, so
  // it costs more with many workers.
  Service_status status_now() const {
    const Clock::time_point now = Clock::now();
    Service_status status;
    status.socket =
        socket_ ? (socket_->path().empty() ? "(passed by the service manager)" : socket_->path())
                : "(closed: stopping)";
    status.program = executable_;
    status.version = WIKI_QUERY_VERSION;
    status.start_time =
        std::chrono::duration_cast<std::chrono::seconds>(started_.time_since_epoch()).count();
    status.uptime_seconds = std::chrono::duration<double>(now - started_steady_).count();
    status.workers_configured = workers_;
    status.state = state_;
    status.connections_open = open_connections_;
    status.connections_most = most_connections_;
    status.waiting = queue_.size();
    // A pointer to the live counters and not a copy, so the status must not outlive this object.
    status.counters = &counters_;
    status.ends = pool_.ends();
    status.reloads = pool_.reloads();
    status.failed_reloads = pool_.failed_reloads();
    status.sources = pool_.ended_sources();
    // Starts from the totals of the workers that ended and adds those of the living below. Only
    // kept is about the present, so the ended workers' share of it is cleared.
    for (Source_status& source : status.sources) source.kept = 0;
    for (const std::unique_ptr<Worker_link>& link : pool_.links()) {
      Worker_status worker;
      worker.number = link->number;
      worker.pid = link->pid;
      worker.requests = link->answered;
      worker.rss_bytes = Resident_bytes(link->pid);
      // The first that holds is shown: a retiring worker that is still answering says "retiring",
      // yet it counts as in flight below.
      worker.state = link->retiring    ? "retiring"
                     : !link->ready    ? "starting"
                     : link->answering ? "busy"
                                       : "idle";
      const work_board::Board* board = link->board.board;
      if (link->answering) {
        ++status.in_flight;
        worker.route = Route_label_name(link->route);
        worker.busy_seconds = std::chrono::duration<double>(now - link->dispatched).count();
        worker.step = board != nullptr
                          ? work_board::Step_name(static_cast<work_board::Step>(board->step.load()))
                          : "unknown";
      }
      status.workers.push_back(worker);
      if (board != nullptr) Add_sources(*board, status.sources);
    }
    return status;
  }

  // Adds one worker's sources to the list, merging by name: a source that three workers use
  // becomes one entry with their sums.
  static void Add_sources(const work_board::Board& board, std::vector<Source_status>& sources) {
    // The count is loaded with acquire before the entries are read, and held to kSources so that
    // the index stays inside the board's array.
    const std::uint32_t count = std::min<std::uint32_t>(
        board.source_count.load(std::memory_order_acquire), work_board::kSources);
    for (std::uint32_t index = 0; index < count; ++index) {
      const std::string_view name = work_board::Source_name(board, index);
      auto known = std::find_if(sources.begin(), sources.end(),
                                [&](const Source_status& source) { return source.name == name; });
      if (known == sources.end()) {
        sources.push_back({std::string(name)});
        // push_back() may move the vector's storage, so the iterator is taken anew.
        known = sources.end() - 1;
      }
      const work_board::Source& source = board.sources[index];
      known->kept += source.kept.load();
      known->logins += source.logins.load();
      known->retries += source.retries.load();
      known->lost += source.lost.load();
    }
  }

  // Its resident memory, as /proc/PID/statm tells it in pages.
  static std::uint64_t Resident_bytes(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/statm", static_cast<int>(pid));
    const File_descriptor file(::open(path, O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return 0;
    // Zeroed and read one byte short of its size, so that the text ends in a NUL for sscanf().
    char text[128] = {};
    const ssize_t got = ::read(file.get(), text, sizeof text - 1);
    if (got <= 0) return 0;
    unsigned long long size = 0, resident = 0;
    if (std::sscanf(text, "%llu %llu", &size, &resident) != 2) return 0;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  }

  // ---- Time: each list's oldest connection is the first to time out.

  std::optional<std::chrono::milliseconds> until_next_deadline(Clock::time_point now) const {
    std::optional<Clock::time_point> next;
    const auto consider = [&next](Clock::time_point when) {
      if (!next || when < *next) next = when;
    };
    if (!idle_.empty()) consider(idle_.front()->since + options_.keep_alive);
    if (!reading_.empty()) consider(reading_.front()->since + options_.read_timeout);
    if (!writing_.empty()) consider(writing_.front()->since + options_.read_timeout);
    if (const auto start = pool_.next_start()) consider(*start);
    if (accept_after_) consider(*accept_after_);
    if (options_.slow_log) {
      for (const std::unique_ptr<Worker_link>& link : pool_.links()) {
        if (link->answering && !link->noted_slow) consider(link->dispatched + *options_.slow_log);
      }
    }
    if (stopping_) consider(give_up_);
    // Accepting stopped before the listen queue was empty, at the count per turn or at the limit,
    // and there is room now. No further event may come for those callers, so the next turn starts
    // at once.
    if (socket_ && listening_.readable && !accept_after_ && open_connections_ < most_connections_) {
      consider(now);
    }
    if (!next) return std::nullopt;
    if (*next <= now) return std::chrono::milliseconds::zero();
    // Rounded up: with 0.4 ms left, rounding down would give 0 and the loop would spin until the
    // deadline came.
    return std::chrono::ceil<std::chrono::milliseconds>(*next - now);
  }

  // Each close() takes the connection off its list, so the next front is the next oldest and the
  // loops end at the first one still within its time.
  void expire(Clock::time_point now) {
    while (!idle_.empty() && idle_.front()->since + options_.keep_alive <= now) {
      close(*idle_.front());
    }
    while (!reading_.empty() && reading_.front()->since + options_.read_timeout <= now) {
      say(*reading_.front(), "it did not arrive whole within the read time-out");
      close(*reading_.front());
    }
    while (!writing_.empty() && writing_.front()->since + options_.read_timeout <= now) {
      Connection& slow = *writing_.front();
      say(slow, "its caller did not read the reply within the read time-out (" +
                    std::to_string(slow.written) + " of " + std::to_string(slow.reply.size()) +
                    " bytes written)");
      close(slow);
    }
    // Lifts the pause after a failed accept; accept_connections() follows in the same turn and
    // tries again.
    if (accept_after_ && *accept_after_ <= now) accept_after_.reset();
    note_slow_requests(now);
  }

  // Reading stopped while the requests held were past their bound: those
  // that have bytes waiting are read again once there is room.
  void resume_reading() {
    if (!reading_paused_ || requests_held_ >= kMostHeldRequestBytes) return;
    reading_paused_ = false;
    // Requests already begun go first, since finishing them lets their bytes go sooner. If the
    // bound is met again on the way, read_request() sets the pause anew and returns at once for
    // the rest.
    for (Connection_list* list : {&reading_, &idle_}) {
      for (Connection* connection = list->front(); connection != nullptr;) {
        // Taken before the read, which may move the connection to another list or close it and so
        // change its link.
        Connection* const next = connection->next;
        if (connection->readable) read_request(*connection);
        connection = next;
      }
    }
  }

  // ---- Stop: new callers find no socket file; those still in the listen
  // queue are accepted and heard; every request that arrived whole is
  // answered; idle connections are closed at once, the others once answered.

  void begin_stop() {
    stopping_ = true;
    manager_.stopping();
    // Room for one request that is read, worked on and written at the full length of each limit.
    // With a read time-out of 30 s that is kRequestDeadline and 65 s more.
    give_up_ =
        Clock::now() + kRequestDeadline + 2 * options_.read_timeout + std::chrono::seconds(5);
    diagnostics::Note("stop", "answering the requests that arrived, then stopping");
    socket_->remove_file();
    // Set without an event, and the pause lifted, so that accepting is tried at least once more.
    listening_.readable = true;
    accept_after_.reset();
    std::size_t before = 0;
    // One call accepts at most 256. With 600 callers waiting and room for them, three rounds take
    // 256, 256 and 88. A round that adds no open connection ends the loop, as do a failure and the
    // limit.
    do {
      before = open_connections_;
      accept_connections();
    } while (listening_.readable && !accept_after_ && open_connections_ > before &&
             open_connections_ < most_connections_);
    readiness_.forget(socket_->fd());
    // From here on accept_connections() returns at once and the status shows the socket as closed.
    socket_.reset();
    while (!idle_.empty()) close(*idle_.front());
  }

  Serve_options options_;
  // Empty once a stop has begun.
  std::optional<Listening_socket> socket_;
  Watched listening_{Watched::Kind::listening};
  Watched signals_{Watched::Kind::signals};
  File_descriptor signal_fd_;
  // Before the pool: no worker inherits NOTIFY_SOCKET.
  Service_manager manager_;
  // Declared before the pool and so destroyed after it, as the pool is constructed with it.
  Readiness readiness_;
  Worker_pool pool_;
  // Owned by descriptor; a closed one is kept until the loop's turn ends,
  // so that the turn's other events may still name it.
  std::vector<std::unique_ptr<Connection>> connections_;
  std::vector<std::unique_ptr<Connection>> closed_;
  // Counted apart, because connections_ has empty slots where descriptors belong to something else
  // or were closed.
  std::size_t open_connections_ = 0;
  std::size_t most_connections_;
  Connection_list idle_;
  Connection_list reading_;
  // In order of arrival, except that a request taken back from a lost worker goes to the head.
  Connection_list queue_;
  Connection_list writing_;
  // The sum of the input sizes of the open connections, requests sent ahead included. A change to
  // an input's size has to be matched here.
  std::size_t requests_held_ = 0;
  // Reply bytes still in a worker's buffer together with those being written to callers. Moving a
  // reply from one to the other leaves it unchanged.
  std::size_t replies_held_ = 0;
  bool reading_paused_ = false;
  std::uint64_t requests_ = 0;
  // Set while accepting pauses after a failure, and empty otherwise.
  std::optional<Clock::time_point> accept_after_;
  Accept_held accept_held_ = Accept_held::no;
  bool stop_asked_ = false;
  bool stopping_ = false;
  Clock::time_point give_up_;
  // Shared by read_request() and read_reply(): the bytes in it count only until the next read, so
  // both append them to a buffer of their own before anything else is called.
  std::vector<char> scratch_;
  std::string executable_;
  unsigned workers_;
  std::chrono::system_clock::time_point started_;
  Clock::time_point started_steady_;
  std::string state_ = "starting";
  Service_counters counters_;
};

}  // namespace

// Blocks until the service has stopped and gives run()'s result, 1 if it could not start and 0
// otherwise.
int Run_front(const Front_settings& settings, Listening_socket socket) {
  Front front(settings, std::move(socket));
  return front.run();
}
