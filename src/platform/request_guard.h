// What every request runs under, whatever its route: a fixed deadline for the
// whole request, no death by SIGPIPE, and no abort when memory runs out. A
// request ended early writes nothing (beyond what it had written whole) and
// exits with status 0, as a failed request does.
#pragma once

#include <string_view>

// The bound on one request, however slowly a server answers: the MySQL
// client's connect and read time-outs count per read, this counts the whole.
inline constexpr unsigned kRequestDeadlineSeconds = 30;

// Sets all of this up, and the diagnostics log, for the request of `route`.
void Guard_request(std::string_view route);
