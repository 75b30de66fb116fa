// The tests' run and the lookups' `db_set` forms. A test process plays many
// runs of the program one after another, in one Request (Test_request) that
// End_the_run starts afresh; the forms that take the settings map instead of
// a handle set up a handle of their own on it and write to standard output
// what they met, as the wiki's documented forms of these lookups do.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/text_map.h"
#include "route/request.h"
#include "route/tool/db_connect.h"
#include "route/tool/ip_parser.h"

// The request the tests' handles borrow connections from.
Request& Test_request();

// Ends the tests' run as the end of a request would: the connections that
// lend no statement just then are closed, with their snapshots and
// remembered rows, a lost connection is forgotten, and so are the language
// files read. Handles stay usable: the next prepare opens them anew.
void End_the_run();

// Writes error texts to standard output.
void Write_error_texts(std::string_view texts);

// DB_setup on the tests' request, for a caller with nothing to write its
// error text into: writes it to standard output itself.
std::optional<Db_handle> DB_connect(const Text_map& db_set);

// Runs `lookup` on a handle of its own and writes to standard output what it
// gathered (the handle's error text, the lookup's error texts); `failed` when
// there is no handle.
template <typename Result, typename Lookup>
Result With_own_handle(const Text_map& db_set, Result failed, Lookup lookup) {
  std::optional<Db_handle> db = DB_connect(db_set);
  if (!db) return failed;
  Result result = lookup(*db);
  Write_error_texts(db->error_texts());
  return result;
}

std::string Get_language(const Text_map& db_set, std::string_view data, bool safe);
std::string Get_admin_auth(const Text_map& db_set, std::string_view ip);
Level Get_level(const Text_map& db_set, std::string_view ip);
Shown_contributor IP_preprocess(const Text_map& db_set, std::string_view ip,
                                std::string_view my_ip);
std::string IP_parser(const Text_map& db_set, std::string_view ip, std::string_view my_ip);
