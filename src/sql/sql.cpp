// The front of the SQL layer: handles, statements and cursors over a
// request's connections, and what the two back ends share (prepared texts,
// statement cache, memoised single-row results).
#include "sql/sql.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "sql/batch_query.h"
#include "sql/connection.h"
#include "sql/request_connections.h"

namespace sql {
namespace {

// SQLite's default limit of terms in one compound select.
constexpr std::size_t kMostBranches = 500;

// The number's bytes as they lie in memory: a fixed width, so keys need no
// separators.
template <typename Number>
void Append_raw(std::string& key, Number number) {
  key.append(reinterpret_cast<const char*>(&number), sizeof number);
}

// The column count and every position's value, tagged by type and
// length-prefixed, so that different bindings never give the same key.
void Append_text_key(std::string& key, std::string_view text) {
  key += 't';
  Append_raw(key, text.size());
  key += text;
}

std::string Memo_key(int column_count, std::span<const Parameter> parameters) {
  std::string key;
  Append_raw(key, column_count);
  for (const Parameter& parameter : parameters) {
    switch (parameter.kind) {
      case Parameter::Kind::unbound:
        key += 'n';
        break;
      case Parameter::Kind::text:
        Append_text_key(key, parameter.text);
        break;
      case Parameter::Kind::integer:
        key += 'i';
        Append_raw(key, parameter.integer);
        break;
    }
  }
  return key;
}

// Memo_key of texts bound in order, without copying them into parameters.
std::string Text_memo_key(int column_count, std::span<const std::string_view> values) {
  std::string key;
  Append_raw(key, column_count);
  for (const std::string_view value : values) Append_text_key(key, value);
  return key;
}

std::vector<Parameter> Text_parameters(std::span<const std::string_view> values) {
  std::vector<Parameter> parameters(values.size());
  for (std::size_t index = 0; index < values.size(); ++index) {
    parameters[index].kind = Parameter::Kind::text;
    parameters[index].text.assign(values[index]);
  }
  return parameters;
}

// The family of a text (Family_of); a text of no family is one of its own.
std::string Family_or_own(std::string_view text) {
  std::string family = Family_of(text);
  if (family.empty()) {
    family.push_back('\0');
    family += text;
  }
  return family;
}

// Puts the queries of each family next to each other (Family_of), in the
// order their families first came, and within a family those of each text,
// or, where `by_key` says so of a family's text, those of each key, in the
// order they first came; keeps `asked` (what each query is asked for)
// beside them. A request asks a handful of texts.
template <typename Asked, typename By_key>
void Group_by_family(std::vector<Asked>& asked, std::vector<Batch_branch>& branches,
                     By_key by_key) {
  struct Text_rank {
    std::string_view text;
    std::size_t family;
    bool by_key;
  };
  std::vector<Text_rank> texts;
  std::vector<std::string> families;
  // Each family's keys, in the order they first came.
  std::vector<std::unordered_map<std::string_view, std::size_t>> keys;
  std::vector<std::array<std::size_t, 3>> rank(asked.size());
  for (std::size_t index = 0; index < asked.size(); ++index) {
    const Batch_branch& branch = branches[index];
    auto known = std::find_if(texts.begin(), texts.end(),
                              [&](const Text_rank& other) { return other.text == branch.text; });
    if (known == texts.end()) {
      // A text of no family is a family of its own.
      std::string family = Family_or_own(branch.text);
      const auto same = std::find(families.begin(), families.end(), family);
      const std::size_t family_rank = static_cast<std::size_t>(same - families.begin());
      if (same == families.end()) {
        families.push_back(std::move(family));
        keys.emplace_back();
      }
      texts.push_back({branch.text, family_rank, by_key(branch.text)});
      known = texts.end() - 1;
    }
    std::size_t key_rank = 0;
    if (known->by_key && !branch.values.empty()) {
      auto& family_keys = keys[known->family];
      key_rank = family_keys.emplace(branch.values[0], family_keys.size()).first->second;
    }
    rank[index] = {known->family, key_rank, static_cast<std::size_t>(known - texts.begin())};
  }
  std::vector<std::size_t> order(asked.size());
  for (std::size_t index = 0; index < order.size(); ++index) order[index] = index;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return rank[a] < rank[b]; });
  std::vector<Asked> grouped_asked;
  std::vector<Batch_branch> grouped_branches;
  grouped_asked.reserve(asked.size());
  grouped_branches.reserve(branches.size());
  for (const std::size_t index : order) {
    grouped_asked.push_back(std::move(asked[index]));
    grouped_branches.push_back(std::move(branches[index]));
  }
  asked = std::move(grouped_asked);
  branches = std::move(grouped_branches);
}

}  // namespace

