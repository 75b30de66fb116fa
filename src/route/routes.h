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

// The command-line items after the route name.
using Call_arg = std::vector<std::string_view>;

// What a route would write, worked out before anything is written: main
// writes it once, with Write_route_reply.
struct Route_reply {
  // Error texts the route's lookups met, in order; they stand before the
  // reply, and are written when the route gives up too.
  std::string error_texts;
  // None when the route gave up.
  std::optional<std::string> reply;
  // What the callers of a route that always answers parse when the database
  // was lost during the request: written alone then.
  std::optional<std::string> reply_when_lost;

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

// The one place a reply reaches standard output: the error texts, then the
// reply, in one go, or nothing of them when the database was lost during the
// request.
void Write_route_reply(const Route_reply& route_reply);

struct Route {
  std::string_view name;
  // Does the whole work of one request and returns what it would write.
  Route_reply (*handler)(const Call_arg&);
  std::size_t items_read;      // call_arg items the handler needs
  std::string_view arguments;  // those items as the usage line names them
  std::string_view summary;    // what it answers, for --help
};

// Every route, in the order in which names are compared.
std::span<const Route> Routes();

// The route named exactly `name`, byte for byte; none when no route is.
const Route* Find_route(std::string_view name);
