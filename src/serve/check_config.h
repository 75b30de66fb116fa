// wiki_query --serve ... --check-config: the settings a service would run
// with, checked as it would use them, without starting it. An operator runs
// it after editing the service's configuration, and the unit runs it before
// each start, so that a bad setting stops the start with its name rather
// than failing requests later.
#pragma once

#include <span>
#include <string_view>

// Whether the items after --serve ask for the check.
bool Asks_check_config(std::span<const std::string_view> items);

// Prints the effective settings on standard output, one per line, and
// returns 0; or names the first bad one on standard error and returns 2.
// Never prints a password: none is among them.
int Run_check_config(std::span<const std::string_view> items);
