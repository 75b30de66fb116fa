// Parsing of the MySQL connection string
//   user ":" password "@tcp(" host ":" port ")/" database
// that DB_connect composes from the database settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sql/sql.h"

namespace sql {

struct Parsed_dsn {
  std::optional<Mysql_address> address;  // set when the string parsed
  std::string error;                      // why not; never quotes the string
};

Parsed_dsn Parse_mysql_dsn(std::string_view dsn);

}  // namespace sql
