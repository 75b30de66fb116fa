// Parsing of the MySQL connection string
//   user ":" password "@tcp(" host ":" port ")/" database
// that DB_connect composes from the database settings.
//
// The rules, in the order they are checked:
// - A NUL byte anywhere rejects the string: the client would cut the text at
//   it and reach another user, server or database.
// - The database is everything after the last "/", and the text before that
//   "/" must end in ")", the end of the address. So a database name holding
//   "/" is rejected (unless the part before its last "/" ends in ")", which
//   then fails the address rule below).
// - The address opens at the first "@tcp(" and runs to that ")"; no "@tcp("
//   rejects the string. The address may hold neither "(" nor ")", which
//   rejects a host or port holding one, and a user or password holding
//   "@tcp(" (the address would then start inside them).
// - Before "@tcp(": the user is the text up to the first ":", the password
//   the rest (it may hold ":", "@", "/", ")" ...). No ":" rejects the string,
//   and a user name holding ":" cannot be told apart from a password holding
//   it: the first ":" ends the user.
// - Inside the address the port follows the last ":" (so "::1" works as a
//   host); no ":" rejects the string. A host in brackets, "[::1]", is the
//   address inside them. An empty host means 127.0.0.1, an empty
//   port 3306; any other port must be decimal digits naming 1 to 65535
//   (leading zeros allowed).
// - Everything else, the empty user, password and database included, is
//   accepted and left for the server to judge at the first statement.
//
// The error text is fixed wording per reason: it never quotes the string, so
// the password cannot leak through it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sql/values.h"

namespace sql {

struct Parsed_dsn {
  std::optional<Mysql_address> address;  // set when the string parsed
  std::string error;                     // why not; never quotes the string
};

Parsed_dsn Parse_mysql_dsn(std::string_view dsn);

}  // namespace sql
