#include "sql/batch_query.h"

#include <algorithm>
#include <array>
#include <charconv>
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

Batch_answers::Batch_answers(std::size_t branch_count, int column_count)
    : column_count_(column_count), branches_(branch_count) {}

bool Batch_answers::add_row(const std::vector<std::string>& row) {
  if (row.size() != static_cast<std::size_t>(column_count_) + 1) return false;
  const std::string& tag = row.front();
  std::size_t number = 0;
  const auto [end, error] = std::from_chars(tag.data(), tag.data() + tag.size(), number);
  if (error != std::errc() || end != tag.data() + tag.size() || number >= branches_.size()) {
    return false;
  }
  Branch_rows& rows = branches_[number];
  if (rows.count++ == 0) rows.first.assign(row.begin() + 1, row.end());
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
