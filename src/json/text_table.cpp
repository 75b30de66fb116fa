/*
 * Keeps keys and texts back to back in one buffer, found through a hash index with linear probing.
 * set appends first, then points the key's slot at the new member, leaving a replaced one
 * unreferenced. Views handed out point into the buffer, which a later set may move.
 */
#include "json/text_table.h"

#include <algorithm>
#include <functional>

namespace {

constexpr std::size_t kFirstSlots = 64;

}  // namespace

std::size_t Text_table::slot_of(std::string_view key) const {
  // The mask works because the slot count is a power of two (64, 128, ...). One slot must be
  // empty, or probing for a missing key would never end.
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = std::hash<std::string_view>{}(key)&mask;
  while (slots_[slot] != 0 && key_of(members_[slots_[slot] - 1]) != key) slot = (slot + 1) & mask;
  return slot;
}

void Text_table::grow_index() {
  std::vector<std::uint32_t> old_slots(std::max(kFirstSlots, 2 * slots_.size()), 0);
  slots_.swap(old_slots);
  for (const std::uint32_t entry : old_slots) {
    // A slot depends on the mask, so each entry is probed anew.
    if (entry != 0) slots_[slot_of(key_of(members_[entry - 1]))] = entry;
  }
}

void Text_table::set(std::string_view key, std::string_view text) {
  // At most half full, so that probes stay short.
  if (2 * (size_ + 1) > slots_.size()) grow_index();
  const auto offset = [this] { return static_cast<std::uint32_t>(bytes_.size()); };
  Member member{offset(), static_cast<std::uint32_t>(key.size()), 0, 0};
  bytes_ += key;
  member.text_at = offset();
  member.text_size = static_cast<std::uint32_t>(text.size());
  bytes_ += text;
  members_.push_back(member);

  std::uint32_t& slot = slots_[slot_of(key)];
  if (slot == 0) ++size_;
  slot = static_cast<std::uint32_t>(members_.size());
}

std::string_view Text_table::get(std::string_view key) const {
  if (slots_.empty()) return {};
  const std::uint32_t entry = slots_[slot_of(key)];
  return entry == 0 ? std::string_view() : text_of(members_[entry - 1]);
}

std::vector<std::pair<std::string_view, std::string_view>> Text_table::members() const {
  std::vector<std::pair<std::string_view, std::string_view>> members;
  members.reserve(size_);
  // Walking the slots rather than members_ leaves out replaced members.
  for (const std::uint32_t entry : slots_) {
    if (entry != 0) members.emplace_back(key_of(members_[entry - 1]), text_of(members_[entry - 1]));
  }
  return members;
}
