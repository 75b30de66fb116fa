// The co-process's protocol (--batch), as bytes. A request frame is a header
// line in ASCII, the number of items and each item's length in bytes,
// separated by single spaces and ended by "\n", then the items' bytes back to
// back:
//
//   3 9 31 20\napi_w_raw{"type":"sqlite","name":"wiki"}{"name":"Main page"}
//
// A reply frame is the exit status a one-shot run would end with and the
// length of what it would write, then those bytes:
//
//   0 30\n{"data":"text","title":"Main"}
//
// Reading a request is a pure function over the bytes received so far, so
// that the rules can be tested and fuzzed without a pipe. Moving the bytes
// through a file descriptor is entry/channel.h's part.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::size_t kMostItems = 64;
// The items' bytes of one request, all together.
inline constexpr std::size_t kMostRequestBytes = std::size_t{64} * 1024 * 1024;

struct Frame_read {
  enum class Kind {
    request,    // `items` and `consumed` are set
    need_more,  // the bytes end before the request does; `needed` says how many it takes
    malformed,  // `error` says which rule the bytes break
  };
  Kind kind = Kind::need_more;
  std::vector<std::string_view> items;  // views into the input
  std::size_t consumed = 0;             // the request's bytes, header included
  std::size_t needed = 0;               // at least this many bytes, counted from the start
  std::string_view error;

  static Frame_read Malformed(std::string_view why) {
    Frame_read read;
    read.kind = Kind::malformed;
    read.error = why;
    return read;
  }
};

// Reads the request at the start of `input`. A malformed header is told as
// soon as its first wrong byte is there, and a header or request that would
// go past the limits before its bytes are: nothing past them is asked for.
Frame_read Read_frame(std::string_view input);

// The header of a reply frame of `length` bytes.
std::string Reply_frame_header(int status, std::size_t length);

// Where the reply frame at the start of `input` ends, as a service's front
// reads its worker's replies: `consumed` counts the header and the reply.
struct Reply_frame_read {
  enum class Kind { reply, need_more, malformed };
  Kind kind = Kind::need_more;
  std::size_t consumed = 0;
};
Reply_frame_read Read_reply_frame(std::string_view input);

// The reply of a request that was ended early (the deadline, memory), status
// 0 and nothing written, as a one-shot run ends then.
inline constexpr std::string_view kEmptyReplyFrame = "0 0\n";
