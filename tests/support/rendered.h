// Contributor links as they stand inside a JSON reply (with "<", ">" and
// quotes escaped), for a wiki whose "tool" caption is "tool".
#pragma once

#include <string>

inline std::string Json_user_render(const std::string& name) {
  return "\\u003ca href=\\\"/w/user%3A" + name + "\\\"\\u003e" + name +
         "\\u003c/a\\u003e \\u003ca href=\\\"/user/" + name + "\\\"\\u003e(tool)\\u003c/a\\u003e";
}

inline std::string Json_address_render(const std::string& address) {
  return address + " \\u003ca href=\\\"/user/" + address + "\\\"\\u003e(tool)\\u003c/a\\u003e";
}
