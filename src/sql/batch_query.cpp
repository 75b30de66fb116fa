#include "sql/batch_query.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "platform/ascii_case.h"

namespace sql {
namespace {

constexpr std::string_view kSelect = "select ";
constexpr std::string_view kUnionAll = " union all ";

}  // namespace

bool Batchable(std::string_view query_text) {
  const std::string lower = Ascii_lower_case(query_text);
  if (!lower.starts_with(kSelect) || lower.find(" from ") == std::string::npos) return false;
  // Clauses that a branch of a compound select cannot hold, or that would
  // make the branch's answer depend on the other branches. A quoted constant
  // that holds one of them only makes the text ask on its own.
  static constexpr std::array<std::string_view, 7> kRefused = {
      "order by", "limit", "union", "intersect", "except", "group by", ";"};
  return std::none_of(kRefused.begin(), kRefused.end(), [&](std::string_view clause) {
    return lower.find(clause) != std::string::npos;
  });
}

std::size_t Leading_columns(const Batch_query& query) {
  switch (query.label) {
    case Row_label::branch_number:
      return 1;
    case Row_label::keys:
      return query.key_width;
    case Row_label::term_and_ranges:
      return 5;
  }
  return 1;
}

namespace {

constexpr std::string_view kFrom = " from ";
constexpr std::string_view kWhere = " where ";
constexpr std::string_view kAnd = " and ";

// A query text split for a join: its select list, its table, the terms of
// its condition that hold no "?", and the columns compared with each "?",
// in order ("<column> = ?" terms).
struct Split_text {
  std::string_view columns;
  std::string_view table;
  std::vector<std::string_view> fixed_terms;
  std::vector<std::string_view> keys;
};

bool Is_identifier(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// None for any other shape: a condition that is more than terms joined by
// "and", a "?" that is not a plain column's whole comparand.
std::optional<Split_text> Split(std::string_view text) {
  const std::string lower = Ascii_lower_case(text);
  if (lower.find(" or ") != std::string::npos || text.find('(') != std::string::npos) {
    return std::nullopt;
  }
  const std::size_t from = lower.find(kFrom);
  const std::size_t where = lower.find(kWhere, from);
  Split_text split;
  split.columns = text.substr(kSelect.size(), from - kSelect.size());
  const std::size_t table_start = from + kFrom.size();
  split.table = text.substr(
      table_start, where == std::string::npos ? std::string_view::npos : where - table_start);
  if (!Is_identifier(split.table)) return std::nullopt;
  if (where == std::string::npos) return split;
  std::string_view condition = text.substr(where + kWhere.size());
  std::string_view lower_condition = std::string_view(lower).substr(where + kWhere.size());
  for (;;) {
    const std::size_t and_at = lower_condition.find(kAnd);
    const std::string_view term = condition.substr(0, and_at);
    if (term.find('?') == std::string_view::npos) {
      split.fixed_terms.push_back(term);
    } else if (term.ends_with(" = ?") && Is_identifier(term.substr(0, term.size() - 4))) {
      split.keys.push_back(term.substr(0, term.size() - 4));
    } else {
      return std::nullopt;  // a "?" elsewhere, or inside quotes
    }
    if (and_at == std::string_view::npos) return split;
    condition.remove_prefix(and_at + kAnd.size());
    lower_condition.remove_prefix(and_at + kAnd.size());
  }
}

// "k1 = ?3 and k2 = ?4": the branch's own comparisons, its values numbered
// from `first_value` + 1.
std::string Branch_condition(const Split_text& split, std::size_t first_value) {
  std::string condition;
  for (std::size_t key = 0; key < split.keys.size(); ++key) {
    if (key != 0) condition += kAnd;
    condition += split.keys[key];
    condition += " = ?";
    condition += std::to_string(first_value + key + 1);
  }
  return condition;
}

// "case ... end, ": the number of the one branch whose comparisons a row
// passes, or -1 when it passes several.
std::string Branch_number(const Split_text& split, std::size_t count) {
  const std::size_t width = split.keys.size();
  std::string which = "case";
  std::string matched;
  for (std::size_t number = 0; number < count; ++number) {
    const std::string branch = Branch_condition(split, number * width);
    which += " when " + branch + " then " + std::to_string(number);
    matched += (number == 0 ? "(" : " + (") + branch + ")";
  }
  return "case when " + matched + " = 1 then " + which + " end else -1 end, ";
}

// "?1, ?2" or, for several keys, "(?1, ?2), (?3, ?4)": the branches' values
// in order.
std::string Listed_values(std::size_t width, std::size_t count) {
  std::string text;
  for (std::size_t number = 0; number < count; ++number) {
    if (number != 0) text += ", ";
    if (width != 1) text += '(';
    for (std::size_t key = 0; key < width; ++key) {
      if (key != 0) text += ", ";
      text += '?';
      text += std::to_string(number * width + key + 1);
    }
    if (width != 1) text += ')';
  }
  return text;
}

// The join of `count` branches of one split text (see Build_joined_queries);
// its rows start with their keys where these compare by bytes. One key is
// read from a plain list, "k1 in (?1, ?2)", which SQLite prepares for far
// less than a VALUES list of as many rows. Several keys come from the VALUES
// list, in one of two forms. Where an index leads with the key columns
// (`keys_indexed`), the list is joined to the table, which SQLite answers
// with one probe of the index for each listed row:
//
//   from (values (?1, ?2), (?3, ?4)) as asked join t on t.k1 =
//   asked.column1 and t.k2 = asked.column2
//
// ("(k1, k2) in (select column1, column2 from (values ...))" is answered
// through the index's first column alone once the file has statistics
// (ANALYZE): every revision of a page, thousands for a busy one). Without
// such an index that join reads the table once for each listed row, and
// the list is looked up instead, the table read once:
//
//   where (k1, k2) in (select column1, column2 from (values (?1, ?2), ...))
//
// ("(k1, k2) in (values ...)" reads the table once too, with or without an
// index.)
std::string Joined_text(const Split_text& split, std::size_t count, bool keys_exact,
                        bool keys_indexed) {
  const std::size_t width = split.keys.size();
  std::string keys;
  std::string columns;
  for (std::size_t key = 0; key < width; ++key) {
    if (key != 0) {
      keys += ", ";
      columns += ", ";
    }
    keys += split.keys[key];
    columns += "column" + std::to_string(key + 1);
  }
  std::string text = "select ";
  text += keys_exact ? keys + ", " : Branch_number(split, count);
  text += split.columns;
  text += kFrom;
  const auto fixed_terms = [&](std::string_view first_joint) {
    for (std::size_t term = 0; term < split.fixed_terms.size(); ++term) {
      text += term == 0 ? first_joint : kAnd;
      text += split.fixed_terms[term];
    }
  };
  if (width > 1 && keys_indexed) {
    text += "(values " + Listed_values(width, count) + ") as asked join ";
    text += split.table;
    for (std::size_t key = 0; key < width; ++key) {
      text += key == 0 ? " on " : kAnd;
      text += std::string(split.table) + "." + std::string(split.keys[key]) + " = asked.column" +
              std::to_string(key + 1);
    }
    fixed_terms(kWhere);
    return text;
  }
  text += split.table;
  text += kWhere;
  fixed_terms("");
  if (!split.fixed_terms.empty()) text += kAnd;
  if (width == 1) return text + keys + " in (" + Listed_values(width, count) + ")";
  return text + "(" + keys + ") in (select " + columns + " from (values " +
         Listed_values(width, count) + "))";
}

// One text for a list of key values: each value's length, then its bytes,
// so that no two lists give the same text.
template <typename Values>
std::string Keys_text(const Values& values) {
  std::string text;
  for (const auto& value : values) {
    text += std::to_string(value.size());
    text += ':';
    text += value;
  }
  return text;
}

// Families: texts that differ only in the constant of one term

// A term "<column> = '<constant>'": the column, the constant as written
// (quotes included) and the constant's bytes.
struct Constant_term {
  std::string_view column;
  std::string_view quoted;
  std::string bytes;
};

// None unless the term is exactly a column compared with one quoted
// constant, whose quotes inside are doubled.
std::optional<Constant_term> Constant_of(std::string_view term) {
  constexpr std::string_view kEquals = " = '";
  const std::size_t equals = term.find(kEquals);
  if (equals == std::string_view::npos || !Is_identifier(term.substr(0, equals))) {
    return std::nullopt;
  }
  Constant_term constant{term.substr(0, equals), term.substr(equals + kEquals.size() - 1), {}};
  const std::string_view quoted = constant.quoted;
  if (quoted.size() < 2 || quoted.back() != '\'') return std::nullopt;
  for (std::size_t at = 1; at + 1 < quoted.size(); ++at) {
    if (quoted[at] == '\'') {
      if (at + 2 >= quoted.size() || quoted[at + 1] != '\'') return std::nullopt;
      ++at;
    }
    constant.bytes += quoted[at];
  }
  return constant;
}

// A text of a family: split, its one constant term taken out of the fixed
// terms.
struct Family_text {
  Split_text split;
  Constant_term constant;
};

// None for a text of no family: another shape, a key of several columns,
// or not exactly one constant term (with two, which one names the setting?).
std::optional<Family_text> Family_text_of(std::string_view text) {
  std::optional<Split_text> split = Split(text);
  if (!split || split->keys.size() > 1) return std::nullopt;
  std::optional<Constant_term> found;
  std::vector<std::string_view> others;
  for (const std::string_view term : split->fixed_terms) {
    std::optional<Constant_term> constant = Constant_of(term);
    if (!constant) {
      others.push_back(term);
    } else if (found) {
      return std::nullopt;
    } else {
      found = std::move(constant);
    }
  }
  if (!found) return std::nullopt;
  split->fixed_terms = std::move(others);
  return Family_text{std::move(*split), std::move(*found)};
}

// The keys (none, or the one "?" of each branch) and the constants of a run
// of a family's branches, each once in the order first met, and the branch
// of each pair (the first that asked it).
struct Family_grid {
  Family_text family;  // of the run's first branch
  std::vector<std::string_view> keys;
  std::vector<Constant_term> constants;
  std::vector<std::optional<std::size_t>> cells;  // key * constants + constant
  std::size_t branches = 0;                       // the run's length
};

// The run of branches of one family from `first`, with at most `most_keys`
// keys; none when the branch there is of no family.
std::optional<Family_grid> Family_run(std::span<const Batch_branch> branches, std::size_t first,
                                      std::size_t most_keys) {
  // A request asks a handful of texts, each many times.
  std::deque<std::pair<std::string_view, std::optional<Family_text>>> parsed;
  const auto family_of = [&](std::string_view text) -> const std::optional<Family_text>& {
    for (const auto& [known, family] : parsed) {
      if (known == text) return family;
    }
    return parsed.emplace_back(text, Family_text_of(text)).second;
  };
  if (!family_of(branches[first].text)) return std::nullopt;
  Family_grid grid{*family_of(branches[first].text), {}, {}, {}, 0};
  const std::string name = Family_of(branches[first].text);
  std::vector<std::string_view> names_checked;
  std::unordered_map<std::string_view, std::size_t> key_numbers;
  std::vector<std::pair<std::size_t, std::size_t>> pairs;  // (key, constant) of each branch
  for (std::size_t index = first; index < branches.size(); ++index) {
    const Batch_branch& branch = branches[index];
    const std::optional<Family_text>& text = family_of(branch.text);
    if (!text || branch.values.size() != text->split.keys.size()) break;
    if (std::find(names_checked.begin(), names_checked.end(), branch.text) == names_checked.end()) {
      if (Family_of(branch.text) != name) break;
      names_checked.push_back(branch.text);
    }
    std::size_t key = 0;
    if (!branch.values.empty()) {
      const auto [known, added] = key_numbers.emplace(branch.values[0], grid.keys.size());
      if (added && grid.keys.size() == most_keys) break;
      if (added) grid.keys.push_back(branch.values[0]);
      key = known->second;
    }
    const auto known = std::find_if(
        grid.constants.begin(), grid.constants.end(),
        [&](const Constant_term& other) { return other.bytes == text->constant.bytes; });
    const std::size_t constant = static_cast<std::size_t>(known - grid.constants.begin());
    if (known == grid.constants.end()) grid.constants.push_back(text->constant);
    pairs.emplace_back(key, constant);
  }
  grid.branches = pairs.size();
  const std::size_t key_count = std::max<std::size_t>(grid.keys.size(), 1);
  grid.cells.resize(key_count * grid.constants.size());
  for (std::size_t number = 0; number < pairs.size(); ++number) {
    std::optional<std::size_t>& cell =
        grid.cells[pairs[number].first * grid.constants.size() + pairs[number].second];
    if (!cell) cell = number;
  }
  return grid;
}

// "<column> in (?, ?)" of the grid's keys, or "<column> in ('a', 'b')" of
// its constants, with the marks numbered from `first_mark` + 1 (0: plain).
std::string Keys_in(const Family_grid& grid, std::size_t first_mark) {
  std::string text = std::string(grid.family.split.keys[0]) + " in (";
  for (std::size_t key = 0; key < grid.keys.size(); ++key) {
    if (key != 0) text += ", ";
    text += '?';
    if (first_mark != 0) text += std::to_string(first_mark + key);
  }
  return text + ")";
}

std::string Constants_in(const Family_grid& grid) {
  std::string text = std::string(grid.family.constant.column) + " in (";
  for (std::size_t constant = 0; constant < grid.constants.size(); ++constant) {
    if (constant != 0) text += ", ";
    text += grid.constants[constant].quoted;
  }
  return text + ")";
}

// "from <table> where <fixed terms> and <key> in (...) and <constant> in
// (...)": the rows that some branch of the grid may pass.
std::string Family_rows(const Family_grid& grid, std::size_t first_mark) {
  std::string text(kFrom);
  text += grid.family.split.table;
  text += kWhere;
  for (const std::string_view term : grid.family.split.fixed_terms) {
    text += term;
    text += kAnd;
  }
  if (!grid.keys.empty()) {
    text += Keys_in(grid, first_mark);
    text += kAnd;
  }
  return text + Constants_in(grid);
}

// The first (or, `last`, the last) of `count` items whose comparison
// "<column> = <item>" a row passes, numbered from 1, by the database's own
// comparison: MySQL's `field` compares as "=" does; SQLite has none, and
// gets a `case`.
std::string Position_among(std::string_view column, const std::vector<std::string>& items,
                           bool last, Dialect dialect) {
  const std::size_t count = items.size();
  const auto item = [&](std::size_t number) { return items[last ? count - 1 - number : number]; };
  std::string text;
  if (dialect == Dialect::mysql) {
    if (last) text = std::to_string(count + 1) + " - ";
    text += "field(" + std::string(column);
    for (std::size_t number = 0; number < count; ++number) text += ", " + item(number);
    return text + ")";
  }
  text = "case";
  for (std::size_t number = 0; number < count; ++number) {
    const std::size_t position = last ? count - number : number + 1;
    text +=
        " when " + std::string(column) + " = " + item(number) + " then " + std::to_string(position);
  }
  return text + " end";
}

// The term of a compound that asks a grid: its rows name the ranges of keys
// and constants they pass.
void Add_family_term(Batch_query& query, const Family_grid& grid, Dialect dialect) {
  const std::string term = std::to_string(query.terms.size());
  std::string text = "select " + term + ", ";
  if (grid.keys.empty()) {
    text += "1, 1, ";
  } else {
    const std::vector<std::string> marks(grid.keys.size(), "?");
    const std::string_view key = grid.family.split.keys[0];
    text += Position_among(key, marks, false, dialect) + ", " +
            Position_among(key, marks, true, dialect) + ", ";
    query.values.insert(query.values.end(), grid.keys.begin(), grid.keys.end());
    query.values.insert(query.values.end(), grid.keys.rbegin(), grid.keys.rend());
    query.values.insert(query.values.end(), grid.keys.begin(), grid.keys.end());
  }
  std::vector<std::string> constants;
  for (const Constant_term& constant : grid.constants) constants.emplace_back(constant.quoted);
  const std::string_view column = grid.family.constant.column;
  text += Position_among(column, constants, false, dialect) + ", " +
          Position_among(column, constants, true, dialect) + ", ";
  text += grid.family.split.columns;
  text += Family_rows(grid, 0);
  if (!query.text.empty()) query.text += kUnionAll;
  query.text += text;
  Compound_term& added = query.terms.emplace_back();
  added.keys = std::max<std::size_t>(grid.keys.size(), 1);
  added.constants = grid.constants.size();
  for (const std::optional<std::size_t>& cell : grid.cells) {
    added.cells.push_back(cell ? std::optional(query.count + *cell) : std::nullopt);
  }
}

// The term of a compound that asks one branch: its own query, its rows
// labelled as a grid of one.
void Add_branch_term(Batch_query& query, const Batch_branch& branch) {
  if (!query.text.empty()) query.text += kUnionAll;
  query.text += kSelect;
  query.text += std::to_string(query.terms.size());
  query.text += ", 1, 1, 1, 1, ";
  query.text += branch.text.substr(kSelect.size());
  query.values.insert(query.values.end(), branch.values.begin(), branch.values.end());
  query.terms.push_back({1, 1, {query.count}});
}

// SQLite allows 32,766 values in one statement.
constexpr std::size_t kMostValues = 30000;
// Each row of a family's term is compared with each of its keys twice
// (`field`, forward and back): terms of a few hundred keys cost a server
// less than one of a thousand (on MariaDB 10.11, 777 users' settings: 28-32
// ms in terms of 200 keys, 36-52 ms in one term).
constexpr std::size_t kMostKeysInTerm = 200;

// A family's join where its key and constant columns compare by bytes: its
// rows start with those columns.
Batch_query Family_join(const Family_grid& grid, std::size_t first) {
  Batch_query query;
  query.first = first;
  query.count = grid.branches;
  query.label = Row_label::keys;
  query.skips_other_keys = true;
  const bool keyed = !grid.keys.empty();
  query.key_width = keyed ? 2 : 1;
  query.text = "select ";
  if (keyed) query.text += std::string(grid.family.split.keys[0]) + ", ";
  query.text += std::string(grid.family.constant.column) + ", ";
  query.text += grid.family.split.columns;
  query.text += Family_rows(grid, 1);
  query.values = grid.keys;
  query.branch_keys.assign(grid.branches, "");
  const std::size_t key_count = std::max<std::size_t>(grid.keys.size(), 1);
  for (std::size_t key = 0; key < key_count; ++key) {
    for (std::size_t constant = 0; constant < grid.constants.size(); ++constant) {
      const std::optional<std::size_t> cell = grid.cells[key * grid.constants.size() + constant];
      if (!cell) continue;
      std::vector<std::string_view> keys;
      if (keyed) keys.push_back(grid.keys[key]);
      keys.push_back(grid.constants[constant].bytes);
      query.branch_keys[*cell] = Keys_text(keys);
    }
  }
  return query;
}

}  // namespace

std::string Family_of(std::string_view text) {
  const std::optional<Family_text> family = Family_text_of(text);
  if (!family) return "";
  const Split_text& split = family->split;
  std::string name;
  for (const std::string_view part :
       {split.columns, split.table, split.keys.empty() ? std::string_view() : split.keys[0],
        family->constant.column}) {
    name += part;
    name += '\n';
  }
  for (const std::string_view term : split.fixed_terms) {
    name += term;
    name += '\n';
  }
  return name;
}

std::optional<Family_columns> Family_columns_of(std::string_view text) {
  const std::optional<Family_text> family = Family_text_of(text);
  if (!family) return std::nullopt;
  return Family_columns{family->split.table,
                        family->split.keys.empty() ? std::string_view() : family->split.keys[0],
                        family->constant.column};
}

std::vector<Batch_query> Build_batch_queries(std::span<const Batch_branch> branches,
                                             std::size_t most_branches, Dialect dialect) {
  std::vector<Batch_query> queries;
  if (most_branches == 0) return queries;
  std::size_t first = 0;
  while (first < branches.size()) {
    if (queries.empty() || queries.back().terms.size() == most_branches ||
        queries.back().values.size() > kMostValues) {
      Batch_query& query = queries.emplace_back();
      query.first = first;
      query.label = Row_label::term_and_ranges;
    }
    Batch_query& query = queries.back();
    // Every term's values are numbered from the query's first branch.
    const std::optional<Family_grid> grid =
        Family_run(branches, first, std::min(most_branches, kMostKeysInTerm));
    std::size_t count = 1;
    if (grid && grid->branches > 1) {
      Add_family_term(query, *grid, dialect);
      count = grid->branches;
    } else {
      Add_branch_term(query, branches[first]);
    }
    query.count += count;
    first += count;
  }
  return queries;
}

std::vector<Batch_query> Build_joined_queries(std::span<const Batch_branch> branches,
                                              std::size_t most_branches, const Exact_key& exact_key,
                                              bool for_one_use, const Indexed_keys& indexed_keys) {
  std::vector<Batch_query> queries;
  if (most_branches == 0) return queries;
  const auto exact = [&](std::string_view table, std::string_view column) {
    return exact_key && exact_key(table, column);
  };
  std::size_t first = 0;
  while (first < branches.size()) {
    // A family whose texts differ and whose columns compare by bytes: one
    // join for all of them.
    const std::optional<Family_grid> grid = Family_run(branches, first, most_branches);
    if (grid && grid->constants.size() > 1 &&
        exact(grid->family.split.table, grid->family.constant.column) &&
        (grid->keys.empty() || exact(grid->family.split.table, grid->family.split.keys[0]))) {
      if (!for_one_use || grid->keys.size() >= kLeastBranchesForOneUse) {
        queries.push_back(Family_join(*grid, first));
      }
      first += grid->branches;
      continue;
    }
    const std::string_view text = branches[first].text;
    std::size_t count = 1;
    while (first + count < branches.size() && count < most_branches &&
           branches[first + count].text == text) {
      ++count;
    }
    const std::optional<Split_text> split = Split(text);
    // A text without values has one branch: it is its own query.
    const bool joinable = split && !split->keys.empty();
    const bool keys_exact =
        joinable && std::all_of(split->keys.begin(), split->keys.end(),
                                [&](std::string_view key) { return exact(split->table, key); });
    if (joinable && (!for_one_use || (keys_exact && count >= kLeastBranchesForOneUse))) {
      Batch_query& query = queries.emplace_back();
      query.first = first;
      query.count = count;
      query.text = Joined_text(*split, count, keys_exact,
                               indexed_keys && indexed_keys(split->table, split->keys));
      query.label = keys_exact ? Row_label::keys : Row_label::branch_number;
      query.key_width = keys_exact ? split->keys.size() : 0;
      for (std::size_t number = 0; number < count; ++number) {
        const Batch_branch& branch = branches[first + number];
        query.values.insert(query.values.end(), branch.values.begin(), branch.values.end());
      }
    }
    first += count;
  }
  return queries;
}

Batch_answers::Batch_answers(const Batch_query& query, int column_count)
    : column_count_(column_count),
      label_(query.label),
      key_width_(query.key_width),
      leading_(Leading_columns(query)),
      skips_other_keys_(query.skips_other_keys),
      terms_(query.terms),
      branches_(query.count) {
  switch (label_) {
    case Row_label::branch_number:
      return;
    case Row_label::keys:
      // A branch that no row can name (its keys asked twice) is asked on its
      // own.
      for (std::size_t number = 0; number < query.count; ++number) {
        std::string keys;
        if (!query.branch_keys.empty()) {
          if (number < query.branch_keys.size()) keys = query.branch_keys[number];
        } else if (query.values.size() == key_width_ * query.count) {
          keys = Keys_text(std::span(query.values).subspan(number * key_width_, key_width_));
        }
        branches_[number].uncertain =
            keys.empty() || !branch_by_keys_.emplace(std::move(keys), number).second;
      }
      return;
    case Row_label::term_and_ranges:
      for (Branch_rows& rows : branches_) rows.uncertain = true;
      for (const Compound_term& term : terms_) {
        for (const std::optional<std::size_t>& cell : term.cells) {
          if (cell && *cell < branches_.size()) branches_[*cell].uncertain = false;
        }
      }
      return;
  }
}

namespace {

bool Read_number(const std::string& text, std::size_t& number) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

// A row whose comparisons pass several keys (or constants) passes the first
// and the last of them for certain, and each of them is a key the row's own
// is equal to: equal keys find the same rows. Whether it passes those in
// between, only their single queries can tell.
bool Batch_answers::ranges_owners(const std::vector<std::string>& row,
                                  std::vector<std::size_t>& owners) {
  std::array<std::size_t, 5> label{};
  for (std::size_t column = 0; column < label.size(); ++column) {
    if (!Read_number(row[column], label[column])) return false;
  }
  const auto [term_number, first_key, last_key, first_constant, last_constant] = label;
  if (term_number >= terms_.size()) return false;
  const Compound_term& term = terms_[term_number];
  if (first_key < 1 || first_key > last_key || last_key > term.keys || first_constant < 1 ||
      first_constant > last_constant || last_constant > term.constants) {
    return false;
  }
  for (std::size_t key = first_key; key <= last_key; ++key) {
    for (std::size_t constant = first_constant; constant <= last_constant; ++constant) {
      const std::optional<std::size_t> cell = term.cells[(key - 1) * term.constants + constant - 1];
      if (!cell) continue;
      const bool certain = (key == first_key || key == last_key) &&
                           (constant == first_constant || constant == last_constant);
      if (certain) {
        owners.push_back(*cell);
      } else {
        branches_[*cell].uncertain = true;
      }
    }
  }
  return true;
}

bool Batch_answers::owners_of(const std::vector<std::string>& row,
                              std::vector<std::size_t>& owners) {
  switch (label_) {
    case Row_label::branch_number: {
      std::size_t number = 0;
      if (!Read_number(row.front(), number) || number >= branches_.size()) return false;
      owners.push_back(number);
      return true;
    }
    case Row_label::keys: {
      const auto found = branch_by_keys_.find(Keys_text(std::span(row).first(key_width_)));
      if (found != branch_by_keys_.end()) owners.push_back(found->second);
      return found != branch_by_keys_.end() || skips_other_keys_;
    }
    case Row_label::term_and_ranges:
      return ranges_owners(row, owners);
  }
  return false;
}

bool Batch_answers::add_row(const std::vector<std::string>& row) {
  if (leading_ == 0 || row.size() != static_cast<std::size_t>(column_count_) + leading_) {
    return false;
  }
  std::vector<std::size_t> owners;
  if (!owners_of(row, owners)) return false;
  for (const std::size_t owner : owners) {
    Branch_rows& rows = branches_[owner];
    if (rows.count++ == 0)
      rows.first.assign(row.begin() + static_cast<std::ptrdiff_t>(leading_), row.end());
  }
  return true;
}

std::optional<Single_row> Batch_answers::answer(std::size_t branch) const {
  if (branch >= branches_.size()) return std::nullopt;
  const Branch_rows& rows = branches_[branch];
  if (rows.uncertain) return std::nullopt;
  if (rows.count == 0) return Single_row{Row_status::no_row, {}};
  if (rows.count == 1) return Single_row{Row_status::row, rows.first};
  return std::nullopt;
}

}  // namespace sql
