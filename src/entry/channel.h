// The co-process's requests and replies on file descriptors: standard input
// and output for --batch, or one connected socket both ways. The bytes'
// rules are entry/protocol.h's; here they are read and written, and the
// mode says what a request ended early owes its caller.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "entry/protocol.h"
#include "platform/byte_buffer.h"

class Frame_input;

// How a reader waits for its next bytes; each hook is given the reader, to
// tell the wait between requests from one inside a request.
struct Input_wait {
  // How long it waits before `on_idle` runs; none: until bytes come.
  std::function<std::optional<std::chrono::milliseconds>(const Frame_input&)> idle_after;
  // Runs each time `idle_after` passed with nothing to read; false stops
  // waiting, as if the input had ended.
  std::function<bool(const Frame_input&)> on_idle;
  // The signal mask while it waits, when the mode lets signals through only
  // then (a service's worker told to stop); `idle_after` is asked again
  // after one came.
  const sigset_t* signals_let_through = nullptr;
};

// Request frames read from a file descriptor, in chunks: the bytes of the
// requests not answered yet.
class Frame_input {
 public:
  Frame_input(int fd, Input_wait wait) : fd_(fd), wait_(std::move(wait)) {}
  Frame_input(const Frame_input&) = delete;
  Frame_input& operator=(const Frame_input&) = delete;

  // The next request, whole; malformed as soon as its bytes break a rule;
  // need_more when the input ended (or failed) before it was whole. Its items
  // are views into this reader, good until consume().
  Frame_read next();
  // Drops the request just answered.
  void consume(const Frame_read& request);
  // Whether no byte of a request is left: at the end of the input, whether
  // it ended between requests.
  bool empty() const { return buffer_.empty(); }
  // When the first byte of the request being read was there (read, or left
  // after the one before): what a time-out for the whole request counts from.
  std::chrono::steady_clock::time_point request_began() const { return request_began_; }

 private:
  // False when the input ended (or failed) before `needed` bytes were there.
  bool fill(std::size_t needed);
  // False when the wait says to stop.
  bool wait_for_bytes();

  int fd_;
  Input_wait wait_;
  Byte_buffer buffer_;
  std::chrono::steady_clock::time_point request_began_;
};

// A one-shot run writes the reply bare; a co-process frames it.
enum class Reply_framing { bare, framed };

// What a request ended early (deadline, memory) owes the caller before the
// process exits: nothing (a one-shot run's empty output; a service's worker,
// whose caller sees its connection closed), or the empty reply frame (a
// co-process on a pipe, whose caller waits for a frame).
enum class Early_end_reply { nothing, empty_frame };

// Where a mode's replies go and how.
class Reply_writer {
 public:
  Reply_writer(int fd, Reply_framing framing, Early_end_reply early_end)
      : fd_(fd), framing_(framing), early_end_(early_end) {}

  // A request starts: until its reply is written, ending it early owes what
  // the mode says.
  void begin_request() const;
  // The error texts, then the reply, in one go, framed with `status` and the
  // length when the mode frames; the deadline is held meanwhile. False when
  // the reader is gone.
  bool write(int status, std::string_view texts, std::string_view reply) const;

 private:
  int fd_;
  Reply_framing framing_;
  Early_end_reply early_end_;
};
