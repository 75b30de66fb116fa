// What the two back ends share: the connection's prepared texts and the
// statements it lends, its memo of single-row answers, and asking ahead.
#include "sql/connection.h"

#include <unordered_map>
#include <utility>

#include "platform/request_guard.h"
#include "platform/work_board.h"
#include "sql/ask_ahead_plan.h"

namespace sql {
namespace {

// The number's bytes as they lie in memory: a fixed width, so keys need no
// separators.
template <typename Number>
void Append_raw(std::string& key, Number number) {
  key.append(reinterpret_cast<const char*>(&number), sizeof number);
}

// The length goes in front of the bytes, so neighbouring texts can't run together: "ab", "c" gives
// t, 2, ab, t, 1, c, while "a", "bc" gives t, 1, a, t, 2, bc.
void Append_text_key(std::string& key, std::string_view text) {
  key += 't';
  Append_raw(key, text.size());
  key += text;
}

// Memo_key of texts bound in order, without copying them into parameters.
std::string Text_memo_key(int column_count, std::span<const std::string_view> values) {
  // Has to stay byte for byte what Memo_key builds for the same texts as parameters; an answer
  // stored under one form would otherwise not be found under the other.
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

}  // namespace

// The column count and every position's value, tagged by type and
// length-prefixed, so that different bindings never give the same key.
std::string Memo_key(int column_count, std::span<const Parameter> parameters) {
  std::string key;
  Append_raw(key, column_count);
  for (const Parameter& parameter : parameters) {
    switch (parameter.kind) {
      case Parameter::Kind::unbound:
        // The tag alone still takes up a position, so (unbound, "a") and ("a", unbound) get
        // different keys.
        key += 'n';
        break;
      case Parameter::Kind::text:
        Append_text_key(key, parameter.text);
        break;
      case Parameter::Kind::integer:
        // A tag of its own keeps the integer 5 apart from the text "5".
        key += 'i';
        Append_raw(key, parameter.integer);
        break;
    }
  }
  return key;
}

// A successful run sets answered_, and a later failed run does not take it back; end_request
// clears it.
bool Connection::run_noted(Backend_statement& statement, std::span<const Parameter> parameters,
                           int column_count) {
  const work_board::Database_step step(work_board::Step::execute);
  const bool ran = statement.run(parameters, column_count);
  answered_ = answered_ || ran;
  return ran;
}

// Refuses, changing nothing, while a statement is still out or the connection is not open. The
// memos are emptied before the snapshot is renewed, because their answers were read under the old
// one; the prepared statements stay for the next request.
bool Connection::end_request() {
  if (state_ != State::open || open_statements_ != 0) return false;
  for (auto& [text, record] : texts_) record->memo.clear();
  answered_ = false;
  kept_ = true;
  return renew_snapshot();
}

// The link is looked at only when the state is open.
bool Connection::still_usable() { return state_ == State::open && link_still_there(); }

bool Connection::ensure_open() {
  // Opening is tried from the unopened state alone, so a connection that failed or was lost is not
  // opened again here. A request given up leaves the state unopened.
  if (state_ != State::unopened) return state_ == State::open;
  // A request given up opens nothing more.
  if (Request_given_up()) return false;
  const work_board::Database_step step(work_board::Step::connect);
  const bool opened = open();
  // open() may have lost the connection already, which then stays lost.
  if (state_ == State::unopened) state_ = opened ? State::open : State::failed;
  if (state_ == State::open) work_board::Count_login();
  return state_ == State::open;
}

// Null when the connection can't be opened or the text can't be prepared; such a failure is not
// recorded, so the next call prepares again. The record is held by pointer, so its address stays
// the same as other texts are added.
Prepared_text* Connection::prepared(std::string_view text) {
  if (!ensure_open()) return nullptr;
  const auto known = texts_.find(text);
  if (known != texts_.end()) return known->second.get();

  std::unique_ptr<Backend_statement> statement;
  {
    const work_board::Database_step step(work_board::Step::prepare);
    statement = prepare(text);
  }
  if (!statement) return nullptr;
  auto record = std::make_unique<Prepared_text>(std::string(text), statement->parameter_count());
  record->idle.push_back(std::move(statement));
  // Taken before the record is moved into the map, since the key and the return value are read
  // through it.
  Prepared_text* added = record.get();
  texts_.emplace(added->text, std::move(record));
  return added;
}

// The caller owns the statement until give_back. When no statement of the text is idle, another is
// prepared, so the same text can be read by two borrowers at once. Null when the connection is not
// open or preparing fails.
std::unique_ptr<Backend_statement> Connection::lend(Prepared_text& text) {
  if (state_ != State::open) return nullptr;
  if (text.idle.empty()) {
    const work_board::Database_step step(work_board::Step::prepare);
    return prepare(text.text);
  }
  std::unique_ptr<Backend_statement> statement = std::move(text.idle.back());
  text.idle.pop_back();
  return statement;
}

// On a connection no longer open the statement is destroyed on return instead of being kept.
// Otherwise it is finished first, so that the next borrower doesn't meet a run in progress.
void Connection::give_back(Prepared_text& text, std::unique_ptr<Backend_statement> statement) {
  if (state_ != State::open) return;
  statement->finish();
  text.idle.push_back(std::move(statement));
}

void Connection::lose() {
  if (!lost()) work_board::Count_lost();
  // A plain loss never weakens lost_untrusted, whereas lose_trust overrides a plain loss.
  if (state_ != State::lost_untrusted) state_ = State::lost;
}

void Connection::lose_trust() {
  if (!lost()) work_board::Count_lost();
  state_ = State::lost_untrusted;
}

// The two callbacks hold this connection's address, so the terms must not outlive it.
Ask_ahead_terms Connection::ask_ahead_terms() {
  Ask_ahead_terms terms;
  terms.remote = remote();
  terms.pooled = pooled_;
  terms.dialect = dialect();
  terms.exact_key = [this](std::string_view table, std::string_view column) {
    return key_compares_by_bytes(table, column);
  };
  terms.indexed_keys = [this](std::string_view table, std::span<const std::string_view> columns) {
    return keys_indexed(table, columns);
  };
  return terms;
}

std::vector<std::optional<Single_row>> Connection::remember_ahead(
    std::span<const Batch_branch> queries, int column_count) {
  // One place per query, in the caller's order. A place left empty means that the query must be
  // asked itself, which differs from a held answer that says there is no row.
  std::vector<std::optional<Single_row>> answers(queries.size());
  if (column_count < 0 || !ensure_open() || !memoising()) return answers;
  const Ask_ahead_terms terms = ask_ahead_terms();
  const std::vector<bool> worth = Worth_asking_ahead(queries, terms);

  // Each query that the memo cannot answer yet, once, with the queries that
  // ask it; the single queries consult the memo themselves.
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
    if (!worth[index]) continue;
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
    // The key holds only the column count and values, so the text is needed too: two texts bound
    // to the same values are different queries.
    std::string text_and_key = text->text + '\0' + key;
    // For queries A, B, A the first two get places 0 and 1; the third finds place 0, whose list of
    // queries becomes 0, 2.
    const auto [entry, added] = asked_by_key.emplace(std::move(text_and_key), asked.size());
    if (added) {
      asked.push_back({text, std::move(key), {}});
      // Grows in step with asked, so a branch's position here is also its position there, which
      // the lookup through plan.order relies on.
      branches.push_back(query);
    }
    asked[entry->second].queries.push_back(index);
  }

