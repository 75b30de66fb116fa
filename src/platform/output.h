// Standard output is the program's only channel to the wiki server: replies
// and the two kinds of error text go there, unbuffered and in order.
#pragma once

#include <initializer_list>
#include <string_view>

// Writes all of `bytes` to standard output, retrying short writes.
void Write_stdout(std::string_view bytes);

// Writes the pieces one after the other, with the request's deadline held
// until the last byte is out: all of them or, when the reader is gone, what
// it took. False when the reader is gone.
bool Write_stdout(std::initializer_list<std::string_view> pieces);
