// Standard output is the program's only channel to the wiki server: replies
// and the two kinds of error text go there, unbuffered and in order.
#pragma once

#include <cstddef>
#include <string_view>

// Writes all of `bytes` to standard output, retrying short writes.
void Write_stdout(std::string_view bytes);

// How many times Write_stdout was called so far: code that reuses an answer
// can tell a call that wrote nothing.
std::size_t Stdout_writes();
