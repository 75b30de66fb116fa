// One request: what it keeps for its own length, created when it starts and
// destroyed when it ends. The route, its lookups and the reply writer share
// it; nothing in it reaches the next request of a co-process. What outlives a
// request does so on purpose, in the mode's Kept (route/kept.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "route/kept.h"
#include "route/tool/language_file.h"
#include "sql/request_connections.h"

class Request {
 public:
  // `number` counts the co-process's requests from 1; 0 for a one-shot run.
  // A co-process lends what it kept from earlier requests (`kept`); the
  // tests choose how connections behave (`options`).
  explicit Request(std::uint64_t number = 0, Kept* kept = nullptr,
                   const sql::Connection_options& options = {})
      : number_(number),
        connections_(kept != nullptr ? &kept->connections : nullptr, options),
        kept_(kept) {}
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  std::uint64_t number() const { return number_; }

  // The connections the request's handles borrow, each read as one snapshot
  // with its row memo, and whether one of them was lost.
  sql::Request_connections& connections() { return connections_; }
  const sql::Request_connections& connections() const { return connections_; }

  // Each language file read and decoded once, by path, so that every caption
  // of a reply comes from one reading.
  using Language_files = std::map<std::string, std::shared_ptr<const Language_file>, std::less<>>;
  Language_files& language_files() { return language_files_; }
  // What a co-process keeps of them between requests; none in a one-shot run.
  Language_cache* kept_language_files() const {
    return kept_ != nullptr ? &kept_->languages : nullptr;
  }

  // Forgets what the request read, to run it again on fresh connections.
  void start_again() {
    connections_.drop_all();
    language_files_.clear();
  }

  // Ends the request's snapshots, once its reply is out: see
  // sql::Request_connections::end_request.
  void end_request() { connections_.end_request(); }

 private:
  std::uint64_t number_;
  sql::Request_connections connections_;
  Kept* kept_;
  Language_files language_files_;
};
