// What a co-process keeps of the language files between its requests: each
// file's decoded captions, used again for as long as the file is the one that
// was read. A one-shot run has no cache and reads the file anew.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "route/tool/language_file.h"

class Language_cache {
 public:
  // The kept reading of `path` while the file there is still the one read:
  // same device, inode, size, modification and change times, and the read
  // came a second or more after its last change. None otherwise: the file
  // is to be read again.
  std::shared_ptr<const Language_file> find(const std::string& path);

  // Keeps a reading of a file that opened and decoded; others are read again
  // next time, and their error texts or log lines come again with them.
  void keep(const std::string& path, std::shared_ptr<const Language_file> file);

 private:
  // A co-process serves a wiki or a few: more paths than this are dropped,
  // the least recently used first, so that many languages cannot pile up.
  static constexpr std::size_t kMostFiles = 4;

  // Most recently used last.
  std::vector<std::pair<std::string, std::shared_ptr<const Language_file>>> kept_;
};
