#include "sql/ask_ahead_plan.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace sql {
namespace {

// The family of a text (Family_of); a text of no family is one of its own.
std::string Family_or_own(std::string_view text) {
  std::string family = Family_of(text);
  if (family.empty()) {
    family.push_back('\0');
    family += text;
  }
  return family;
}

bool For_one_use(const Ask_ahead_terms& terms) { return !terms.remote && !terms.pooled; }

// The order that puts the branches of each family next to each other
// (Family_of), and within it those of each text, in the order their
// families and texts first came. A request asks a handful of texts.
std::vector<std::size_t> Family_order(std::span<const Batch_branch> branches) {
  struct Text_rank {
    std::string_view text;
    std::size_t family;
  };
  std::vector<Text_rank> texts;
  std::vector<std::string> families;
  std::vector<std::pair<std::size_t, std::size_t>> rank(branches.size());
  for (std::size_t index = 0; index < branches.size(); ++index) {
    const std::string_view text = branches[index].text;
    auto known = std::find_if(texts.begin(), texts.end(),
                              [&](const Text_rank& other) { return other.text == text; });
    if (known == texts.end()) {
      std::string family = Family_or_own(text);
      const auto same = std::find(families.begin(), families.end(), family);
      const std::size_t family_rank = static_cast<std::size_t>(same - families.begin());
      if (same == families.end()) families.push_back(std::move(family));
      texts.push_back({text, family_rank});
      known = texts.end() - 1;
    }
    rank[index] = {known->family, static_cast<std::size_t>(known - texts.begin())};
  }
  std::vector<std::size_t> order(branches.size());
  for (std::size_t index = 0; index < order.size(); ++index) order[index] = index;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return rank[a] < rank[b]; });
  return order;
}

}  // namespace

std::vector<bool> Worth_asking_ahead(std::span<const Batch_branch> queries,
                                     const Ask_ahead_terms& terms) {
  std::vector<bool> worth(queries.size(), true);
  // A file's join prepared for one use (a one-shot run, whose statements
  // end with it) pays only where it stands for several single queries and
  // holds no `case` (Build_joined_queries).
  if (!For_one_use(terms)) return worth;
  std::unordered_map<std::string_view, std::string> family_of_text;
  std::unordered_map<std::string, std::size_t> asks_of_family;
  for (const Batch_branch& query : queries) {
    auto [entry, added] = family_of_text.try_emplace(query.text);
    if (added) entry->second = Family_or_own(query.text);
    ++asks_of_family[entry->second];
  }
  for (std::size_t index = 0; index < queries.size(); ++index) {
    worth[index] = asks_of_family[family_of_text[queries[index].text]] >= kLeastBranchesForOneUse;
  }
  return worth;
}

Ask_ahead_plan Plan_ask_ahead(std::vector<Batch_branch> branches, const Ask_ahead_terms& terms) {
  Ask_ahead_plan plan;
  plan.order = Family_order(branches);
  std::vector<Batch_branch> ordered;
  ordered.reserve(branches.size());
  for (const std::size_t index : plan.order) ordered.push_back(std::move(branches[index]));
  // A server is asked everything in as few requests as it takes; a file read
  // in this process, in one pass over the table for each text or family.
  if (terms.remote) {
    plan.queries = Build_batch_queries(ordered, terms.most_branches, terms.dialect);
  } else {
    plan.queries = Build_joined_queries(ordered, terms.most_branches, terms.exact_key,
                                        For_one_use(terms), terms.indexed_keys);
  }
  return plan;
}

}  // namespace sql
