/*
 * Turns stat results into identities and compares them at two strengths, the full comparison
 * building on the device and inode one.
 */
#include "platform/file_identity.h"

namespace {

bool Same_time(const std::timespec& a, const std::timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool File_identity::same_file(const File_identity& other) const {
  return device == other.device && inode == other.inode;
}

bool File_identity::operator==(const File_identity& other) const {
  // The change time counts too: a program can set the modification time back, but doing so moves
  // the change time.
  return same_file(other) && size == other.size && Same_time(modified, other.modified) &&
         Same_time(changed, other.changed);
}

File_identity Identity_of(const struct stat& status) {
  return {status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}

std::optional<File_identity> Identity_of(const std::string& path) {
  struct stat status {};
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &status) != 0) {
    return std::nullopt;
  }
  return Identity_of(status);
}
