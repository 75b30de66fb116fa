// The program's replies leave through one file descriptor (standard output,
// or a service's connection), unbuffered and in order.
#pragma once

#include <initializer_list>
#include <string_view>

// Writes the pieces to `fd` in order, retrying short writes, with
// the request's deadline held until the last byte is out: all of them or,
// when the reader is gone, what it took. False when the reader is gone.
bool Write_whole(int fd, std::initializer_list<std::string_view> pieces);
