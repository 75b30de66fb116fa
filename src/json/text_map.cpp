#include "json/text_map.h"

#include <utility>

const std::string& Text_map::get(std::string_view key) const {
  static const std::string no_value;
  const auto found = members_.find(key);
  return found == members_.end() ? no_value : found->second;
}

void Text_map::set(std::string key, std::string value) {
  members_.insert_or_assign(std::move(key), std::move(value));
}
