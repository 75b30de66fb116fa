// Bytes that grow by what arrives, for requests and replies on their way.
// The room doubles when it runs out, and a read may go straight into the room
// at the end; nothing is zero-filled, and nothing is reserved for a length
// that is only declared. A request carries its database settings, password
// included, so every byte the buffer drops is wiped where it lay: a small
// block grows by a copy and a wipe of the old one, and a large block is
// mapped on its own and grows by remapping its pages (mremap), which moves
// them without a copy and leaves no byte behind, however large it gets.
#pragma once

#include <cstddef>
#include <string_view>

class Byte_buffer {
 public:
  Byte_buffer() = default;
  Byte_buffer(Byte_buffer&& other) noexcept;
  Byte_buffer& operator=(Byte_buffer&& other) noexcept;
  Byte_buffer(const Byte_buffer&) = delete;
  Byte_buffer& operator=(const Byte_buffer&) = delete;
  ~Byte_buffer();

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_, size_}; }

  // At least `bytes` of room after the bytes held (more when it doubles);
  // none when memory ran out. `grew` then counts what was put there.
  char* room(std::size_t bytes);
  std::size_t room_size() const { return capacity_ - size_; }
  void grew(std::size_t bytes) { size_ += bytes; }
  // False when memory ran out; the bytes held are unchanged then.
  [[nodiscard]] bool append(std::string_view bytes);
  // Drops the first `bytes`, moving the rest to the front.
  void drop_front(std::size_t bytes);
  // Empty, and the memory given back.
  void release();
  // The room beyond the bytes held given back.
  void shrink_to_fit();

 private:
  bool reallocate(std::size_t capacity);

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};
