// The process's memory kept from the other processes of its user. It holds
// the database password of every request it answers, and a co-process or a
// service's worker those of the connections it keeps: made non-dumpable, the
// process leaves no core file, no process but root's can attach to it, and
// its /proc/PID/mem, environ and the like belong to root.
#pragma once

// Set to "1", it leaves the process dumpable, for a debugger or a core file
// of the user's own; its name says what that costs.
inline constexpr char kDebuggableVariable[] = "WIKI_QUERY_DEBUGGABLE_EXPOSES_PASSWORDS";

// Makes the process non-dumpable unless kDebuggableVariable says otherwise.
// First thing in every mode, before any request is read; a child inherits it
// across fork, and a program it starts calls it again.
void Keep_memory_private();
