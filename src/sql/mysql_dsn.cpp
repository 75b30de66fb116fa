/*
 * Splits a MySQL connection string from the outside in: the last "/" cuts off the database, the
 * first "@tcp(" parts the credentials from the address, and each of those is then split at a
 * colon. The pieces stay views into the caller's text until the result is filled. The first check
 * that fails returns through Rejected, which leaves the address unset.
 */
#include "sql/mysql_dsn.h"

namespace sql {
namespace {

constexpr std::string_view kAddressOpener = "@tcp(";
constexpr unsigned kDefaultPort = 3306;
constexpr unsigned kHighestPort = 65535;

Parsed_dsn Rejected(std::string_view reason) {
  Parsed_dsn parsed;
  parsed.error = "invalid MySQL connection string: ";
  parsed.error += reason;
  return parsed;
}

// Decimal digits naming 1 to 65535; none for anything else.
std::optional<unsigned> Port_number(std::string_view text) {
  // No digits at all, as in "@tcp(db:)/wiki", is the one non-number accepted.
  if (text.empty()) return kDefaultPort;
  unsigned value = 0;
  for (const char digit : text) {
    if (digit < '0' || digit > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(digit - '0');
    // Checked at each digit, so value is at most 65535 before it is multiplied and cannot wrap,
    // however long the text.
    if (value > kHighestPort) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return value;
}

// "[::1]" is how an IPv6 address is written beside a port; the resolver wants
// it without the brackets.
std::string_view Unbracketed(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

}  // namespace

Parsed_dsn Parse_mysql_dsn(std::string_view dsn) {
  if (dsn.find('\0') != std::string_view::npos) return Rejected("it holds a NUL byte");

  const std::size_t last_slash = dsn.rfind('/');
  if (last_slash == std::string_view::npos) return Rejected("no '/' before the database name");
  const std::string_view database = dsn.substr(last_slash + 1);
  const std::string_view head = dsn.substr(0, last_slash);
  if (head.empty() || head.back() != ')') {
    return Rejected(
        "the address does not end in ')' before the database name, or the name holds '/'");
  }

  const std::size_t opener = head.find(kAddressOpener);
  if (opener == std::string_view::npos) return Rejected("no '@tcp(' opens the address");
  const std::size_t address_start = opener + kAddressOpener.size();
  if (address_start > head.size() - 1) return Rejected("no '@tcp(' opens the address");
  // Leaves out the final ")": in "u:p@tcp(h:3307)/d" the opener is at 3, the address starts at 8
  // and takes 15 - 1 - 8 = 6 characters, "h:3307".
  const std::string_view address = head.substr(address_start, head.size() - 1 - address_start);
  if (address.find_first_of("()") != std::string_view::npos) {
    return Rejected("the host or port holds '(' or ')'");
  }

  const std::string_view credentials = head.substr(0, opener);
  const std::size_t user_end = credentials.find(':');
  if (user_end == std::string_view::npos) return Rejected("no ':' between user and password");

  const std::size_t port_start = address.rfind(':');
  if (port_start == std::string_view::npos) return Rejected("no ':' between host and port");
  const std::optional<unsigned> port = Port_number(address.substr(port_start + 1));
  if (!port) return Rejected("the port is not a number from 1 to 65535");

  Mysql_address parsed;
  parsed.user = credentials.substr(0, user_end);
  parsed.password = credentials.substr(user_end + 1);
  parsed.host = Unbracketed(address.substr(0, port_start));
  if (parsed.host.empty()) parsed.host = "127.0.0.1";
  parsed.port = *port;
  parsed.database = database;
  return Parsed_dsn{std::move(parsed), ""};
}

}  // namespace sql
