// The front of the SQL layer: handles, statements and cursors over a
// request's connections.
#include "sql/sql.h"

#include <utility>

#include "platform/work_board.h"
#include "sql/connection.h"
#include "sql/request_connections.h"

namespace sql {

void End_client_libraries() { End_mysql_library(); }

// Cursors

Cursor::Cursor(Cursor&& other) noexcept : statement_(std::exchange(other.statement_, nullptr)) {}

Cursor::~Cursor() {
  if (statement_ != nullptr) statement_->finish();
}

Cursor_step Cursor::next(std::vector<std::string>& columns) {
  if (statement_ == nullptr) return Cursor_step::end;
  const work_board::Database_step step(work_board::Step::read_rows);
  return statement_->fetch(columns);
}

// Statements

Statement::Statement(Connection* connection, Prepared_text* text)
    : connection_(connection), text_(text), parameters_(text->parameter_count) {
  ++connection_->open_statements_;
}

Statement::Statement(Statement&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)),
      text_(std::exchange(other.text_, nullptr)),
      parameters_(std::move(other.parameters_)),
      binding_failed_(other.binding_failed_),
      backend_(std::move(other.backend_)) {}

Statement::~Statement() {
  if (connection_ == nullptr) return;
  if (backend_ != nullptr) connection_->give_back(*text_, std::move(backend_));
  --connection_->open_statements_;
}

Parameter* Statement::parameter_at(int position) {
  if (position < 1 || static_cast<std::size_t>(position) > parameters_.size()) {
    binding_failed_ = true;
    return nullptr;
  }
  return &parameters_[position - 1];
}

void Statement::bind_text(int position, std::string_view value) {
  if (Parameter* parameter = parameter_at(position)) {
    parameter->kind = Parameter::Kind::text;
    parameter->text.assign(value);
  }
}

void Statement::bind_int64(int position, std::int64_t value) {
  if (Parameter* parameter = parameter_at(position)) {
    parameter->kind = Parameter::Kind::integer;
    parameter->integer = value;
  }
}

// A statement that was moved from, or had a value bound to a position its
// text lacks, never runs; neither does one asked for a negative column count.
bool Statement::can_run(int column_count) const {
  return connection_ != nullptr && !binding_failed_ && column_count >= 0;
}

std::string Statement::memo_key(int column_count) const {
  return Memo_key(column_count, parameters_);
}

Single_row Statement::query_row(int column_count) {
  if (!can_run(column_count)) return Single_row::Failed();
  if (!connection_->memoising()) return run_single_row(column_count);

  std::string key = memo_key(column_count);
  const auto known = text_->memo.find(key);
  if (known != text_->memo.end()) return known->second;
  Single_row result = run_single_row(column_count);
  // A failure may have ended the snapshot, so ask again before remembering.
  if (result.status != Row_status::failed && connection_->memoising()) {
    text_->memo.emplace(std::move(key), result);
  }
  return result;
}

Single_row Statement::run_single_row(int column_count) {
  Backend_statement* statement = run(column_count);
  if (statement == nullptr) return Single_row::Failed();
  Single_row result;
  Cursor_step fetched = Cursor_step::failed;
  {
    const work_board::Database_step step(work_board::Step::read_rows);
    fetched = statement->fetch(result.columns);
  }
  switch (fetched) {
    case Cursor_step::row:
      result.status = Row_status::row;
      break;
    case Cursor_step::end:
      result.status = Row_status::no_row;
      break;
    case Cursor_step::unreadable_row:
    case Cursor_step::failed:
      result.status = Row_status::failed;
      break;
  }
  statement->finish();
  if (result.status != Row_status::row) result.columns.clear();
  return result;
}

// Lends the back-end statement at the first run, then runs it with this
// statement's values; the caller has checked can_run().
Backend_statement* Statement::run(int column_count) {
  if (backend_ == nullptr) backend_ = connection_->lend(*text_);
  if (backend_ == nullptr) return nullptr;
  return connection_->run_noted(*backend_, parameters_, column_count) ? backend_.get() : nullptr;
}

std::optional<Cursor> Statement::query(int column_count) {
  if (!can_run(column_count)) return std::nullopt;
  Backend_statement* statement = run(column_count);
  if (statement == nullptr) return std::nullopt;
  return Cursor(statement);
}

// Handles

Handle Handle::Open(Request_connections& connections, const Data_source& source) {
  return Handle(connections.connection_for(source));
}

std::optional<Statement> Handle::prepare(std::string_view query_text) {
  if (connection_ == nullptr) return std::nullopt;
  Prepared_text* text = connection_->prepared(query_text);
  if (text == nullptr) return std::nullopt;
  return Statement(connection_, text);
}

std::vector<std::optional<Single_row>> Handle::ask_ahead(std::span<const Batch_branch> queries,
                                                         int column_count) {
  if (connection_ == nullptr) return std::vector<std::optional<Single_row>>(queries.size());
  return connection_->remember_ahead(queries, column_count);
}

}  // namespace sql
