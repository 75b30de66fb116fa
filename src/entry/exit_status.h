// The exit status of a command line the program cannot take, in every mode:
// a route given fewer items than it reads, an unknown option, a bad setting,
// a framing a co-process cannot read. What was wrong goes to standard error.
#pragma once

inline constexpr int kUsageStatus = 2;
