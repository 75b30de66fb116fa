#include "sql/mysql_tls_options.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/file_descriptor.h"

namespace sql {
namespace {

constexpr char kModeVariable[] = "WIKI_QUERY_MYSQL_SSL_MODE";
constexpr char kCaVariable[] = "WIKI_QUERY_MYSQL_SSL_CA";
constexpr char kPublicKeyVariable[] = "WIKI_QUERY_MYSQL_SERVER_PUBLIC_KEY";
// A PEM RSA public key of 16384 bits takes under 3 KiB.
constexpr std::size_t kPublicKeyBytes = 64 * 1024;

struct Mode_name {
  std::string_view name;
  Tls_mode mode;
};
constexpr std::array<Mode_name, 4> kModes{{{"PREFERRED", Tls_mode::preferred},
                                           {"REQUIRED", Tls_mode::required},
                                           {"VERIFY_CA", Tls_mode::verify_ca},
                                           {"VERIFY_IDENTITY", Tls_mode::verify_identity}}};

std::string_view Variable(Environment_lookup lookup, const char* name) {
  const char* value = lookup(name);
  return value != nullptr ? std::string_view(value) : std::string_view();
}

bool Same_letters(std::string_view text, std::string_view upper_name) {
  if (text.size() != upper_name.size()) return false;
  for (std::size_t index = 0; index < text.size(); ++index) {
    char c = text[index];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper_name[index]) return false;
  }
  return true;
}

std::optional<Tls_mode> Mode_named(std::string_view text) {
  if (text.empty()) return Tls_mode::preferred;
  for (const Mode_name& known : kModes) {
    if (Same_letters(text, known.name)) return known.mode;
  }
  return std::nullopt;
}

Tls_options_read Refused(std::string message, long long code = 0) {
  Tls_options_read read;
  read.code = code;
  read.message = std::move(message);
  return read;
}

Tls_options_read Unreadable(std::string_view variable, std::string_view path, int error) {
  std::string message(variable);
  message += ": cannot read ";
  message += path;
  message += ": ";
  message += std::strerror(error);
  return Refused(std::move(message), error);
}

// Up to `limit` bytes of the file, and one more when it is longer; the
// errno of a failure otherwise.
struct File_bytes {
  std::string bytes;
  int error = 0;
};

File_bytes Read_start(const std::string& path, std::size_t limit) {
  File_bytes read;
  const File_descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    read.error = errno;
    return read;
  }
  read.bytes.resize(limit + 1);
  std::size_t filled = 0;
  while (filled < read.bytes.size()) {
    const ssize_t count =
        ::read(file.get(), read.bytes.data() + filled, read.bytes.size() - filled);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      read.error = errno;
      return read;
    }
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  read.bytes.resize(filled);
  return read;
}

struct Bio_free {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct Pkey_free {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// The login methods encrypt with the key as the TLS library reads it: a PEM
// "PUBLIC KEY" (SubjectPublicKeyInfo) of type RSA.
bool Is_rsa_public_key(const std::string& pem) {
  const std::unique_ptr<BIO, Bio_free> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return false;
  const std::unique_ptr<EVP_PKEY, Pkey_free> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  // A failed parse leaves its errors queued, where the client library would
  // take them for its own.
  ERR_clear_error();
  return key && EVP_PKEY_id(key.get()) == EVP_PKEY_RSA;
}

Tls_options_read Check_public_key(const std::string& path) {
  const File_bytes read = Read_start(path, kPublicKeyBytes);
  if (read.error != 0) return Unreadable(kPublicKeyVariable, path, read.error);
  if (read.bytes.size() > kPublicKeyBytes || !Is_rsa_public_key(read.bytes)) {
    return Refused(std::string(kPublicKeyVariable) + ": " + path +
                   " holds no PEM RSA public key (BEGIN PUBLIC KEY)");
  }
  return {};
}

// Only that it can be read: the TLS library parses it when it connects, and
// fails the connection when it holds no certificate.
Tls_options_read Check_ca_file(const std::string& path) {
  const File_bytes read = Read_start(path, 0);
  if (read.error != 0) return Unreadable(kCaVariable, path, read.error);
  if (read.bytes.empty()) return Refused(std::string(kCaVariable) + ": " + path + " is empty");
  return {};
}

}  // namespace

Tls_options_read Read_tls_options(Environment_lookup lookup) {
  const std::string_view mode_text = Variable(lookup, kModeVariable);
  const std::optional<Tls_mode> mode = Mode_named(mode_text);
  if (!mode) {
    return Refused(std::string(kModeVariable) + ": \"" + std::string(mode_text) +
                   "\" is not PREFERRED, REQUIRED, VERIFY_CA or VERIFY_IDENTITY");
  }
  Tls_options options;
  options.mode = *mode;
  options.ca_file = Variable(lookup, kCaVariable);
  options.server_public_key_file = Variable(lookup, kPublicKeyVariable);

  const bool verifying = *mode == Tls_mode::verify_ca || *mode == Tls_mode::verify_identity;
  // Without a CA file the only trust left would be the system's store, which
  // the operator did not name; a CA file outside the VERIFY_* modes would be
  // silently unused.
  if (verifying && options.ca_file.empty()) {
    return Refused(std::string(kModeVariable) + " " + std::string(mode_text) + " needs " +
                   kCaVariable);
  }
  if (!verifying && !options.ca_file.empty()) {
    return Refused(std::string(kCaVariable) + " is used only by " + kModeVariable +
                   " VERIFY_CA or VERIFY_IDENTITY");
  }
  if (verifying) {
    Tls_options_read checked = Check_ca_file(options.ca_file);
    if (!checked.message.empty()) return checked;
  }
  if (!options.server_public_key_file.empty()) {
    Tls_options_read checked = Check_public_key(options.server_public_key_file);
    if (!checked.message.empty()) return checked;
  }
  Tls_options_read read;
  read.options = std::move(options);
  return read;
}

}  // namespace sql
