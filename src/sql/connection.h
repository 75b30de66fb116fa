// Inside the SQL layer: one connection to a data source, shared by every
// handle on it during the run, the query texts that prepared on it and the
// back-end statements it lends out. The two back ends (sqlite_backend.cpp,
// mysql_backend.cpp) fill in the virtual parts; caching, memoising and
// lending live here, once.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sql/batch_query.h"
#include "sql/values.h"

namespace sql {

// A prepared statement of one back end. The Statement that borrowed it keeps
// the bound values and lends them for each run.
class Backend_statement {
 public:
  Backend_statement() = default;
  Backend_statement(const Backend_statement&) = delete;
  Backend_statement& operator=(const Backend_statement&) = delete;
  virtual ~Backend_statement() = default;

  // The positions ("?" marks) the text holds, as the engine counts them.
  virtual int parameter_count() const = 0;
  // Drops the result of an earlier run, then runs with one value for each
  // position. False when it cannot run, including fewer result columns than
  // `column_count`.
  virtual bool run(std::span<const Parameter> parameters, int column_count) = 0;
  // Reads the next row's first `column_count` columns.
  virtual Cursor_step fetch(std::vector<std::string>& columns) = 0;
  // Drops the current result.
  virtual void finish() = 0;
};

// A query text that prepared on a connection, and what the connection keeps
// for it. Once a text has prepared, later prepares of it need no back end:
// a statement is lent only when a run is not answered from the memo.
struct Prepared_text {
  Prepared_text(std::string query_text, int parameters)
      : text(std::move(query_text)), parameter_count(parameters), batchable(Batchable(text)) {}

  const std::string text;
  const int parameter_count;
  const bool batchable;  // see Batchable
  // Prepared statements of this text that no Statement holds just now.
  std::vector<std::unique_ptr<Backend_statement>> idle;
  // Single-row results by column count and bound values (see Statement).
  std::unordered_map<std::string, Single_row> memo;
};

// The key of a single-row result in a Prepared_text's memo.
std::string Memo_key(int column_count, std::span<const Parameter> parameters);

struct Ask_ahead_terms;

// One connection, opened at the first prepare and kept for the run.
class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  virtual ~Connection() = default;

  // The record of `text`, prepared on the back end the first time only. None
  // when the connection failed or the text does not prepare; a text that
  // failed is tried again on its next prepare.
  Prepared_text* prepared(std::string_view text);
  // A back-end statement of `text`: an idle one, else a newly prepared one.
  std::unique_ptr<Backend_statement> lend(Prepared_text& text);
  // Takes a statement back once its holder is done with it.
  void give_back(Prepared_text& text, std::unique_ptr<Backend_statement> statement);

  // Single-row results are memoised only while a read snapshot is open:
  // within it the same query with the same parameters gives the same answer.
  bool memoising() const { return state_ == State::open && in_snapshot(); }

  // A back end met a failure of the open connection or file itself, not of
  // one query (see Request_connections::transport_failed): the request's reply is
  // withheld, and the connection counts as failed, so the lookups still to
  // come fail at once instead of waiting on a server that is gone.
  void lose();
  // As lose(), for a failure that says the server's stream or statements are
  // not what the client believes: a fresh connection may well answer.
  void lose_trust();
  bool lost() const { return state_ == State::lost || state_ == State::lost_untrusted; }
  // Before the reply is written: a server that sent more than the request
  // asked (a result ended early by a marker, its rest behind it) has left
  // bytes unread, and the answers read from it cannot be trusted; the back
  // end then distrusts the connection (lose_trust). Looks without waiting.
  void check_for_stray_bytes() {
    if (state_ == State::open) look_for_stray_bytes();
  }

  // See Handle::ask_ahead.
  std::vector<std::optional<Single_row>> remember_ahead(std::span<const Batch_branch> queries,
                                                        int column_count);

