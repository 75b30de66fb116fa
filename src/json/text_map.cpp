/*
 * Looks members up by view without building a key string, and wipes each old value before a
 * replacement or an assignment lets go of it.
 */
#include "json/text_map.h"

#include <utility>

#include "platform/wipe.h"

const std::string& Text_map::get(std::string_view key) const {
  static const std::string no_value;
  const auto found = members_.find(key);
  return found == members_.end() ? no_value : found->second;
}

void Text_map::set(std::string key, std::string value) {
  // When the key is already present, try_emplace leaves `value` unmoved, so it is still whole for
  // the assignment below.
  const auto [member, added] = members_.try_emplace(std::move(key), std::move(value));
  if (added) return;
  Wipe(member->second);
  member->second = std::move(value);
}

Text_map& Text_map::operator=(const Text_map& other) {
  if (this != &other) {
    wipe_values();
    members_ = other.members_;
  }
  return *this;
}

Text_map& Text_map::operator=(Text_map&& other) noexcept {
  if (this != &other) {
    wipe_values();
    members_ = std::move(other.members_);
  }
  return *this;
}

void Text_map::wipe_values() {
  for (auto& member : members_) Wipe(member.second);
}
