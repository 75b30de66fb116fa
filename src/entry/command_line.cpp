/*
 * Moves a database route's settings into a copy of its own and then stars out the password bytes
 * in argv, so the route still reads the real text.
 */
#include "entry/command_line.h"

#include <algorithm>
#include <cstring>

#include "route/routes.h"

std::optional<Source_span> Password_bytes(std::string_view settings_item) {
  const Traced_request_map decoded = Decode_request_map(settings_item, "mysql_pw");
  if (!decoded.whole_object) {
    if (settings_item.empty()) return std::nullopt;
    return Source_span{0, settings_item.size()};
  }
  return decoded.traced;
}

void Hide_password(std::span<char> settings_item) {
  const std::optional<Source_span> password =
      Password_bytes(std::string_view(settings_item.data(), settings_item.size()));
  if (!password) return;
  std::fill_n(settings_item.begin() + static_cast<std::ptrdiff_t>(password->offset),
              password->length, '*');
}

Command_line_items::Command_line_items(int argc, char** argv) : items_(argv + 1, argv + argc) {
  // Item 0 is the route's name, item 1 a database route's settings.
  if (items_.size() < 2) return;
  const Route* route = Find_route(items_[0]);
  if (route == nullptr || route->db_body == nullptr) return;
  settings_ = items_[1];
  // The view has to move to the copy before the next line overwrites argv, or the route would be
  // given asterisks as its password.
  items_[1] = settings_.text();
  Hide_password(std::span(argv[2], std::strlen(argv[2])));
}
