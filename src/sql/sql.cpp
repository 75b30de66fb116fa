// The front of the SQL layer: handles, statements and cursors over the run's
// pooled connections, and what the two back ends share (statement cache,
// memoised single-row results).
#include "sql/sql.h"

#include <utility>

#include "sql/connection.h"
#include "sql/connection_pool.h"

namespace sql {
namespace {

void Append_counted(std::string& key, std::string_view part) {
  key += std::to_string(part.size());
  key += ':';
  key += part;
}

}  // namespace

// Data sources

Data_source Data_source::Sqlite(std::string path) {
  Data_source source;
  source.backend_ = Backend::sqlite;
  source.sqlite_path_ = std::move(path);
  return source;
}

Data_source Data_source::Mysql(Mysql_address address) {
  Data_source source;
  source.backend_ = Backend::mysql;
  source.mysql_ = std::move(address);
  return source;
}

std::string Data_source::pool_key() const {
  std::string key;
  if (backend_ == Backend::sqlite) {
    key = "sqlite:";
    Append_counted(key, sqlite_path_);
    return key;
  }
  // The password is part of the key: a wrong one must not borrow the
  // connection that the right one opened.
  key = "mysql:";
  Append_counted(key, mysql_.user);
  Append_counted(key, mysql_.password);
  Append_counted(key, mysql_.host);
  Append_counted(key, std::to_string(mysql_.port));
  Append_counted(key, mysql_.database);
  return key;
}

// Back-end statements: bookkeeping shared by both back ends

void Backend_statement::bind_text(int position, std::string_view value) {
  if (position < 1) {
    binding_failed_ = true;
    return;
  }
  std::string key = "t";
  Append_counted(key, value);
  if (parameter_keys_.size() < static_cast<std::size_t>(position)) parameter_keys_.resize(position);
  parameter_keys_[position - 1] = std::move(key);
  if (!bind_text_value(position, value)) binding_failed_ = true;
}

void Backend_statement::bind_int64(int position, std::int64_t value) {
  if (position < 1) {
    binding_failed_ = true;
    return;
  }
  std::string key = "i";
  key += std::to_string(value);
  key += ';';
  if (parameter_keys_.size() < static_cast<std::size_t>(position)) parameter_keys_.resize(position);
  parameter_keys_[position - 1] = std::move(key);
  if (!bind_int64_value(position, value)) binding_failed_ = true;
}

bool Backend_statement::execute(int column_count) {
  if (binding_failed_ || column_count < 0) return false;
  return run(column_count);
}

bool Backend_statement::reset_for_reuse() {
  finish();
  parameter_keys_.clear();
  binding_failed_ = false;
  return clear();
}

std::string Backend_statement::parameter_key() const {
  std::string key;
  for (const std::string& parameter : parameter_keys_) key += parameter.empty() ? "n" : parameter;
  return key;
}

// Connections: lending, caching, memoising

bool Connection::ensure_open() {
  if (state_ == State::unopened) state_ = open() ? State::open : State::failed;
  return state_ == State::open;
}

std::unique_ptr<Backend_statement> Connection::lend(std::string_view text) {
  if (!ensure_open()) return nullptr;
  std::unique_ptr<Backend_statement> statement;
  const auto idle = idle_statements_.find(text);
  if (idle != idle_statements_.end()) {
    statement = std::move(idle->second);
    idle_statements_.erase(idle);
  } else {
    statement = prepare(text);
    if (!statement) return nullptr;
  }
  ++lent_;
  return statement;
}

void Connection::give_back(std::unique_ptr<Backend_statement> statement) {
  --lent_;
  if (state_ != State::open || !statement->reset_for_reuse()) return;
  std::string text = statement->text();
  idle_statements_.emplace(std::move(text), std::move(statement));
}

const Single_row* Connection::remembered(const std::string& key) const {
  const auto found = memo_.find(key);
  return found == memo_.end() ? nullptr : &found->second;
}

void Connection::remember(const std::string& key, const Single_row& result) {
  memo_.insert_or_assign(key, result);
}

void Connection::drop_statements() { idle_statements_.clear(); }

void Connection::close() {
  drop_statements();
  memo_.clear();
  if (state_ != State::unopened) close_backend();
  state_ = State::unopened;
}

// Cursors

Cursor::Cursor(Cursor&& other) noexcept : statement_(std::exchange(other.statement_, nullptr)) {}

Cursor::~Cursor() {
  if (statement_ != nullptr) statement_->finish();
}

Cursor_step Cursor::next(std::vector<std::string>& columns) {
  if (statement_ == nullptr) return Cursor_step::end;
  switch (statement_->fetch(columns)) {
    case Fetch_result::row:
      return Cursor_step::row;
    case Fetch_result::null_column:
      return Cursor_step::unreadable_row;
    case Fetch_result::done:
    case Fetch_result::failed:
      break;
  }
  return Cursor_step::end;
}

// Statements

Statement::Statement(Connection* connection, std::unique_ptr<Backend_statement> statement)
    : connection_(connection), statement_(std::move(statement)) {}

Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_), statement_(std::move(other.statement_)) {}

Statement::~Statement() {
  if (statement_ != nullptr) connection_->give_back(std::move(statement_));
}

void Statement::bind_text(int position, std::string_view value) {
  if (statement_ != nullptr) statement_->bind_text(position, value);
}

void Statement::bind_int64(int position, std::int64_t value) {
  if (statement_ != nullptr) statement_->bind_int64(position, value);
}

Single_row Statement::query_row(int column_count) {
  if (statement_ == nullptr) return {};
  std::optional<std::string> memo_key;
  if (connection_->memoising()) {
    memo_key = std::to_string(column_count) + ";";
    Append_counted(*memo_key, statement_->text());
    *memo_key += statement_->parameter_key();
    if (const Single_row* known = connection_->remembered(*memo_key)) return *known;
  }

  Single_row result;
  if (statement_->execute(column_count)) {
    switch (statement_->fetch(result.columns)) {
      case Fetch_result::row:
        result.status = Row_status::row;
        break;
      case Fetch_result::done:
        result.status = Row_status::no_row;
        break;
      case Fetch_result::failed:
      case Fetch_result::null_column:
        result.status = Row_status::failed;
        break;
    }
    statement_->finish();
  }
  if (result.status != Row_status::row) result.columns.clear();
  // A failure may have ended the snapshot, so ask again before remembering.
  if (memo_key && result.status != Row_status::failed && connection_->memoising()) {
    connection_->remember(*memo_key, result);
  }
  return result;
}

std::optional<Cursor> Statement::query(int column_count) {
  if (statement_ == nullptr || !statement_->execute(column_count)) return std::nullopt;
  return Cursor(statement_.get());
}

// Handles

Handle Handle::Open(const Data_source& source) {
  return Handle(Connection_pool::Instance().connection_for(source));
}

std::optional<Statement> Handle::prepare(std::string_view query_text) {
  if (connection_ == nullptr) return std::nullopt;
  std::unique_ptr<Backend_statement> statement = connection_->lend(query_text);
  if (!statement) return std::nullopt;
  return Statement(connection_, std::move(statement));
}

}  // namespace sql
