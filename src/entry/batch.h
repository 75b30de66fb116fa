// wiki_query --batch: a co-process that answers requests framed on standard
// input (entry/frame.h), one at a time and in order, each reply framed with
// the exit status and the length of what a one-shot run would have written,
// until standard input ends.
#pragma once

// A connection kept between requests is closed once it has waited this long
// for the next request.
inline constexpr int kIdleConnectionSeconds = 60;

// Runs the co-process; returns its exit status: 0 at the end of the input or
// when the caller stops reading, 2 for input that breaks the framing.
int Run_batch();
