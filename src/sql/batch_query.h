// Many single-row queries asked at once, in compound queries ("union all")
// for a server, in joins for an SQLite file.
//
// Each branch is its single query exactly as written, with only the branch's
// number put first in its select list, or one of a family of texts that
// differ in a constant alone (the settings of one table), asked together
// with its own comparisons: the database compares the bound values with the
// rows exactly as the single query would (a MySQL collation ignores letter
// case and trailing spaces; SQLite has its own rules), and rows are matched
// to keys here only where the key columns compare by bytes. A branch that
// matched several rows gets no answer: which of them the single query would
// take first is the database's choice, so that query must be asked itself.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sql/values.h"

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

// The SQL a compound query is written in: only the functions that tell a
// family's rows apart differ (see Build_batch_queries).
enum class Dialect { sqlite, mysql };

// How the rows of a query say whose they are: the columns in front of a
// branch's own.
enum class Row_label {
  // One column: the number of the branch in the query.
  branch_number,
  // `key_width` columns: the keys of the branch whose values they are, byte
  // for byte (keys that compare by bytes).
  keys,
  // Five columns: the term of the compound, then the first and the last of
  // its keys, and of its constants, whose comparisons the row passes.
  term_and_ranges,
};

// One term of a compound whose rows are labelled term_and_ranges: one
// branch, or a family's branches (see Build_batch_queries), a grid of the
// family's keys by its constants. A single branch is a grid of one.
struct Compound_term {
  std::size_t keys = 1;
  std::size_t constants = 1;
  // The branch, by its number in the query, of key i and constant j at
  // i * constants + j; none where no branch asked that pair.
  std::vector<std::optional<std::size_t>> cells;
};

// A query over the branches [first, first + count) of a list.
struct Batch_query {
  std::string text;
  std::vector<std::string_view> values;  // bound to the text's "?" marks, in order
  std::size_t first = 0;
  std::size_t count = 0;
  Row_label label = Row_label::branch_number;
  // keys: the key columns in front of each row.
  std::size_t key_width = 0;
  // keys: each branch's key values (Keys_text), by its number; when empty,
  // each branch's are its values, key_width of them.
  std::vector<std::string> branch_keys;
  // keys: the query also finds rows of keys that no branch asked (a
  // family's join finds every pair of its keys and constants), and skips
  // them; else such a row makes the query's answers void.
  bool skips_other_keys = false;
  // term_and_ranges: the compound's terms, in order.
  std::vector<Compound_term> terms;
};

// The columns in front of a branch's own in each row of the query.
std::size_t Leading_columns(const Batch_query& query);

// Texts "select <columns> from <table> where <key> = ? and <column> =
// '<constant>'" that differ only in the constant (the settings of one
// table, each named by its constant) are one family, whose branches are
// asked in one statement: their key (or none) and their constant are the
// two keys of a grid. The family's name for such a text, empty for any
// other: branches of one family must lie next to each other, and, to be
// asked in one statement, those of one key too (those of one text, to be
// asked a text at a time).
std::string Family_of(std::string_view text);

// The table and the columns that a family's texts compare: the key's (empty
// when the family has none) and the constant's; none for a text of no
// family.
struct Family_columns {
  std::string_view table;
  std::string_view key;
  std::string_view constant;
};
std::optional<Family_columns> Family_columns_of(std::string_view text);

