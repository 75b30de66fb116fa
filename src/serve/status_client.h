// wiki_query --status SOCKET [--format text|json|prometheus] [--output FILE]:
// asks a running service for its status (serve/status_report.h) and prints
// it, or puts it in FILE in one rename (what a collector reads is whole).
// With --output and the Prometheus format, a service that does not answer
// leaves FILE saying wiki_query_up 0. Its front
// answers without a worker, so it answers even when every worker is busy.
// Exit status 0 with the status written; 1 with one line on standard error
// when nothing answers on the socket in time (a health check); 2 for a wrong
// command line.
#pragma once

#include <span>
#include <string_view>

int Run_status_client(std::span<const std::string_view> items);
