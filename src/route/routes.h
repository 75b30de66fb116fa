// The routes: one table, in the order in which route names are compared, from
// which the entry dispatches, and --help and the usage lines are written.
// Adding a route means a line here and the route's own file.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

// The command-line items after the route name.
using Call_arg = std::vector<std::string_view>;

// The route handlers, one per route name; each does the whole work of one
// request and writes its reply itself.
void Main_func_easter_egg();
void Api_w_raw(const Call_arg& call_arg);
void Api_func_sha224(const Call_arg& call_arg);
void Api_w_random(const Call_arg& call_arg);
void Api_search(const Call_arg& call_arg);
void Api_thread(const Call_arg& call_arg);
void Api_func_ip(const Call_arg& call_arg);
void Api_recent_change(const Call_arg& call_arg);

struct Route {
  std::string_view name;
  void (*handler)(const Call_arg&);  // the easter egg, which reads no items, through an adapter
  std::size_t items_read;            // call_arg items the handler needs
  std::string_view arguments;        // those items as the usage line names them
  std::string_view summary;          // what it answers, for --help
};

// Every route, in the order in which names are compared.
std::span<const Route> Routes();

// The route named exactly `name`, byte for byte; none when no route is.
const Route* Find_route(std::string_view name);
