#include "platform/byte_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

Byte_buffer::Byte_buffer(Byte_buffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Byte_buffer& Byte_buffer::operator=(Byte_buffer&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

Byte_buffer::~Byte_buffer() { std::free(data_); }

bool Byte_buffer::reallocate(std::size_t capacity) {
  if (capacity == 0) {
    release();
    return true;
  }
  void* grown = std::realloc(data_, capacity);
  if (grown == nullptr) return false;
  data_ = static_cast<char*>(grown);
  capacity_ = capacity;
  return true;
}

char* Byte_buffer::room(std::size_t bytes) {
  if (capacity_ - size_ < bytes) {
    if (bytes > static_cast<std::size_t>(-1) / 2 - size_) return nullptr;
    if (!reallocate(std::max(2 * capacity_, size_ + bytes))) return nullptr;
  }
  return data_ + size_;
}

bool Byte_buffer::append(std::string_view bytes) {
  if (bytes.empty()) return true;
  char* at = room(bytes.size());
  if (at == nullptr) return false;
  std::memcpy(at, bytes.data(), bytes.size());
  size_ += bytes.size();
  return true;
}

void Byte_buffer::drop_front(std::size_t bytes) {
  bytes = std::min(bytes, size_);
  if (bytes < size_) std::memmove(data_, data_ + bytes, size_ - bytes);
  size_ -= bytes;
}

void Byte_buffer::release() {
  std::free(data_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

void Byte_buffer::shrink_to_fit() {
  if (capacity_ > size_) (void)reallocate(size_);
}