void End_client_libraries() { End_mysql_library(); }

// Connections: prepared texts and lending

bool Connection::run_counted(Backend_statement& statement, std::span<const Parameter> parameters,
                             int column_count) {
  ++backend_runs_;
  const bool ran = statement.run(parameters, column_count);
  answered_ = answered_ || ran;
  return ran;
}

bool Connection::end_request() {
  if (state_ != State::open || lost_ || open_statements_ != 0) return false;
  for (auto& [text, record] : texts_) record->memo.clear();
  derived_.clear();
  answered_ = false;
  kept_ = true;
  return end_snapshot();
}

bool Connection::begin_request() {
  if (state_ != State::open || !still_usable()) return false;
  return start_snapshot();
}

bool Connection::ensure_open() {
  if (state_ == State::unopened) state_ = open() ? State::open : State::failed;
  return state_ == State::open;
}

Prepared_text* Connection::prepared(std::string_view text) {
  if (!ensure_open()) return nullptr;
  const auto known = texts_.find(text);
  if (known != texts_.end()) return known->second.get();

  std::unique_ptr<Backend_statement> statement = prepare(text);
  if (!statement) return nullptr;
  auto record = std::make_unique<Prepared_text>(std::string(text), statement->parameter_count());
  record->idle.push_back(std::move(statement));
  Prepared_text* added = record.get();
  texts_.emplace(added->text, std::move(record));
  return added;
}

std::unique_ptr<Backend_statement> Connection::lend(Prepared_text& text) {
  if (state_ != State::open) return nullptr;
  if (text.idle.empty()) return prepare(text.text);
  std::unique_ptr<Backend_statement> statement = std::move(text.idle.back());
  text.idle.pop_back();
  return statement;
}

void Connection::give_back(Prepared_text& text, std::unique_ptr<Backend_statement> statement) {
  if (state_ != State::open) return;
  statement->finish();
  text.idle.push_back(std::move(statement));
}

void Connection::lose() {
  lost_ = true;
  state_ = State::failed;
}

void Connection::lose_trust() {
  distrusted_ = true;
  lose();
}

std::vector<std::optional<Single_row>> Connection::remember_ahead(
    std::span<const Batch_branch> queries, int column_count) {
  std::vector<std::optional<Single_row>> answers(queries.size());
  if (column_count < 0 || !ensure_open() || !memoising()) return answers;
  // A file's join prepared for one use (a one-shot run, whose statements
  // end with it) pays only where it stands for several single queries and
  // holds no `case` (Build_joined_queries); the single queries consult the
  // memo themselves.
  const bool for_one_use = !remote() && !pooled_;
  // There, a text asked too few times is left to its single queries,
  // unprepared until they run; a family's texts (Family_of), asked of too few
  // keys between them: joins of the settings of two users cost a one-shot
  // contributor run more than the queries they save, those of a family
  // without keys (the wiki's own settings) too.
  std::unordered_map<std::string_view, std::size_t> asks_of_text;
  if (for_one_use) {
    std::unordered_map<std::string_view, std::string> family_of_text;
    std::unordered_map<std::string, std::unordered_set<std::string_view>> keys_of_family;
    for (const Batch_branch& query : queries) {
      const auto [entry, added] = family_of_text.try_emplace(query.text);
      if (added) entry->second = Family_of(query.text);
      if (entry->second.empty()) {
        ++asks_of_text[query.text];
      } else if (!query.values.empty()) {
        keys_of_family[entry->second].insert(query.values[0]);
      }
    }
    for (const auto& [text, family] : family_of_text) {
      if (!family.empty()) asks_of_text[text] = keys_of_family[family].size();
    }
  }

  // Each query that the memo cannot answer yet, once, with the queries that
  // ask it.
  struct Asked {
    Prepared_text* text;
    std::string key;
    std::vector<std::size_t> queries;
  };
  std::vector<Asked> asked;
  std::vector<Batch_branch> branches;
  std::unordered_map<std::string, std::size_t> asked_by_key;
  for (std::size_t index = 0; index < queries.size(); ++index) {
    const Batch_branch& query = queries[index];
    if (for_one_use && asks_of_text[query.text] < kLeastBranchesForOneUse) continue;
    Prepared_text* text = prepared(query.text);
    if (text == nullptr || !text->batchable ||
        text->parameter_count != static_cast<int>(query.values.size())) {
      continue;
    }
    std::string key = Text_memo_key(column_count, query.values);
    if (const auto known = text->memo.find(key); known != text->memo.end()) {
      answers[index] = known->second;
      continue;
    }
    std::string text_and_key = text->text + '\0' + key;
    const auto [entry, added] = asked_by_key.emplace(std::move(text_and_key), asked.size());
    if (added) {
      asked.push_back({text, std::move(key), {}});
      branches.push_back(query);
    }
    asked[entry->second].queries.push_back(index);
  }

  // A server is asked everything in as few requests as it takes; a file read
  // in this process, in one pass over the table for each text or family. A
  // family is asked a key at a time, with every constant of it, where its
  // statement can tell its rows apart: always on a server, and on a file
  // where its columns compare by bytes.
  Group_by_family(asked, branches, [this](std::string_view text) {
    if (remote()) return true;
    const std::optional<Family_columns> columns = Family_columns_of(text);
    return columns && key_compares_by_bytes(columns->table, columns->constant) &&
           (columns->key.empty() || key_compares_by_bytes(columns->table, columns->key));
  });
  std::vector<Batch_query> batches;
  if (remote()) {
    batches = Build_batch_queries(branches, kMostBranches, dialect());
  } else {
    batches = Build_joined_queries(
        branches, kMostBranches,
        [this](std::string_view table, std::string_view column) {
          return key_compares_by_bytes(table, column);
        },
        for_one_use,
        [this](std::string_view table, std::span<const std::string_view> columns) {
          return keys_indexed(table, columns);
        });
  }
  for (const Batch_query& batch : batches) {
    std::optional<Batch_answers> rows = ask(batch, column_count);
    // A failure may have ended the snapshot, so ask again before remembering.
    if (!rows || !memoising()) continue;
    for (std::size_t number = 0; number < batch.count; ++number) {
      std::optional<Single_row> answer = rows->answer(number);
      if (!answer) continue;
      Asked& branch = asked[batch.first + number];
      for (const std::size_t index : branch.queries) answers[index] = *answer;
      branch.text->memo.emplace(std::move(branch.key), std::move(*answer));
    }
  }
  return answers;
}

