#include "route/tool/language.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/request_decoder.h"
#include "platform/diagnostics.h"
#include "platform/file_descriptor.h"
#include "platform/file_identity.h"
#include "route/tool/db_connect.h"
#include "route/tool/language_cache.h"
#include "route/tool/language_file.h"
#include "route/tool/setting_queries.h"
#include "route/tool/some_tool.h"
#include "sql/sql.h"

namespace {

// Far more than any language file holds: a bigger file (or an endless one)
// could take all the memory there is.
constexpr std::size_t kLanguageFileLimit = 16 * 1024 * 1024;

void Report_file_failure(const std::string& path, std::string_view step, int error,
                         std::string_view message) {
  diagnostics::Report({"language", path, step, error, message});
}

// The whole content of an open regular file of at most kLanguageFileLimit
// bytes; none when it is anything else or a read fails (a directory, for
// instance, opens but cannot be read). `status` is the file's, as it was
// before the read.
std::optional<std::string> Read_all(int fd, const std::string& path, struct stat& status) {
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    Report_file_failure(path, "read", 0, "not a regular file");
    return std::nullopt;
  }
  if (static_cast<unsigned long long>(status.st_size) > kLanguageFileLimit) {
    Report_file_failure(path, "read", 0, "larger than 16 MiB");
    return std::nullopt;
  }
  std::string content;
  content.reserve(static_cast<std::size_t>(status.st_size));
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) return content;
    if (got < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      Report_file_failure(path, "read", error, std::strerror(error));
      return std::nullopt;
    }
    // Checked as it is read: the file may grow after fstat.
    if (content.size() + static_cast<std::size_t>(got) > kLanguageFileLimit) {
      Report_file_failure(path, "read", 0, "larger than 16 MiB");
      return std::nullopt;
    }
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

// Whether the file's last change lies a second or more before `read_at`.
bool Settled(const struct stat& status, const std::timespec& read_at) {
  const std::timespec& changed = status.st_mtim;
  if (read_at.tv_sec - changed.tv_sec > 1) return true;
  return read_at.tv_sec - changed.tv_sec == 1 && read_at.tv_nsec >= changed.tv_nsec;
}

Language_file Load(const std::string& path) {
  std::timespec read_at{};
  ::clock_gettime(CLOCK_REALTIME, &read_at);
  // The path goes to the system as a C string: a NUL inside it would name a
  // different, shorter file.
  const bool holds_nul = path.find('\0') != std::string::npos;
  // Non-blocking, so that a FIFO in place of the file cannot stall the request.
  const File_descriptor file(holds_nul ? -1
                                       : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) {
    const int error = holds_nul ? EINVAL : errno;
    Report_file_failure(path, "open", error, std::strerror(error));
    Language_file failed;
    failed.open_error = error;
    return failed;
  }
  struct stat status {};
  const std::optional<std::string> content = Read_all(file.get(), path, status);
  if (!content) return {};
  std::optional<Captions> captions(std::in_place);
  if (!Decode_language_texts(*content, kCaptionKeys, *captions)) {
    captions.reset();
    Report_file_failure(path, "decode", 0, "not a JSON object of texts");
  }
  return {.open_error = 0,
          .captions = std::move(captions),
          .identity = Identity_of(status),
          .settled_when_read = Settled(status, read_at)};
}

// A reply renders many contributors, each asking for the same caption: the
// file is read and decoded once per request and path, or taken from what a
// co-process kept of it while it is unchanged.
const Language_file& Load_once(Request& request, const std::string& path) {
  auto& loaded = request.language_files();
  auto found = loaded.find(path);
  if (found != loaded.end()) return *found->second;
  Language_cache* const cache = request.kept_language_files();
  std::shared_ptr<const Language_file> file = cache != nullptr ? cache->find(path) : nullptr;
  if (!file) {
    file = std::make_shared<const Language_file>(Load(path));
    if (cache != nullptr) cache->keep(path, file);
  }
  return *loaded.emplace(path, std::move(file)).first->second;
}

// The system's description of an error, as in "no such file or directory".
std::string Error_description(int error) {
  std::string description = std::strerror(error);
  if (!description.empty() && description[0] >= 'A' && description[0] <= 'Z') {
    description[0] = static_cast<char>(description[0] - 'A' + 'a');
  }
  return description;
}

}  // namespace

std::string Get_language(Db_handle& db, Caption data, bool safe) {
  const std::optional<std::string> code = Read_setting(db, Setting::language, "ko-KR");
  if (!code) return "";

  const std::string path = "./lang/" + *code + ".json";
  const Language_file& file = Load_once(db.request(), path);
  if (file.open_error != 0) {
    db.add_error_text("open " + path + ": " + Error_description(file.open_error));
    return "";
  }
  if (!file.captions) return "";

  const std::string& text = (*file.captions)[Place_of(data)];
  return safe ? std::string(text) : HTML_escape(text);
}
