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
#include <vector>

#include "sql/values.h"

namespace sql {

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

// Reads the cursor's rows one by one, handing each row's columns to
// `take_row`, until they end or reading fails; says which.
template <typename Take_row>
Read_end Read_rows(Cursor& cursor, Take_row take_row) {
  return Read_each_row([&](std::vector<std::string>& columns) { return cursor.next(columns); },
                       take_row);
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

 private:
  explicit Handle(Connection* connection) : connection_(connection) {}
  Connection* connection_;
};

}  // namespace sql
