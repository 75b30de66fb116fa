// Seeds for the routes that pick at random.
#pragma once

#include <cstdint>

// A seed that differs in every run: the kernel's random bytes, or else the
// clock and the process id.
std::uint64_t Random_seed();
