// A fresh directory under the system's temporary folder, for one test or
// benchmark: the working directory of a run with the language files it
// reads, or a home for database files. Removed with everything in it at the
// end.
#pragma once

#include <string>

class Scratch_dir {
 public:
  Scratch_dir();
  Scratch_dir(const Scratch_dir&) = delete;
  Scratch_dir& operator=(const Scratch_dir&) = delete;
  ~Scratch_dir();

  const std::string& path() const { return path_; }
  // Writes `content` to `relative_path`, making the folders on the way.
  void write_file(const std::string& relative_path, const std::string& content) const;

 private:
  std::string path_;
};
