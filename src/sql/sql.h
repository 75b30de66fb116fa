// The SQL access layer: one small interface over the two back ends a wiki can
// use, an SQLite file or a MySQL/MariaDB server.
//
// Ownership. A Handle is what DB_setup gives a route or lookup; it owns
// nothing physical. The request's connections (Request_connections) keep one
// connection per data source and lends it to every handle on that data source, so a
// reply that renders hundreds of contributors opens the database once. A
// connection that failed stays failed for the rest of the request.
// Statements and cursors belong to whoever opened them and are released, most
// recent first, by their destructors. What the request remembers besides, and
// why none of it can change a reply, is in the design notes (doc/design.md,
// "What a request remembers").
//
// Every column is read as text: an integer as its decimal digits, a NULL as a
// failed read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace sql {

// A MySQL server and the database on it, as parsed from a connection string.
struct Mysql_address {
  std::string user;
  std::string password;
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
  // Every field counts, the password included: a wrong one must not borrow
  // the connection that the right one opened.
  bool operator==(const Data_source&) const = default;

 private:
  explicit Data_source(Address address) : address_(std::move(address)) {}

  Address address_;
};

// What a caller may choose of how connections behave; a run of the program
// takes the defaults, the tests choose.
struct Connection_options {
  // MySQL: each statement prepared in a request of its own before its first
  // run, as on MySQL servers, which lack MariaDB's direct execution.
  bool prepare_mysql_statements_apart = false;
  // SQLite: queries asked ahead as a server connection asks them, in
  // compound queries, so that what a route asks ahead can be checked without
  // a server; a file is otherwise asked ahead in one join per query text.
  bool ask_ahead_of_sqlite = false;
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

class Connection;
class Backend_statement;
struct Prepared_text;
struct Batch_branch;

// A result set being read; it must not outlive its Statement.
class Cursor {
 public:
  Cursor(Cursor&& other) noexcept;
  Cursor& operator=(Cursor&&) = delete;
  Cursor(const Cursor&) = delete;
  ~Cursor();

  [[nodiscard]] Cursor_step next(std::vector<std::string>& columns);

 private:
  friend class Statement;
  friend class Connection;  // reads its compound queries' rows as a route does
  explicit Cursor(Backend_statement* statement) : statement_(statement) {}
  Backend_statement* statement_;
};

// A prepared query text. It keeps what is bound to it, the only copy, and
// touches the back end only when it runs: inside the read snapshot a
// single-row query that ran before with the same values is answered from
// memory.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Positions count from 1, as in the query text's "?" order. Binding to a
  // position the text lacks makes every later run fail.
  void bind_text(int position, std::string_view value);
  void bind_int64(int position, std::int64_t value);

  // Runs the query and reads the first row's `column_count` columns.
  Single_row query_row(int column_count);

  // Runs the query; no cursor when it cannot be run.
  [[nodiscard]] std::optional<Cursor> query(int column_count);

 private:
  friend class Handle;

  Statement(Connection* connection, Prepared_text* text);
  Parameter* parameter_at(int position);
  bool can_run(int column_count) const;
  std::string memo_key(int column_count) const;
  Single_row run_single_row(int column_count);
  Backend_statement* run(int column_count);

  Connection* connection_;  // null once moved from
  Prepared_text* text_;
  std::vector<Parameter> parameters_;  // by position - 1
  bool binding_failed_ = false;
  // Lent at the first run that the memo does not answer, kept until the end.
  std::unique_ptr<Backend_statement> backend_;
};

// How reading a cursor's rows ended.
enum class Read_end {
  end,             // every row was read
  unreadable_row,  // a row is there but a column could not be read (a NULL)
  failed,          // the database failed while moving to the next row
};

// Reads the cursor's rows one by one, handing each row's columns to
// `take_row`, until they end or reading fails; says which.
template <typename Take_row>
Read_end Read_rows(Cursor& cursor, Take_row take_row) {
  std::vector<std::string> columns;
  for (;;) {
    switch (cursor.next(columns)) {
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

class Request_connections;

// Releases the client libraries that connections started; after every
// connection is closed, at the end of the process.
void End_client_libraries();

class Handle {
 public:
  // Sets up a handle on the request's connection to `source`, without
  // connecting: the first prepare opens the file or connects to the server.
  static Handle Open(Request_connections& connections, const Data_source& source);

  Handle(Handle&& other) noexcept = default;
  Handle& operator=(Handle&&) = delete;
  Handle(const Handle&) = delete;
  ~Handle() = default;

  // No statement when the database cannot be opened or reached, or, on
  // SQLite, the text does not prepare (a missing table or column, for
  // instance). A MySQL server gets the text with the statement's first run,
  // in the same request; a text that does not prepare fails its runs.
  [[nodiscard]] std::optional<Statement> prepare(std::string_view query_text);

  // Single-row queries that the run is about to ask, each read with
  // `column_count` columns, asked at once in compound queries (see
  // sql/batch_query.h): a run of one of them later in the snapshot is
  // answered from memory, exactly as a repeated query is. For each query,
  // what it answers when that is certain: none for one that matched several
  // rows, that cannot join a compound query, or whose compound failed; those
  // are asked on their own when they run. Nothing is remembered outside the
  // read snapshot. A server is sent compound queries ("union all"), to save
  // requests; an SQLite file, where a query costs no request but a pass over
  // its table (or probes of an index), gets one join for each query text, or
  // for a family of texts that differ in a constant (the settings of one
  // table), to save passes.
  std::vector<std::optional<Single_row>> ask_ahead(std::span<const Batch_branch> queries,
                                                   int column_count);

  // What a caller worked out from this database's answers alone, kept under
  // a key of its choosing for the rest of the read snapshot, where the same
  // questions give the same answers. Nothing is kept, or recalled, outside
  // the snapshot; the end of the run forgets everything.
  std::optional<std::vector<std::string>> recall(std::string_view key) const;
  void remember(std::string key, std::vector<std::string> answer);

 private:
  explicit Handle(Connection* connection) : connection_(connection) {}
  Connection* connection_;
};

}  // namespace sql
