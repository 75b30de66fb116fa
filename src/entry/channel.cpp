#include "entry/channel.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/duration.h"
#include "platform/output.h"
#include "platform/request_guard.h"
#include "platform/wipe.h"

namespace {

constexpr std::size_t kReadBytes = 64 * 1024;
// A buffer that held a large request is given back once it is done.
constexpr std::size_t kRestingBufferBytes = 1024 * 1024;

}  // namespace

Frame_read Frame_input::next() {
  Frame_read frame = Read_frame(buffer_);
  while (frame.kind == Frame_read::Kind::need_more && fill(frame.needed)) {
    frame = Read_frame(buffer_);
  }
  return frame;
}

void Frame_input::consume(const Frame_read& request) {
  // The request's bytes, its settings' password among them, go from memory
  // with it, and so do the copies that moving the rest forward leaves behind
  // it (beyond those, the buffer holds no byte of a request).
  Wipe(buffer_.data(), request.consumed);
  buffer_.erase(0, request.consumed);
  const std::size_t rest = buffer_.size();
  buffer_.resize(rest + request.consumed);
  Wipe(buffer_.data() + rest, request.consumed);
  buffer_.resize(rest);
  if (!buffer_.empty()) request_began_ = std::chrono::steady_clock::now();
  if (buffer_.capacity() > kRestingBufferBytes) move_to_buffer_of(buffer_.size());
}

// The buffer's bytes moved to a buffer of `capacity`, the old one wiped
// before it is freed.
void Frame_input::move_to_buffer_of(std::size_t capacity) {
  std::string moved;
  moved.reserve(capacity);
  moved.append(buffer_);
  Wipe(buffer_);
  buffer_ = std::move(moved);
}

bool Frame_input::fill(std::size_t needed) {
  if (needed + kReadBytes > buffer_.capacity()) move_to_buffer_of(needed + kReadBytes);
  while (buffer_.size() < needed) {
    if (!wait_for_bytes()) return false;
    const std::size_t old_size = buffer_.size();
    const std::size_t want = std::max(needed - old_size, kReadBytes);
    buffer_.resize(old_size + want);
    const ssize_t got = ::read(fd_, buffer_.data() + old_size, want);
    buffer_.resize(old_size + (got > 0 ? static_cast<std::size_t>(got) : 0));
    if (got > 0 && old_size == 0) request_began_ = std::chrono::steady_clock::now();
    if (got == 0) return false;
    if (got < 0 && errno != EINTR) return false;
  }
  return true;
}

bool Frame_input::wait_for_bytes() {
  for (;;) {
    const std::optional<std::chrono::milliseconds> idle_after =
        wait_.idle_after ? wait_.idle_after(*this) : std::nullopt;
    if (!idle_after && wait_.signals_let_through == nullptr) return true;  // the read waits
    pollfd input{fd_, POLLIN, 0};
    const timespec timeout = As_timespec(idle_after.value_or(std::chrono::milliseconds::zero()));
    const int ready =
        ::ppoll(&input, 1, idle_after ? &timeout : nullptr, wait_.signals_let_through);
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 0) return true;  // bytes, the end, or an error the read tells
    if (!wait_.on_idle(*this)) return false;
  }
}

void Reply_writer::begin_request() const {
  if (early_end_ == Early_end_reply::empty_frame) Owe_on_early_end(fd_, kEmptyReplyFrame);
}

bool Reply_writer::write(int status, std::string_view texts, std::string_view reply) const {
  if (framing_ == Reply_framing::bare) return Write_whole(fd_, {texts, reply});
  // Held across the reply and what the deadline would owe, so that it cannot
  // add a second frame.
  const Deadline_held held;
  const bool written =
      Write_whole(fd_, {Reply_frame_header(status, texts.size() + reply.size()), texts, reply});
  Owe_nothing_on_early_end();
  return written;
}
