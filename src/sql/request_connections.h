// A request's connections, one per data source. Handles borrow from here, so a
// reply that opens the database hundreds of times connects once. A request
// owns its set: it ends with the request, and with it every snapshot and
// memo the request read; a connection worth keeping for a co-process's next
// request goes back to the Connection_pool that the set was given.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "sql/connection.h"
#include "sql/values.h"

namespace sql {

class Connection_pool;

class Request_connections {
 public:
  // Connections are made afresh, as `options` say, or taken from `pool` when
  // it has one for the data source, and given back to it at the end of the
  // request.
  explicit Request_connections(Connection_pool* pool = nullptr,
                               const Connection_options& options = {})
      : pool_(pool), options_(options) {}
  Request_connections(const Request_connections&) = delete;
  Request_connections& operator=(const Request_connections&) = delete;
  ~Request_connections() = default;

  // The data source's connection, set up (not opened) on first request.
  Connection* connection_for(const Data_source& source);

  // Whether a back end lost its connection or its storage during this
  // request: the server went away, a read timed out, the network or the
  // client failed, SQLite met an I/O error or a damaged file. Rows and
  // lookups read before it are only part of an answer, so no reply built
  // after it is written. Failing to connect at all does not count: the
  // route's own first statement fails then, as it always has. Nor do a
  // query's own failures (a missing table, a NULL read as text).
  bool transport_failed() const;

  // Before the reply: each connection checked for bytes its server sent
  // beyond what was asked (see Connection::check_for_stray_bytes).
  void check_for_stray_bytes();

  // Whether a connection was lost before it answered anything, so that the
  // request may run again on fresh ones (see
  // Connection::lost_before_answering).
  bool lost_before_answering() const;
  // Drops every connection, for the request to run again on fresh ones.
  void drop_all() { connections_.clear(); }

  // The end of the request, a step of its own so that it runs within the
  // request's deadline: each connection's snapshot ends and it goes back to
  // the pool (which asks a server to end it), or is closed when there is no
  // pool. Nothing is borrowed any longer.
  void end_request();

 private:
  Connection_pool* pool_;
  Connection_options options_;
  // A request has one data source, rarely two: a list beats hashing the
  // settings.
  std::vector<std::pair<Data_source, std::unique_ptr<Connection>>> connections_;
};

}  // namespace sql