std::optional<Batch_answers> Connection::ask(const Batch_query& query, int column_count) {
  Prepared_text* text = prepared(query.text);
  if (text == nullptr || text->parameter_count != static_cast<int>(query.values.size())) {
    return std::nullopt;
  }
  std::unique_ptr<Backend_statement> statement = lend(*text);
  if (statement == nullptr) return std::nullopt;
  std::optional<Batch_answers> answers;
  // The branch's number, or its keys, come first in each row.
  const int leading = static_cast<int>(Leading_columns(query));
  if (run_counted(*statement, Text_parameters(query.values), column_count + leading)) {
    answers.emplace(query, column_count);
    bool well_formed = true;
    Cursor rows(statement.get());
    const Read_end end = Read_rows(rows, [&](const std::vector<std::string>& row) {
      well_formed = well_formed && answers->add_row(row);
    });
    if (end != Read_end::end || !well_formed) answers.reset();
  }
  give_back(*text, std::move(statement));
  return answers;
}

const std::vector<std::string>* Connection::recall(std::string_view key) const {
  if (!memoising()) return nullptr;
  const auto known = derived_.find(std::string(key));
  return known == derived_.end() ? nullptr : &known->second;
}

void Connection::remember(std::string key, std::vector<std::string> answer) {
  if (memoising()) derived_.insert_or_assign(std::move(key), std::move(answer));
}

// Cursors

Cursor::Cursor(Cursor&& other) noexcept : statement_(std::exchange(other.statement_, nullptr)) {}

Cursor::~Cursor() {
  if (statement_ != nullptr) statement_->finish();
}

Cursor_step Cursor::next(std::vector<std::string>& columns) {
  if (statement_ == nullptr) return Cursor_step::end;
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
  switch (statement->fetch(result.columns)) {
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
  return connection_->run_counted(*backend_, parameters_, column_count) ? backend_.get() : nullptr;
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

std::optional<std::vector<std::string>> Handle::recall(std::string_view key) const {
  if (connection_ == nullptr) return std::nullopt;
  const std::vector<std::string>* answer = connection_->recall(key);
  if (answer == nullptr) return std::nullopt;
  return *answer;
}

void Handle::remember(std::string key, std::vector<std::string> answer) {
  if (connection_ != nullptr) connection_->remember(std::move(key), std::move(answer));
}

std::vector<std::optional<Single_row>> Handle::ask_ahead(std::span<const Batch_branch> queries,
                                                         int column_count) {
  if (connection_ == nullptr) return std::vector<std::optional<Single_row>>(queries.size());
  return connection_->remember_ahead(queries, column_count);
}

}  // namespace sql