// The compound queries that ask every branch, at most `most_branches` terms
// in each (SQLite allows 500 terms in a compound select by default). Each
// term is a branch's own query, its number and ranges put first:
//
//   select 0, 1, 1, 1, 1, data from user_set where id = ? and name = 'acl'
//
// and the branches of one family are one term, whose rows name the keys and
// constants that each row passes, by the server's own comparisons (MySQL's
// `field`, which compares as "=" does; SQLite's `case`), so that no row is
// matched to a key here:
//
//   select 1, field(id, ?, ?), 3 - field(id, ?, ?), field(name, 'acl',
//   'level'), 3 - field(name, 'level', 'acl'), data from user_set where
//   id in (?, ?) and name in ('acl', 'level')
//
// with the keys bound in order, in reverse, and in order. A row that passes
// several keys is one of the first and of the last of them, and leaves
// those in between unanswered; a branch that several rows pass is
// unanswered too.
std::vector<Batch_query> Build_batch_queries(std::span<const Batch_branch> branches,
                                             std::size_t most_branches,
                                             Dialect dialect = Dialect::sqlite);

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
//   (select column1, column2 from (values (?1, ?2), (?3, ?4)))
//
// or, where an index of the table leads with the key columns
// (`indexed_keys` says so), the VALUES list joined to the table, for one
// probe of that index per branch:
//
//   ... from (values (?1, ?2), (?3, ?4)) as asked join <table> on
//   <table>.k1 = asked.column1 and <table>.k2 = asked.column2 where <fixed
//   terms>
//
// (a single key is read from a plain list, "k1 in (?1, ?2)"; why each form
// is chosen is at Joined_text).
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
//   in (select column1, column2 from (values (?1, ?2), (?3, ?4)))
//
// A family's branches, where their key and constant columns compare by
// bytes, are one join whose rows start with those two columns:
//
//   select id, name, data from user_set where id in (?1, ?2) and name in
//   ('acl', 'level')
//
// Branches of one text must lie next to each other. A text of another shape
// (an "or", a parenthesis, a "?" that is not a column's whole comparand), or
// without "?" and of no family, gets no query; its branches are asked on
// their own.
//
// `for_one_use`: each statement is prepared for one run (a one-shot
// process), where a join pays only when it holds no `case` and stands for
// kLeastBranchesForOneUse single queries or more (of one text, or of as
// many keys of one family); the other texts get no query. (Preparing a join costs about what
// one or two passes over a hundred-row table cost: one-shot contributor
// runs, asking two users' settings, were slower with joins of two.)
inline constexpr std::size_t kLeastBranchesForOneUse = 3;
using Exact_key = std::function<bool(std::string_view table, std::string_view column)>;
using Indexed_keys =
    std::function<bool(std::string_view table, std::span<const std::string_view> columns)>;
std::vector<Batch_query> Build_joined_queries(std::span<const Batch_branch> branches,
                                              std::size_t most_branches,
                                              const Exact_key& exact_key = {},
                                              bool for_one_use = false,
                                              const Indexed_keys& indexed_keys = {});

// What the rows of one Batch_query tell about each of its branches.
class Batch_answers {
 public:
  // `column_count`: the columns of each branch's select list.
  Batch_answers(const Batch_query& query, int column_count);

  // One row of the query: its label, then the branch's columns. False when
  // the label names no branch of this query.
  bool add_row(const std::vector<std::string>& row);

  // What the branch's single query answers: its one row, or no row. None
  // when it matched several rows, or a row matched it and another branch's
  // key or constant too.
  std::optional<Single_row> answer(std::size_t branch) const;

 private:
  struct Branch_rows {
    std::size_t count = 0;
    bool uncertain = false;
    std::vector<std::string> first;
  };

  // The branches a row belongs to, by its label: one, or none for a row of
  // keys that no branch asked; false when it is no label of this query.
  bool owners_of(const std::vector<std::string>& row, std::vector<std::size_t>& owners);
  bool ranges_owners(const std::vector<std::string>& row, std::vector<std::size_t>& owners);

  int column_count_;
  Row_label label_;
  std::size_t key_width_;
  std::size_t leading_;  // the label's columns
  bool skips_other_keys_;
  std::vector<Compound_term> terms_;
  // Each branch by its key values (Keys_text), when rows start with keys.
  std::unordered_map<std::string, std::size_t> branch_by_keys_;
  std::vector<Branch_rows> branches_;
};

}  // namespace sql
