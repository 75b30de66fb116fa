// Text scanned sixteen bytes at a time, as the compiler maps it to the
// machine's vector unit (SSE2, NEON): the JSON writer and reader both pass
// over long runs of bytes that need nothing done to them.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace byte_blocks {

typedef unsigned char Block __attribute__((vector_size(16)));
inline constexpr std::size_t kBlockBytes = sizeof(Block);

// The offset of the first of the sixteen bytes at `at` whose lane `flag`
// (Block -> Block) sets, or 16.
template <typename Flag>
std::size_t First_flagged(const unsigned char* at, Flag flag) {
  Block block;
  std::memcpy(&block, at, kBlockBytes);
  const Block flagged = flag(block);
  std::uint64_t halves[2];
  std::memcpy(halves, &flagged, sizeof halves);
  if constexpr (std::endian::native == std::endian::little) {
    if (halves[0] != 0) return static_cast<std::size_t>(std::countr_zero(halves[0])) / 8;
    if (halves[1] != 0) return 8 + static_cast<std::size_t>(std::countr_zero(halves[1])) / 8;
    return kBlockBytes;
  } else {
    for (std::size_t index = 0; index < kBlockBytes; ++index) {
      if (flagged[index] != 0) return index;
    }
    return kBlockBytes;
  }
}

// The first byte from `at` on that `flag` (on blocks) and `flagged` (on one
// byte, for the last few) agree to stop at, or `end`.
template <typename Flag, typename Flagged>
const unsigned char* Skip_unflagged(const unsigned char* at, const unsigned char* end, Flag flag,
                                    Flagged flagged) {
  while (end - at >= static_cast<std::ptrdiff_t>(kBlockBytes)) {
    const std::size_t offset = First_flagged(at, flag);
    if (offset != kBlockBytes) return at + offset;
    at += kBlockBytes;
  }
  while (at != end && !flagged(*at)) ++at;
  return at;
}

}  // namespace byte_blocks
