// The routes: one table (routes.cpp), in the order in which route names are
// compared, from which the entry dispatches, and --help and the usage lines
// are written. Adding a route means its line and declaration in the table and
// the route's own file in this folder.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/text_map.h"

class Request;
class Db_handle;

// The command-line items after the route name.
using Call_arg = std::vector<std::string_view>;

// What a route would write, worked out before anything is written: the entry
// writes it once (entry/run_request.h), bare or framed as its mode answers.
struct Route_reply {
  // Error texts the route's lookups met, in order; they stand before the
  // reply, and are written when the route gives up too.
  std::string error_texts;
  // None when the route gave up.
  std::optional<std::string> reply;
  // The route's fallback reply (see Route::fallback_reply), written alone
  // when the database was lost during the request.
  std::optional<std::string> fallback_reply;

  // The route gave up, after the lookups met these texts.
  static Route_reply Gave_up(std::string error_texts = "") {
    return {std::move(error_texts), std::nullopt, std::nullopt};
  }
  // The reply, or none when the route gave up, after these texts.
  static Route_reply Of(std::string error_texts, std::optional<std::string> reply) {
    return {std::move(error_texts), std::move(reply), std::nullopt};
  }
  static Route_reply Replied(std::string reply) { return Of("", std::move(reply)); }
};

// What a database route does once the table has set up its handle from the
// settings (item 0): the reply, worked out from the request map (item 1; the
// empty map for a route that reads one item), or none when it gives up. The
// error texts its lookups met on the handle stand before the reply.
using Db_route_body = std::optional<std::string> (*)(Db_handle& db, const Text_map& request);

struct Route {
  std::string_view name;
  // Does the whole work of one request and returns what it would write; none
  // for a database route, which has `db_body` instead.
  Route_reply (*handler)(const Call_arg&, Request&);
  std::size_t items_read;      // call_arg items the handler needs
  std::string_view arguments;  // those items as the usage line names them
  std::string_view summary;    // what it answers, for --help
  Db_route_body db_body = nullptr;
  // For a database route whose callers parse the reply whatever happened,
  // its fallback reply: what it writes when the settings give no handle or
  // the database was lost during the request. Empty for the others, which
  // then write nothing.
  std::string_view fallback_reply = "";
};

// Every route, in the order in which names are compared.
std::span<const Route> Routes();

// The route named exactly `name`, byte for byte; none when no route is.
const Route* Find_route(std::string_view name);

// Does the whole work of one request of `route`, whose items the caller has
// counted, and returns what it would write.
Route_reply Run_route(const Route& route, const Call_arg& call_arg, Request& request);
