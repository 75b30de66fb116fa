// The two names besides the routes that an operator may type by hand, and the
// usage lines; the route list in both comes from the route table.
#pragma once

#include <string>
#include <string_view>

#include "route/routes.h"

// What "--help" (or "-h") writes on standard output, the usage and the route list, and
// what "--version" writes, the program's version and those of the libraries
// built in. Any other name writes nothing, the empty text: the wiki's server
// relies on unknown names being silent.
std::string Answer_option(std::string_view name);

// "usage: wiki_query <route> <its arguments>" and a newline, for a command
// line that gives the route fewer items than it reads.
std::string Usage_line(const Route& route);
