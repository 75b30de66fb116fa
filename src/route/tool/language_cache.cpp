#include "route/tool/language_cache.h"

#include <sys/stat.h>

#include <algorithm>

namespace {

bool Same_time(const std::timespec& a, const std::timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool File_identity::operator==(const File_identity& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         Same_time(modified, other.modified) && Same_time(changed, other.changed);
}

std::shared_ptr<const Language_file> Language_cache::find(const std::string& path) {
  const auto kept = std::find_if(kept_.begin(), kept_.end(),
                                 [&](const auto& entry) { return entry.first == path; });
  if (kept == kept_.end()) return nullptr;
  std::shared_ptr<const Language_file> file = std::move(kept->second);
  kept_.erase(kept);

  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return nullptr;
  const File_identity now_there{status.st_dev, status.st_ino, status.st_size, status.st_mtim,
                                status.st_ctim};
  if (now_there != *file->identity) return nullptr;
  kept_.emplace_back(path, file);
  return file;
}

void Language_cache::keep(const std::string& path, std::shared_ptr<const Language_file> file) {
  if (!file->captions || !file->identity || !file->settled_when_read) return;
  if (path.find('\0') != std::string::npos) return;
  std::erase_if(kept_, [&](const auto& entry) { return entry.first == path; });
  if (kept_.size() == kMostFiles) kept_.erase(kept_.begin());
  kept_.emplace_back(path, std::move(file));
}
