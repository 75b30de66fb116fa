// Pieces of JSON replies as tests look for them: texts as JSON strings,
// contributor links as they stand inside a reply (with "<", ">" and quotes
// escaped, for a wiki whose "tool" caption is "tool"), and the ids a list
// reply holds.
#pragma once

#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "json/reply.h"

// `text` as a JSON string, quotes included, escaped as replies escape it;
// requests built with it decode back to `text`.
inline std::string Json_string(std::string_view text) {
  std::string json;
  Append_json_string(text, json);
  return json;
}

inline std::string Json_user_render(const std::string& name) {
  return "\\u003ca href=\\\"/w/user%3A" + name + "\\\"\\u003e" + name +
         "\\u003c/a\\u003e \\u003ca href=\\\"/user/" + name + "\\\"\\u003e(tool)\\u003c/a\\u003e";
}

inline std::string Json_address_render(const std::string& address) {
  return address + " \\u003ca href=\\\"/user/" + address + "\\\"\\u003e(tool)\\u003c/a\\u003e";
}

// Every first capture of `pattern` in `reply`, in reply order.
inline std::vector<std::string> Captures(const std::string& reply, const std::regex& pattern) {
  std::vector<std::string> found;
  for (std::sregex_iterator it(reply.begin(), reply.end(), pattern), end; it != end; ++it) {
    found.push_back((*it)[1]);
  }
  return found;
}

// The post numbers of a discussion reply.
inline std::vector<std::string> Post_ids(const std::string& reply) {
  static const std::regex id_member("\"id\":\"([^\"]*)\"");
  return Captures(reply, id_member);
}

// The first item (the change's id) of every row of a recent-changes reply.
inline std::vector<std::string> Change_ids(const std::string& reply) {
  static const std::regex row_start("\\[\"([^\"]*)\"");
  return Captures(reply, row_start);
}
