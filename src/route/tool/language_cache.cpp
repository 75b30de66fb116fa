/*
 * A find takes the entry out and puts it back last only if the path still has the identity that
 * was read, so a stale reading drops out and the vector's order is the order of use.
 */
#include "route/tool/language_cache.h"

#include <algorithm>
#include <optional>

#include "platform/file_identity.h"

std::shared_ptr<const Language_file> Language_cache::find(const std::string& path) {
  const auto kept = std::find_if(kept_.begin(), kept_.end(),
                                 [&](const auto& entry) { return entry.first == path; });
  if (kept == kept_.end()) return nullptr;
  std::shared_ptr<const Language_file> file = std::move(kept->second);
  kept_.erase(kept);

  const std::optional<File_identity> now_there = Identity_of(path);
  if (!now_there || *now_there != *file->identity) return nullptr;
  kept_.emplace_back(path, file);
  return file;
}

void Language_cache::keep(const std::string& path, std::shared_ptr<const Language_file> file) {
  if (!file->captions || !file->identity || !file->settled_when_read) return;
  // A C string ends at its first NUL, so a system call given this path could look at another file.
  if (path.find('\0') != std::string::npos) return;
  std::erase_if(kept_, [&](const auto& entry) { return entry.first == path; });
  // The same path was erased first, so replacing one of four kept files pushes no other out.
  if (kept_.size() == kMostFiles) kept_.erase(kept_.begin());
  kept_.emplace_back(path, std::move(file));
}
