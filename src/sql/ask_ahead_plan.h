// How the single-row queries a run is about to ask are asked ahead: each on
// its own, in compound queries, or in joins (sql/batch_query.h). A choice
// made from what the connection is and from the queries alone, so that it
// is a function of its inputs.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "sql/batch_query.h"

namespace sql {

// What the plan needs to know of the connection the queries are asked on.
struct Ask_ahead_terms {
  // Each query costs a request to a server and a wait for its answer: every
  // query is worth a compound query. Else the database is read in this
  // process, and asked in joins, one pass over a table for each.
  bool remote = false;
  // The connection's statements outlive the request (a co-process's pool):
  // a join prepared once serves later requests too.
  bool pooled = false;
  Dialect dialect = Dialect::sqlite;
  // For joins: see Build_joined_queries.
  Exact_key exact_key;
  Indexed_keys indexed_keys;
  // SQLite's default limit of terms in one compound select.
  std::size_t most_branches = 500;
};

// Whether each query is worth asking ahead at all: a file read for one use
// only (neither remote nor pooled) leaves a text asked too few times, with
// the other texts of its family (Family_of), to its single queries, which
// need not even prepare it until they run.
std::vector<bool> Worth_asking_ahead(std::span<const Batch_branch> queries,
                                     const Ask_ahead_terms& terms);

// The queries that ask `branches` (each asked once), and the order they ask
// them in: query q asks branches[order[q.first]] to
// branches[order[q.first + q.count - 1]]. The branches of one family lie
// next to each other, in the order their families first came, and within
// a family those of one text, or, where its statement can tell its rows
// apart (always on a server; on a file where its columns compare by bytes),
// those of one key. A branch that no query asks is left to its
// single query.
struct Ask_ahead_plan {
  std::vector<std::size_t> order;
  std::vector<Batch_query> queries;
};
// Takes the branches by value: moved, they are reordered without a copy.
Ask_ahead_plan Plan_ask_ahead(std::vector<Batch_branch> branches, const Ask_ahead_terms& terms);

}  // namespace sql
