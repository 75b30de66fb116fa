// Inside the SQL layer: one connection to a data source, shared by every
// handle on it during the run, and the back-end statements it lends out.
// The two back ends (sqlite_backend.cpp, mysql_backend.cpp) fill in the
// virtual parts; caching, memoising and lending live here, once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sql/sql.h"

namespace sql {

// What fetching one row gave, before the front turns it into a Cursor_step or
// a Single_row.
enum class Fetch_result { row, done, failed, null_column };

// A prepared statement of one back end. It remembers what is bound to it, so
// that single-row results can be memoised per query text and parameters.
class Backend_statement {
 public:
  explicit Backend_statement(std::string text) : text_(std::move(text)) {}
  Backend_statement(const Backend_statement&) = delete;
  Backend_statement& operator=(const Backend_statement&) = delete;
  virtual ~Backend_statement() = default;

  const std::string& text() const { return text_; }

  void bind_text(int position, std::string_view value);
  void bind_int64(int position, std::int64_t value);

  // Runs the statement, dropping the result of an earlier run. False when it
  // cannot run, including a binding to a position the text does not have and
  // fewer result columns than `column_count`.
  bool execute(int column_count);
  // Reads the next row's first `column_count` columns.
  virtual Fetch_result fetch(std::vector<std::string>& columns) = 0;
  // Drops the current result; the bindings stay.
  virtual void finish() = 0;
  // Makes the statement as good as freshly prepared: no result, no bindings.
  // False when the back end could not, and the statement must go.
  bool reset_for_reuse();

  // The bound values, tagged by type and length-prefixed, so that different
  // bindings never give the same key.
  std::string parameter_key() const;

 protected:
  virtual bool bind_text_value(int position, std::string_view value) = 0;
  virtual bool bind_int64_value(int position, std::int64_t value) = 0;
  virtual bool run(int column_count) = 0;
  virtual bool clear() = 0;

 private:
  std::string text_;
  std::vector<std::string> parameter_keys_;  // by position - 1; empty: unbound
  bool binding_failed_ = false;
};

// One connection, opened at the first prepare and kept for the run.
class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  virtual ~Connection() = default;

  // A statement for `text`: a cached one that nobody holds, else a newly
  // prepared one. None when the connection failed or the text does not
  // prepare.
  std::unique_ptr<Backend_statement> lend(std::string_view text);
  // Takes a statement back into the cache once its holder is done with it.
  void give_back(std::unique_ptr<Backend_statement> statement);

  // Memoised single-row results, only while a read snapshot is open: within
  // it the same query with the same parameters gives the same answer.
  const Single_row* remembered(const std::string& key) const;
  void remember(const std::string& key, const Single_row& result);
  bool memoising() const { return state_ == State::open && in_snapshot(); }

  // Lent statements, so that closing knows whether it may.
  int lent_count() const { return lent_; }
  // Back to the state before the first prepare: cached statements finalised,
  // memo dropped, the connection closed. Only with nothing lent.
  void close();

 protected:
  // Opens the file or connects, then starts the read snapshot.
  virtual bool open() = 0;
  virtual std::unique_ptr<Backend_statement> prepare(std::string_view text) = 0;
  // Whether the read snapshot begun by open() is still running.
  virtual bool in_snapshot() const = 0;
  // Closes what open() opened; cached statements are gone by then.
  virtual void close_backend() = 0;

  // For the back ends' destructors: statements go before the connection.
  void drop_statements();

 private:
  enum class State { unopened, open, failed };

  bool ensure_open();

  State state_ = State::unopened;
  int lent_ = 0;
  std::multimap<std::string, std::unique_ptr<Backend_statement>, std::less<>> idle_statements_;
  std::unordered_map<std::string, Single_row> memo_;
};

std::unique_ptr<Connection> Make_sqlite_connection(const std::string& path);
std::unique_ptr<Connection> Make_mysql_connection(const Mysql_address& address);
// Releases the MySQL client library; after every MySQL connection is closed.
void End_mysql_library();

}  // namespace sql
