// How the connection to a MySQL server is secured. The wiki's settings have
// no field for it: the operator says it in the environment, as for
// WIKI_QUERY_LOG, with the names and meanings of MySQL's own clients.
//
//   WIKI_QUERY_MYSQL_SSL_MODE           PREFERRED (the default): TLS when the
//                                       server offers it, certificate unchecked;
//                                       REQUIRED: TLS or no connection;
//                                       VERIFY_CA: and the certificate chains to
//                                       the CA file; VERIFY_IDENTITY: and names
//                                       the host the settings connect to.
//                                       Any letter case.
//   WIKI_QUERY_MYSQL_SSL_CA             PEM file of the trusted CAs; needed by the
//                                       VERIFY_* modes, refused by the others.
//   WIKI_QUERY_MYSQL_SERVER_PUBLIC_KEY  PEM file of the server's RSA public key,
//                                       for the SHA-256 login methods outside
//                                       TLS; the server is then never asked.
//
// Unset or empty means not set. A value not understood and a file that
// cannot be read are errors: no connection is made, rather than one with less
// protection than asked for. No system certificate store is ever read.
#pragma once

#include <optional>
#include <string>

namespace sql {

enum class Tls_mode { preferred, required, verify_ca, verify_identity };

struct Tls_options {
  Tls_mode mode = Tls_mode::preferred;
  std::string ca_file;                 // set in the VERIFY_* modes only
  std::string server_public_key_file;  // empty: the server is asked for its key
};

struct Tls_options_read {
  std::optional<Tls_options> options;  // none when the environment is wrong
  long long code = 0;                  // errno when a file could not be read
  std::string message;                 // names the variable; never a file's content
};

// Looks a variable up; std::getenv in the program.
using Environment_lookup = const char* (*)(const char* name);

// Reads the variables and checks that the named files can be read, the
// public key as an RSA key; the CA file's certificates are parsed by the TLS
// library when it connects.
Tls_options_read Read_tls_options(Environment_lookup lookup);

}  // namespace sql
