// A one-shot run's command line. Every user of the machine can read a
// process's arguments (/proc/PID/cmdline, ps), and the wiki's server passes
// the database password in a database route's settings item: the run reads
// that item from a copy of its own and overwrites the password's bytes in
// its arguments, in place, before anything that can wait (a file, a host
// name, a connection). The rest of the item stays, so that an operator still
// sees which route and data source a process serves.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "json/request_decoder.h"
#include "platform/wipe.h"

// The bytes of a settings item that hide its password: those that the
// "mysql_pw" value the route reads is decoded from (see
// Decode_request_map); the whole item when it is not one JSON object, as
// which bytes would be a password cannot be known then; none when there is
// no password.
std::optional<Source_span> Password_bytes(std::string_view settings_item);

// Writes '*' over those bytes.
void Hide_password(std::span<char> settings_item);

class Command_line_items {
 public:
  // The items after the program's name, `argv` with its password hidden
  // (see above); the copy of the settings item is wiped when this goes.
  Command_line_items(int argc, char** argv);
  Command_line_items(const Command_line_items&) = delete;
  Command_line_items& operator=(const Command_line_items&) = delete;

  std::span<const std::string_view> items() const { return items_; }

 private:
  Secret_text settings_;
  std::vector<std::string_view> items_;
};
