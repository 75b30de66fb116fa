// The MySQL fuzz targets' own mutation: an end-of-rows marker put in front
// of one server packet of the input's script (records as fuzz/README.md has
// them), the rest following as it was. A server that ends a result early
// this way, with the rest of its answer behind the marker, is what a byte
// mutation seldom makes: the marker must be a whole record, at a record's
// start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

namespace end_marker {

// Where the record stands in its turn and reply: the marker takes them, so
// that it comes first.
constexpr std::uint8_t kPlacement = 0x01 | 0x04;
constexpr std::size_t kRecordHeader = 3;
constexpr std::uint8_t kEof[] = {0xFE, 0x00, 0x00, 0x02, 0x00};
// The OK-form marker of CLIENT_DEPRECATE_EOF.
constexpr std::uint8_t kOkForm[] = {0xFE, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00};
constexpr std::size_t kStatusAt = 3;

// Whether a record's payload is an end marker: 0xFE, too short for a row.
inline bool Is_marker(const std::uint8_t* payload, std::size_t length) {
  return length > 0 && length < 9 && payload[0] == 0xFE;
}

// The starts of the whole records from `at` on.
inline std::vector<std::size_t> Record_starts(const std::uint8_t* data, std::size_t size,
                                              std::size_t at) {
  std::vector<std::size_t> starts;
  while (at + kRecordHeader <= size) {
    const std::size_t length = data[at + 1] | static_cast<std::size_t>(data[at + 2]) << 8;
    if (length > size - at - kRecordHeader) break;
    starts.push_back(at);
    at += kRecordHeader + length;
  }
  return starts;
}

// Puts a marker in front of a record chosen by `seed` among those from
// `records_at` on: an EOF packet, or the OK form, with the status of the
// first EOF packet after it (the result's true end, so that only its place
// gives it away). The new size, or 0 when there is no record or no room.
inline std::size_t Insert(std::uint8_t* data, std::size_t size, std::size_t max_size,
                          std::size_t records_at, unsigned seed) {
  const std::vector<std::size_t> starts = Record_starts(data, size, records_at);
  if (starts.empty()) return 0;
  const bool ok_form = (seed >> 8) % 4 == 0;
  const std::size_t marker_size = ok_form ? sizeof kOkForm : sizeof kEof;
  if (size + kRecordHeader + marker_size > max_size) return 0;
  const std::size_t chosen = starts[seed % starts.size()];
  std::uint8_t marker[sizeof kOkForm];
  std::memcpy(marker, ok_form ? kOkForm : kEof, marker_size);
  for (const std::size_t start : starts) {
    const std::size_t length = data[start + 1] | static_cast<std::size_t>(data[start + 2]) << 8;
    if (start >= chosen && length == sizeof kEof && data[start + kRecordHeader] == 0xFE) {
      std::memcpy(marker + kStatusAt, data + start + kRecordHeader + kStatusAt, 2);
      break;
    }
  }
  const std::uint8_t flags = data[chosen];
  const std::uint8_t header[kRecordHeader] = {static_cast<std::uint8_t>(flags & kPlacement),
                                              static_cast<std::uint8_t>(marker_size), 0};
  data[chosen] = static_cast<std::uint8_t>(flags & ~kPlacement);
  std::memmove(data + chosen + kRecordHeader + marker_size, data + chosen, size - chosen);
  std::memcpy(data + chosen, header, kRecordHeader);
  std::memcpy(data + chosen + kRecordHeader, marker, marker_size);
  return size + kRecordHeader + marker_size;
}

// One mutation in four is the marker's; the others are libFuzzer's own.
inline std::size_t Mutate(std::uint8_t* data, std::size_t size, std::size_t max_size,
                          std::size_t records_at, unsigned seed) {
  if (seed % 4 == 0) {
    if (const std::size_t inserted = Insert(data, size, max_size, records_at, seed / 4)) {
      return inserted;
    }
  }
  return LLVMFuzzerMutate(data, size, max_size);
}

}  // namespace end_marker
