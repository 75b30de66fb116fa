#include "sql/ask_ahead_plan.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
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

// Whether a family's text is asked a key at a time, with every constant of
// it: where its statement can tell its rows apart, always on a server, and
// on a file where its columns compare by bytes.
bool Asked_by_key(std::string_view text, const Ask_ahead_terms& terms) {
  if (terms.remote) return true;
  const std::optional<Family_columns> columns = Family_columns_of(text);
  return columns && terms.exact_key && terms.exact_key(columns->table, columns->constant) &&
         (columns->key.empty() || terms.exact_key(columns->table, columns->key));
}

// The order that puts the branches of each family next to each other
// (Family_of), in the order their families first came, and within a family
// those of each text, or, where the text is asked by key (Asked_by_key),
// those of each key, in the order they first came. A request asks a handful
// of texts.
std::vector<std::size_t> Family_order(std::span<const Batch_branch> branches,
                                      const Ask_ahead_terms& terms) {
  struct Text_rank {
    std::string_view text;
    std::size_t family;
    bool by_key;
  };
  std::vector<Text_rank> texts;
  std::vector<std::string> families;
  // Each family's keys, in the order they first came.
  std::vector<std::unordered_map<std::string_view, std::size_t>> keys;
  std::vector<std::array<std::size_t, 3>> rank(branches.size());
  for (std::size_t index = 0; index < branches.size(); ++index) {
    const Batch_branch& branch = branches[index];
    auto known = std::find_if(texts.begin(), texts.end(),
                              [&](const Text_rank& other) { return other.text == branch.text; });
    if (known == texts.end()) {
      std::string family = Family_or_own(branch.text);
      const auto same = std::find(families.begin(), families.end(), family);
      const std::size_t family_rank = static_cast<std::size_t>(same - families.begin());
      if (same == families.end()) {
        families.push_back(std::move(family));
        keys.emplace_back();
      }
      texts.push_back({branch.text, family_rank, Asked_by_key(branch.text, terms)});
      known = texts.end() - 1;
    }
    std::size_t key_rank = 0;
    if (known->by_key && !branch.values.empty()) {
      auto& family_keys = keys[known->family];
      key_rank = family_keys.emplace(branch.values[0], family_keys.size()).first->second;
    }
    rank[index] = {known->family, key_rank, static_cast<std::size_t>(known - texts.begin())};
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
  // A text asked too few times is left to its single queries; so are a
  // family's texts (Family_of) asked of too few keys between them: joins of
  // two users' settings cost a one-shot contributor run more than the
  // queries they save, and those of a family without keys (the wiki's own
  // settings) too.
  std::unordered_map<std::string_view, std::string> family_of_text;
  std::unordered_map<std::string_view, std::size_t> asks_of_text;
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
  for (std::size_t index = 0; index < queries.size(); ++index) {
    worth[index] = asks_of_text[queries[index].text] >= kLeastBranchesForOneUse;
  }
  return worth;
}

Ask_ahead_plan Plan_ask_ahead(std::vector<Batch_branch> branches, const Ask_ahead_terms& terms) {
  Ask_ahead_plan plan;
  plan.order = Family_order(branches, terms);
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
