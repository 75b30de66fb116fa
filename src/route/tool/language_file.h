// What a request made of one language file, kept for the rest of the request
// (see Request::language_files).
#pragma once

#include <optional>

#include "json/text_map.h"

// The file did not open (and why), or it opened and its members were decoded,
// or it opened but could not be read or decoded.
struct Language_file {
  int open_error = 0;               // errno of the failed open; 0 when it opened
  std::optional<Text_map> members;  // none when it is unreadable or not a map of texts
};
