/*
 * Makes a uniquely named directory under the system's temporary path, fills it on request and
 * deletes it when the object goes.
 */
#include "support/scratch_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

Scratch_dir::Scratch_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "wiki_scratch_XXXXXX").string();
  // mkdtemp replaces the six X's in place, so `pattern` holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

Scratch_dir::~Scratch_dir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void Scratch_dir::write_file(const std::string& relative_path, const std::string& content) const {
  const std::filesystem::path file = std::filesystem::path(path_) / relative_path;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}
