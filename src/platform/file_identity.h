// Which file a path names, and which version of it, as far as the file system
// tells files and their versions apart without reading them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <optional>
#include <string>

struct File_identity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::timespec modified{};
  std::timespec changed{};

  // The same file (device and inode), whatever was written to it since.
  bool same_file(const File_identity& other) const;
  // The same file, and unchanged as far as its size and times tell.
  // Timestamps are coarse: a file changed within the same tick as an earlier
  // change can keep its times.
  bool operator==(const File_identity& other) const;
};

File_identity Identity_of(const struct stat& status);
// The identity of the file at `path` (links followed); none when stat fails
// or the path holds a NUL, which would name a shorter path.
std::optional<File_identity> Identity_of(const std::string& path);
