// What an error code from the MySQL client or server says about the
// connection it came on: one table, in mysql_errors.cpp, with the reason for
// each code that is more than a failed query.
#pragma once

namespace sql {

enum class Mysql_failure {
  // The query failed; the connection serves on.
  query,
  // The connection, or the node behind it, is gone or not serving: it is
  // dropped, and the request's reply withheld. A kept connection that answers
  // one of these first was closed meanwhile: the request runs again on a
  // fresh one, which behind a proxy may reach another node.
  connection,
  // The server's stream or statements are not what the client believes (a
  // packet out of order or malformed, a statement id the server does not
  // know): nothing more read on the connection can be trusted. It is
  // dropped, and a request that nothing answered yet runs again on a fresh
  // connection, once. Bytes beyond an answer, which carry no code, are
  // treated so too (mysql_backend.cpp).
  stream,
};

Mysql_failure Classify_mysql_error(unsigned code);

}  // namespace sql
