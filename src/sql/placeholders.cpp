#include "sql/placeholders.h"

namespace sql {
namespace {

// The position just past the quoted part that opens at `start`. In strings a
// backslash escapes the next character (the session keeps the server's
// default, see mysql_backend.cpp); a doubled quote closes and reopens.
std::size_t Past_quoted(std::string_view text, std::size_t start) {
  const char quote = text[start];
  for (std::size_t at = start + 1; at < text.size(); ++at) {
    if (text[at] == '\\' && quote != '`') {
      ++at;
    } else if (text[at] == quote) {
      return at + 1;
    }
  }
  return text.size();
}

std::size_t Past_line(std::string_view text, std::size_t start) {
  const std::size_t end = text.find('\n', start);
  return end == std::string_view::npos ? text.size() : end + 1;
}

bool Opens_line_comment(std::string_view text, std::size_t at) {
  if (text[at] == '#') return true;
  // "--" starts a comment only when a space or control character follows.
  return text.substr(at, 2) == "--" &&
         (at + 2 == text.size() || static_cast<unsigned char>(text[at + 2]) <= ' ');
}

// "/*" opens a comment, but "/*!" and "/*M!" hold text the server runs.
bool Opens_block_comment(std::string_view text, std::size_t at) {
  if (text.substr(at, 2) != "/*") return false;
  return text.substr(at + 2, 1) != "!" && text.substr(at + 2, 2) != "M!";
}

}  // namespace

int Count_placeholders(std::string_view text) {
  int count = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '\'' || c == '"' || c == '`') {
      at = Past_quoted(text, at);
    } else if (Opens_line_comment(text, at)) {
      at = Past_line(text, at);
    } else if (Opens_block_comment(text, at)) {
      const std::size_t end = text.find("*/", at + 2);
      at = end == std::string_view::npos ? text.size() : end + 2;
    } else {
      if (c == '?') ++count;
      ++at;
    }
  }
  return count;
}

}  // namespace sql