  // Between the requests of a co-process (Connection_pool). At the end of
  // a request: ends its snapshot (renew_snapshot) and forgets every answer
  // remembered in it, keeping the open link and the prepared statements;
  // false when the connection is not worth keeping (never opened, failed,
  // lost, or a statement still borrowed). Before it is lent again: whether,
  // without asking the server anything, the link is still there; false when
  // it must be dropped.
  bool end_request();
  bool still_usable();
  // Whether the connection's prepared statements outlive its first request:
  // it is offered to a Connection_pool at the end of each.
  void set_pooled(bool pooled) { pooled_ = pooled; }
  // Whether the connection was lost before any statement of this request
  // was answered, in a way that a fresh connection may not meet: it was kept
  // from an earlier request (the server closed it meanwhile), or its stream
  // could not be trusted.
  bool lost_before_answering() const {
    return lost() && !answered_ && (kept_ || state_ == State::lost_untrusted);
  }
  // Its data source's place on a service worker's board (work_board::kNoSource
  // outside one), found once when the connection is made.
  std::uint32_t board_source() const { return board_source_; }
  void set_board_source(std::uint32_t index) { board_source_ = index; }

 protected:
  // Opens the file or connects; the first read takes the read snapshot.
  virtual bool open() = 0;
  virtual std::unique_ptr<Backend_statement> prepare(std::string_view text) = 0;
  // Whether the read snapshot begun by open() or renew_snapshot() is still
  // running.
  virtual bool in_snapshot() const = 0;
  // Whether each query costs a request to a server and a wait for its
  // answer; only then is asking queries ahead worth its compound queries.
  virtual bool remote() const = 0;
  // The SQL that compound queries are written in (Build_batch_queries).
  virtual Dialect dialect() const = 0;
  // Whether the back end compares `column` of `table` with a bound text by
  // its bytes alone (see Build_joined_queries); no when it cannot tell.
  virtual bool key_compares_by_bytes(std::string_view /*table*/, std::string_view /*column*/) {
    return false;
  }
  // Whether an index of `table` leads with `columns`, in any order, and
  // compares them as the columns do (see Build_joined_queries); no when it
  // cannot tell.
  virtual bool keys_indexed(std::string_view /*table*/,
                            std::span<const std::string_view> /*columns*/) {
    return false;
  }
  // Closes what open() opened; cached statements are gone by then.
  virtual void close_backend() = 0;
  // The same in both back ends: ends this request's view of the data; the
  // next read, in the next request, starts a fresh one. False when the
  // connection is not left ready for it.
  virtual bool renew_snapshot() = 0;
  // See still_usable: the back end's part.
  virtual bool link_still_there() = 0;
  // See check_for_stray_bytes: the back end's part (a file sends nothing).
  virtual void look_for_stray_bytes() {}

  // For the back ends' destructors: statements go before the connection.
  void drop_statements() { texts_.clear(); }

 private:
  // Statements count themselves in and out: a connection that lends one
  // is not kept for the next request.
  friend class Statement;

  enum class State {
    unopened,
    open,
    failed,          // did not open
    lost,            // see lose
    lost_untrusted,  // see lose_trust
  };

  bool ensure_open();
  // Runs a back-end statement, noting whether it answered.
  bool run_noted(Backend_statement& statement, std::span<const Parameter> parameters,
                 int column_count);
  // What this connection tells the plan of asking ahead (Plan_ask_ahead).
  Ask_ahead_terms ask_ahead_terms();
  // The rows of one compound query, or none when it fails or a row cannot be
  // read (a NULL): its branches are then asked on their own.
  std::optional<Batch_answers> ask(const Batch_query& query, int column_count);

  State state_ = State::unopened;
  bool kept_ = false;      // from an earlier request
  bool pooled_ = false;    // see set_pooled
  bool answered_ = false;  // a statement of this request ran
  int open_statements_ = 0;
  std::uint32_t board_source_ = ~std::uint32_t{0};
  // Keyed by a view of the record's own text.
  std::unordered_map<std::string_view, std::unique_ptr<Prepared_text>> texts_;
};

// A connection of the back end that serves the address (sqlite_backend.cpp,
// mysql_backend.cpp), not opened yet.
std::unique_ptr<Connection> Make_connection(const Sqlite_file& file,
                                            const Connection_options& options);
std::unique_ptr<Connection> Make_connection(const Mysql_address& address,
                                            const Connection_options& options);
// Releases the MySQL client library, if it was started; after every MySQL
// connection is closed.
void End_mysql_library();

}  // namespace sql
