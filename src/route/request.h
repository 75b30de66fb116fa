// One request: what it keeps for its own length, created when it starts and
// destroyed when it ends. The route, its lookups and the reply writer share
// it; nothing in it reaches the next request of a co-process. What outlives a
// request does so on purpose, elsewhere (the kept connections of --batch).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "route/tool/language_file.h"
#include "sql/request_connections.h"

class Request {
 public:
  // `number` counts the co-process's requests from 1; 0 for a one-shot run.
  // A co-process lends the connections it kept from earlier requests; the
  // tests choose how connections behave (`options`).
  explicit Request(std::uint64_t number = 0, sql::Connection_pool* pool = nullptr,
                   const sql::Connection_options& options = {})
      : number_(number), connections_(pool, options) {}
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  std::uint64_t number() const { return number_; }

  // The connections the request's handles borrow, each read as one snapshot
  // with its row memo, and whether one of them was lost.
  sql::Request_connections& connections() { return connections_; }
  const sql::Request_connections& connections() const { return connections_; }

  // Each language file read and decoded once, by path, so that every caption
  // of a reply comes from one reading.
  std::map<std::string, Language_file, std::less<>>& language_files() { return language_files_; }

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
  std::map<std::string, Language_file, std::less<>> language_files_;
};
