// A language file's members: every key and text decoded into one buffer, with
// an index by key. A file of thousands of captions then costs a few
// allocations to decode, where a map would allocate a node and a string or
// two per member.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class Text_table {
 public:
  // Adds a member; a later member with the same key replaces the earlier one.
  void set(std::string_view key, std::string_view text);

  // The text stored under `key`, or the empty text when there is none.
  std::string_view get(std::string_view key) const;

  // The number of different keys.
  std::size_t size() const { return size_; }
  // Every key with its text, in no particular order.
  std::vector<std::pair<std::string_view, std::string_view>> members() const;

 private:
  struct Member {
    std::uint32_t key_at;
    std::uint32_t key_size;
    std::uint32_t text_at;
    std::uint32_t text_size;
  };

  std::string_view key_of(const Member& member) const {
    return std::string_view(bytes_).substr(member.key_at, member.key_size);
  }
  std::string_view text_of(const Member& member) const {
    return std::string_view(bytes_).substr(member.text_at, member.text_size);
  }
  // The slot that holds `key`, or the empty slot where it would go.
  std::size_t slot_of(std::string_view key) const;
  void grow_index();

  std::string bytes_;
  std::vector<Member> members_;  // replaced ones too, in the order they came
  // Open addressing: 0 is an empty slot, else the index in members_ plus 1.
  std::vector<std::uint32_t> slots_;
  std::size_t size_ = 0;
};
