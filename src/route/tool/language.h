// Interface strings from the language file of the wiki's configured language.
#pragma once

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

#include "json/text_map.h"
#include "route/tool/db_connect.h"

// The keys of a language file that the program reads. Only their members are
// decoded (the others are checked, not copied); a lookup of another key does
// not compile, so a new caption is added here.
inline constexpr std::string_view kCaptionKeys[] = {"tool", "render"};

// A key of kCaptionKeys, as a literal: Get_language(db, "tool", false).
class Caption {
 public:
  consteval Caption(const char* key) : key_(key) {  // NOLINT: a literal reads as a caption
    if (std::find(std::begin(kCaptionKeys), std::end(kCaptionKeys), key_) ==
        std::end(kCaptionKeys)) {
      throw "not a key of kCaptionKeys";
    }
  }
  std::string_view key() const { return key_; }

 private:
  std::string_view key_;
};

// The text for key `data` in "./lang/" + code + ".json", HTML-escaped unless
// `safe`. The empty text when the key is missing and on every failure; a file
// that cannot be opened also meets the error text "open <path>: <reason>",
// kept on the handle for the route to write before its reply.
std::string Get_language(Db_handle& db, Caption data, bool safe);
