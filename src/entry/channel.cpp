#include "entry/channel.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "platform/output.h"
#include "platform/request_guard.h"

namespace {

constexpr std::size_t kReadBytes = 64 * 1024;
// A buffer that held a large request is given back once it is done.
constexpr std::size_t kRestingBufferBytes = 1024 * 1024;

// As an allocation that fails: the request's out-of-memory handler, when one
// is set, ends the process as it ends a request.
[[noreturn]] void Out_of_memory() {
  if (const std::new_handler handler = std::get_new_handler()) handler();
  throw std::bad_alloc();
}

}  // namespace

Frame_read Frame_input::next() {
  Frame_read frame = Read_frame(buffer_.view());
  while (frame.kind == Frame_read::Kind::need_more && fill(frame.needed)) {
    frame = Read_frame(buffer_.view());
  }
  return frame;
}

void Frame_input::consume(const Frame_read& request) {
  buffer_.drop_front(request.consumed);
  if (!buffer_.empty()) request_began_ = std::chrono::steady_clock::now();
  if (buffer_.capacity() > kRestingBufferBytes) buffer_.shrink_to_fit();
}

bool Frame_input::fill(std::size_t needed) {
  // The buffer grows by what arrives, never to the length a header declares:
  // a request sent in small pieces costs what its bytes cost, and a header
  // that lies costs nothing.
  while (buffer_.size() < needed) {
    if (!wait_for_bytes()) return false;
    char* room = buffer_.room(kReadBytes);
    if (room == nullptr) Out_of_memory();
    const ssize_t got = ::read(fd_, room, buffer_.room_size());
    if (got > 0) {
      if (buffer_.empty()) request_began_ = std::chrono::steady_clock::now();
      buffer_.grew(static_cast<std::size_t>(got));
      continue;
    }
    if (got == 0) return false;
    if (errno != EINTR) return false;
  }
  return true;
}

bool Frame_input::wait_for_bytes() {
  for (;;) {
    const std::optional<std::chrono::milliseconds> idle_after =
        wait_.idle_after ? wait_.idle_after(*this) : std::nullopt;
    if (!idle_after && wait_.signals_let_through == nullptr) return true;  // the read waits
    pollfd input{fd_, POLLIN, 0};
    timespec timeout{};
    if (idle_after) {
      timeout = {static_cast<time_t>(idle_after->count() / 1000),
                 static_cast<long>(idle_after->count() % 1000 * 1000000)};
    }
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
