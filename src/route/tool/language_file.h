// What a request made of one language file, kept for the rest of the request
// (see Request::language_files) and, in a co-process, for later requests
// while the file is unchanged (Language_cache).
#pragma once

#include <optional>

#include "platform/file_identity.h"
#include "route/tool/caption.h"

// The file did not open (and why), or it opened and its captions were decoded,
// or it opened but could not be read or decoded.
struct Language_file {
  int open_error = 0;                // errno of the failed open; 0 when it opened
  std::optional<Captions> captions;  // none when it is unreadable or not a map of texts
  // The file that was read, when it opened; and whether its last change was
  // a second or more before it was read.
  std::optional<File_identity> identity;
  bool settled_when_read = false;
};
