// The two names besides the routes that an operator may type by hand.
#pragma once

#include <string_view>

// "--help" (or "-h") writes the usage and the route list, "--version" the program's
// version and those of the libraries built in, both on standard output. Any
// other name writes nothing: the wiki's server relies on unknown names being
// silent.
void Answer_option(std::string_view name);
