// The values the SQL layer's parts share, from the data sources to the rows
// read: its lowest layer, which includes nothing else of it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/wipe.h"

namespace sql {

// A MySQL server and the database on it, as parsed from a connection string.
// Its password is wiped from memory with it.
struct Mysql_address {
  std::string user;
  Secret_text password;
  std::string host;
  unsigned port = 3306;
  std::string database;

  bool operator==(const Mysql_address&) const = default;
};

// An SQLite database file.
struct Sqlite_file {
  std::string path;

  bool operator==(const Sqlite_file&) const = default;
};

// Where a wiki's data is. The kind of address is the choice of back end: the
// pool makes the connection that fits it (Make_connection), and nothing else
// asks which back end a source is.
class Data_source {
 public:
  using Address = std::variant<Sqlite_file, Mysql_address>;

  static Data_source Sqlite(std::string path) { return Data_source(Sqlite_file{std::move(path)}); }
  static Data_source Mysql(Mysql_address address) { return Data_source(std::move(address)); }

  const Address& address() const { return address_; }
  // How the operator's status and slow log name it: the SQLite file, or
  // host:port/database, never a user name or password.
  std::string name() const {
    if (const auto* file = std::get_if<Sqlite_file>(&address_)) return file->path;
    const auto& server = std::get<Mysql_address>(address_);
    return server.host + ":" + std::to_string(server.port) + "/" + server.database;
  }
  // Every field counts, the password included: a wrong one must not borrow
  // the connection that the right one opened.
  bool operator==(const Data_source&) const = default;

 private:
  explicit Data_source(Address address) : address_(std::move(address)) {}

  Address address_;
};

// What a caller may choose of how connections behave.
struct Connection_options {
  // MySQL: each statement prepared in a request of its own before its first
  // run. The connection takes this path itself on MySQL servers, which lack
  // MariaDB's direct execution; choosing it takes it on MariaDB too.
  bool prepare_mysql_statements_apart = false;
  // SQLite: the file opened for reading only, and never created, for a
  // command that must leave no trace (wiki_query --check); a run of a route
  // opens it as the wiki server expects, created when missing.
  bool sqlite_read_only = false;
};

// The three outcomes of a single-row query.
enum class Row_status { row, no_row, failed };

struct [[nodiscard]] Single_row {
  Row_status status = Row_status::failed;
  std::vector<std::string> columns;  // filled when status is row

  static Single_row Failed() { return {Row_status::failed, {}}; }
};

// What moving a cursor to its next row gave.
enum class Cursor_step {
  row,             // the columns were read
  end,             // no further row
  unreadable_row,  // a row is there but a column could not be read (a NULL)
  failed,          // the database failed while moving to the next row
};

// The value bound to one "?" of a query text; a position left unbound runs
// as NULL.
struct Parameter {
  enum class Kind : unsigned char { unbound, text, integer };
  Kind kind = Kind::unbound;
  std::string text;
  std::int64_t integer = 0;
};

// How reading a result's rows ended.
enum class Read_end {
  end,             // every row was read
  unreadable_row,  // a row is there but a column could not be read (a NULL)
  failed,          // the database failed while moving to the next row
};

// Reads rows one by one, each by `next_row(columns)`, handing each row's
// columns to `take_row`, until they end or reading fails; says which.
template <typename Next_row, typename Take_row>
Read_end Read_each_row(Next_row next_row, Take_row take_row) {
  std::vector<std::string> columns;
  for (;;) {
    switch (next_row(columns)) {
      case Cursor_step::row:
        take_row(columns);
        break;
      case Cursor_step::end:
        return Read_end::end;
      case Cursor_step::unreadable_row:
        return Read_end::unreadable_row;
      case Cursor_step::failed:
        return Read_end::failed;
    }
  }
}

}  // namespace sql
