#include "sql/batch_query.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace sql {
namespace {

constexpr std::string_view kSelect = "select ";
constexpr std::string_view kUnionAll = " union all ";

std::string Lower_case(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace

bool Batchable(std::string_view query_text) {
  const std::string lower = Lower_case(query_text);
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

std::vector<Batch_query> Build_batch_queries(std::span<const Batch_branch> branches,
                                             std::size_t most_branches) {
  std::vector<Batch_query> queries;
  if (most_branches == 0) return queries;
  for (std::size_t first = 0; first < branches.size(); first += most_branches) {
    Batch_query& query = queries.emplace_back();
    query.first = first;
    query.count = std::min(most_branches, branches.size() - first);
    for (std::size_t number = 0; number < query.count; ++number) {
      const Batch_branch& branch = branches[first + number];
      if (number > 0) query.text += kUnionAll;
      // "select <number>, <the branch's own columns> from ..."
      query.text += branch.text.substr(0, kSelect.size());
      query.text += std::to_string(number);
      query.text += ", ";
      query.text += branch.text.substr(kSelect.size());
      query.values.insert(query.values.end(), branch.values.begin(), branch.values.end());
    }
  }
  return queries;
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
  const std::string lower = Lower_case(text);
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

// "(k1, k2) in (values (?1, ?2), (?3, ?4))": the branches' values in order;
// or, as `plain_list` for one key, "k1 in (?1, ?2)", which SQLite prepares
// for far less than a VALUES list of as many rows.
std::string Keys_among_values(const std::string& keys, std::size_t width, std::size_t count,
                              bool plain_list) {
  std::string text = plain_list ? keys + " in (" : "(" + keys + ") in (values ";
  for (std::size_t number = 0; number < count; ++number) {
    if (number != 0) text += ", ";
    if (!plain_list) text += '(';
    for (std::size_t key = 0; key < width; ++key) {
      if (key != 0) text += ", ";
      text += '?';
      text += std::to_string(number * width + key + 1);
    }
    if (!plain_list) text += ')';
  }
  return text + ")";
}

// The join of `count` branches of one split text (see Build_joined_queries);
// its rows start with their keys where these compare by bytes.
std::string Joined_text(const Split_text& split, std::size_t count, bool keys_exact) {
  const std::size_t width = split.keys.size();
  std::string keys;
  for (std::size_t key = 0; key < width; ++key) {
    if (key != 0) keys += ", ";
    keys += split.keys[key];
  }
  std::string text = "select ";
  text += keys_exact ? keys + ", " : Branch_number(split, count);
  text += split.columns;
  text += kFrom;
  text += split.table;
  text += kWhere;
  for (const std::string_view term : split.fixed_terms) {
    text += term;
    text += kAnd;
  }
  return text + Keys_among_values(keys, width, count, keys_exact && width == 1);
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

}  // namespace

std::vector<Batch_query> Build_joined_queries(std::span<const Batch_branch> branches,
                                              std::size_t most_branches, const Exact_key& exact_key,
                                              bool for_one_use) {
  std::vector<Batch_query> queries;
  if (most_branches == 0) return queries;
  std::size_t first = 0;
  while (first < branches.size()) {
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
        joinable && exact_key &&
        std::all_of(split->keys.begin(), split->keys.end(),
                    [&](std::string_view key) { return exact_key(split->table, key); });
    if (joinable && (!for_one_use || (keys_exact && count >= kLeastBranchesForOneUse))) {
      Batch_query& query = queries.emplace_back();
      query.first = first;
      query.count = count;
      query.text = Joined_text(*split, count, keys_exact);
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
    : column_count_(column_count), key_width_(query.key_width), branches_(query.count) {
  if (key_width_ == 0 || query.values.size() != key_width_ * query.count) return;
  for (std::size_t number = 0; number < query.count; ++number) {
    const auto keys = std::span(query.values).subspan(number * key_width_, key_width_);
    branch_by_keys_.emplace(Keys_text(keys), number);
  }
}

std::optional<std::size_t> Batch_answers::branch_of(const std::vector<std::string>& row) const {
  if (key_width_ != 0) {
    const auto found = branch_by_keys_.find(Keys_text(std::span(row).first(key_width_)));
    if (found == branch_by_keys_.end()) return std::nullopt;
    return found->second;
  }
  const std::string& tag = row.front();
  std::size_t number = 0;
  const auto [end, error] = std::from_chars(tag.data(), tag.data() + tag.size(), number);
  if (error != std::errc() || end != tag.data() + tag.size() || number >= branches_.size()) {
    return std::nullopt;
  }
  return number;
}

bool Batch_answers::add_row(const std::vector<std::string>& row) {
  const std::size_t leading = Leading_columns(key_width_);
  if (row.size() != static_cast<std::size_t>(column_count_) + leading) return false;
  const std::optional<std::size_t> number = branch_of(row);
  if (!number) return false;
  Branch_rows& rows = branches_[*number];
  if (rows.count++ == 0)
    rows.first.assign(row.begin() + static_cast<std::ptrdiff_t>(leading), row.end());
  return true;
}

std::optional<Single_row> Batch_answers::answer(std::size_t branch) const {
  if (branch >= branches_.size()) return std::nullopt;
  const Branch_rows& rows = branches_[branch];
  if (rows.count == 0) return Single_row{Row_status::no_row, {}};
  if (rows.count == 1) return Single_row{Row_status::row, rows.first};
  return std::nullopt;
}

}  // namespace sql
