/*
 * Holds one block, from malloc or mmap, and tells the two apart by capacity alone, so capacity_
 * must stay exactly what was allocated: the same size test later picks free or munmap. Growth runs
 * from append through room to reallocate, which swaps the block and leaves size_ as it was.
 * Pointers taken earlier from room or data are stale once the block moves.
 */
#include "platform/byte_buffer.h"

#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// Blocks of this size and more are mapped on their own.
constexpr std::size_t kMappedBytes = 1024 * 1024;
constexpr std::size_t kPageBytes = 4096;

bool Mapped(std::size_t capacity) { return capacity >= kMappedBytes; }

// Rounds up: 4097 gives 8192, 4096 stays 4096.
std::size_t Whole_pages(std::size_t bytes) {
  return (bytes + kPageBytes - 1) / kPageBytes * kPageBytes;
}

void Wipe(void* bytes, std::size_t size) {
  if (size > 0) ::explicit_bzero(bytes, size);
}

// Gives a block back; a mapped one goes to the system, which hands out no
// page with its old bytes, so only a heap block is wiped first.
void Give_back(char* data, std::size_t size, std::size_t capacity) {
  if (data == nullptr) return;
  if (Mapped(capacity)) {
    ::munmap(data, capacity);
    return;
  }
  Wipe(data, size);
  std::free(data);
}

}  // namespace

Byte_buffer::Byte_buffer(Byte_buffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Byte_buffer& Byte_buffer::operator=(Byte_buffer&& other) noexcept {
  // Without this test a self-move would give back the block it goes on to keep.
  if (this != &other) {
    Give_back(data_, size_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

Byte_buffer::~Byte_buffer() { Give_back(data_, size_, capacity_); }

bool Byte_buffer::reallocate(std::size_t capacity) {
  // Reached when an empty buffer is shrunk; malloc(0) may return null, which would look like a
  // failure.
  if (capacity == 0) {
    release();
    return true;
  }
  if (Mapped(capacity)) capacity = Whole_pages(capacity);
  char* moved = nullptr;
  if (Mapped(capacity) && Mapped(capacity_)) {
    // On failure the old mapping stays valid, so the members are left alone and the bytes held
    // survive.
    void* remapped = ::mremap(data_, capacity_, capacity, MREMAP_MAYMOVE);
    if (remapped == MAP_FAILED) return false;
    data_ = static_cast<char*>(remapped);
    capacity_ = capacity;
    return true;
  }
  if (Mapped(capacity)) {
    void* mapped =
        ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return false;
    moved = static_cast<char*>(mapped);
  } else {
    moved = static_cast<char*>(std::malloc(capacity));
    if (moved == nullptr) return false;
  }
  // Fits because both callers ask for at least size_ bytes, shrinking included.
  if (size_ > 0) std::memcpy(moved, data_, size_);
  Give_back(data_, size_, capacity_);
  data_ = moved;
  capacity_ = capacity;
  return true;
}

char* Byte_buffer::room(std::size_t bytes) {
  if (capacity_ - size_ < bytes) {
    // Keeps size_ + bytes within a quarter of the range; the capacity is below that sum here, so
    // doubling it cannot wrap either.
    if (bytes > static_cast<std::size_t>(-1) / 4 - size_) return nullptr;
    if (!reallocate(std::max(2 * capacity_, size_ + bytes))) return nullptr;
  }
  return data_ + size_;
}

bool Byte_buffer::append(std::string_view bytes) {
  // Returns before room, whose null from a fresh buffer would read as out of memory.
  if (bytes.empty()) return true;
  char* at = room(bytes.size());
  if (at == nullptr) return false;
  std::memcpy(at, bytes.data(), bytes.size());
  size_ += bytes.size();
  return true;
}

void Byte_buffer::drop_front(std::size_t bytes) {
  bytes = std::min(bytes, size_);
  const std::size_t rest = size_ - bytes;
  if (rest > 0) std::memmove(data_, data_ + bytes, rest);
  // What the move left behind the rest (or the dropped bytes themselves).
  Wipe(data_ + rest, bytes);
  size_ = rest;
}

void Byte_buffer::release() {
  Give_back(data_, size_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

void Byte_buffer::shrink_to_fit() {
  if (capacity_ > size_) (void)reallocate(size_);
}