  const Ask_ahead_plan plan = Plan_ask_ahead(std::move(branches), terms);
  for (const Batch_query& batch : plan.queries) {
    // A batch that fails leaves its queries without answers, and the next batch is still tried.
    std::optional<Batch_answers> rows = ask(batch, column_count);
    // A failure may have ended the snapshot, so ask again before remembering.
    if (!rows || !memoising()) continue;
    for (std::size_t number = 0; number < batch.count; ++number) {
      std::optional<Single_row> answer = rows->answer(number);
      if (!answer) continue;
      // The plan may reorder branches: number 1 of a batch whose first is 3 is the branch at
      // plan.order[4].
      Asked& branch = asked[plan.order[batch.first + number]];
      // Every query that asked this gets its copy before the answer is moved into the memo.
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
  if (run_noted(*statement, Text_parameters(query.values), column_count + leading)) {
    answers.emplace(query, column_count);
    bool well_formed = true;
    const Read_end end =
        Read_each_row([&](std::vector<std::string>& columns) { return statement->fetch(columns); },
                      [&](const std::vector<std::string>& row) {
                        // After one row with a bad label the rest are read but no longer added.
                        well_formed = well_formed && answers->add_row(row);
                      });
    // Rows cut short by a failure would make unread branches look like queries without a row, so
    // all the answers are dropped, not just the missing ones.
    if (end != Read_end::end || !well_formed) answers.reset();
  }
  // Reached whether the run succeeded or not, so a borrowed statement is handed back on both
  // paths.
  give_back(*text, std::move(statement));
  return answers;
}

}  // namespace sql
