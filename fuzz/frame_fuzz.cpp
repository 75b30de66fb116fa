// libFuzzer entry for the request frames of --batch: any bytes are read as
// the co-process reads its input, request after request. Aborts when a read
// breaks what the reader promises: a request's items lie inside the bytes and
// end where it says, a request never holds more than 64 items or 64 MiB, and
// more bytes are asked for only when the ones given end inside a request.
// The same bytes are read as reply frames too, as a service's front reads a
// worker's: a reply ends inside the bytes, and a cut one is never whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "entry/protocol.h"

namespace {

void Require(bool holds) {
  if (!holds) std::abort();
}

void Check_reply_frame(std::string_view input) {
  const Reply_frame_read read = Read_reply_frame(input);
  if (read.kind != Reply_frame_read::Kind::reply) return;
  Require(read.consumed > 0 && read.consumed <= input.size());
  Require(Read_reply_frame(input.substr(0, read.consumed - 1)).kind ==
          Reply_frame_read::Kind::need_more);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Check_reply_frame(input);
  while (!input.empty()) {
    const Frame_read read = Read_frame(input);
    if (read.kind == Frame_read::Kind::malformed) {
      Require(!read.error.empty());
      return 0;
    }
    if (read.kind == Frame_read::Kind::need_more) {
      Require(read.needed > input.size());
      // Any shorter input is no more complete than this one.
      for (std::size_t cut = 0; cut < input.size(); cut += 1 + input.size() / 8) {
        Require(Read_frame(input.substr(0, cut)).kind != Frame_read::Kind::request);
      }
      return 0;
    }
    Require(!read.items.empty() && read.items.size() <= kMostItems);
    Require(read.consumed <= input.size());
    std::size_t total = 0;
    for (const std::string_view item : read.items) {
      Require(item.data() >= input.data() &&
              item.data() + item.size() <= input.data() + read.consumed);
      total += item.size();
    }
    Require(total <= kMostRequestBytes);
    Require(read.items.back().data() + read.items.back().size() == input.data() + read.consumed);
    input.remove_prefix(read.consumed);
  }
  return 0;
}
