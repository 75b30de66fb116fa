// Many single-row queries asked at once, in compound queries ("union all").
//
// Each branch is its single query exactly as written, with only the branch's
// number put first in its select list: the database compares the bound
// values with the rows exactly as the single query would (a MySQL collation
// ignores letter case and trailing spaces; SQLite has its own rules), and
// rows are never matched to keys here. A branch that matched several rows
// gets no answer: which of them the single query would take first is the
// database's choice, so that query must be asked itself.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sql/sql.h"

namespace sql {

// Whether a query text can be a branch: a plain "select <columns> from ..."
// with no order, limit, grouping or compound of its own.
bool Batchable(std::string_view query_text);

// One single-row query: a Batchable text and the texts bound to its "?"
// marks, in order.
struct Batch_branch {
  std::string_view text;
  std::vector<std::string_view> values;
};

// A compound query over the branches [first, first + count) of a list.
struct Batch_query {
  std::string text;
  std::vector<std::string_view> values;  // every branch's values, in order
  std::size_t first = 0;
  std::size_t count = 0;
  // 0: each row starts with the number of its branch. Else each row starts
  // with the branch's key columns, this many, and is the row of the branch
  // whose values they are, byte for byte (keys that compare by bytes).
  std::size_t key_width = 0;
};

// The columns in front of a branch's own in each row of a query whose rows
// carry `key_width` keys (0: a branch number).
constexpr std::size_t Leading_columns(std::size_t key_width) {
  return key_width == 0 ? 1 : key_width;
}

// The compound queries that ask every branch, at most `most_branches` in
// each (SQLite allows 500 terms in a compound select by default).
std::vector<Batch_query> Build_batch_queries(std::span<const Batch_branch> branches,
                                             std::size_t most_branches);

// The queries that ask every branch in one pass over its table, for a
// database read in this process, where a query costs its passes over the
// table rather than a request. The branches of one text
// "select <columns> from <table> where k1 = ? and k2 = ? and <fixed terms>"
// become one query whose rows pass the fixed terms and whose key columns are
// among the branches' values, each row numbered by the branch whose own
// comparisons it passes, or -1 when it passes several branches' (a
// collation that ignores case, say: the query then fails as a whole):
//
//   select case when (k1 = ?1 and k2 = ?2) + (k1 = ?3 and k2 = ?4) = 1 then
//   case when k1 = ?1 and k2 = ?2 then 0 when k1 = ?3 and k2 = ?4 then 1 end
//   else -1 end, <columns> from <table> where <fixed terms> and (k1, k2) in
//   (values (?1, ?2), (?3, ?4))
//
// The database compares the values with the rows as each single query would.
// Where every key column compares by bytes (`exact_key` says so: a binary
// collation, and no affinity that turns different texts into one value), a
// row passes a branch's comparisons exactly when its keys are that branch's
// values byte for byte: the row then starts with its key columns instead of
// a number, and the statement holds no `case` (which costs every row a
// comparison with every branch, and its preparing grows with them):
//
//   select k1, k2, <columns> from <table> where <fixed terms> and (k1, k2)
//   in (values (?1, ?2), (?3, ?4))
//
// Branches of one text must lie next to each other. A text of another shape
// (an "or", a parenthesis, a "?" that is not a column's whole comparand) or
// without "?" gets no query; its branches are asked on their own.
//
// `for_one_use`: each statement is prepared for one run (a one-shot
// process), where a join pays only when it holds no `case` and stands for
// kLeastBranchesForOneUse single queries or more; the other texts get no
// query. (Preparing a join costs about what one or two passes over a
// hundred-row table cost: one-shot contributor runs, asking two users'
// settings, were slower with joins of two.)
inline constexpr std::size_t kLeastBranchesForOneUse = 3;
using Exact_key = std::function<bool(std::string_view table, std::string_view column)>;
std::vector<Batch_query> Build_joined_queries(std::span<const Batch_branch> branches,
                                              std::size_t most_branches,
                                              const Exact_key& exact_key = {},
                                              bool for_one_use = false);

// What the rows of one Batch_query tell about each of its branches.
class Batch_answers {
 public:
  // `column_count`: the columns of each branch's select list.
  Batch_answers(const Batch_query& query, int column_count);

  // One row of the query: the branch's number (or its keys), then the
  // branch's columns. False when the row names no branch of this query.
  bool add_row(const std::vector<std::string>& row);

  // What the branch's single query answers: its one row, or no row. None
  // when it matched several rows.
  std::optional<Single_row> answer(std::size_t branch) const;

 private:
  struct Branch_rows {
    std::size_t count = 0;
    std::vector<std::string> first;
  };

  std::optional<std::size_t> branch_of(const std::vector<std::string>& row) const;

  int column_count_;
  std::size_t key_width_;
  // Each branch by its key values (Keys_text), when rows start with keys.
  std::unordered_map<std::string, std::size_t> branch_by_keys_;
  std::vector<Branch_rows> branches_;
};

}  // namespace sql
