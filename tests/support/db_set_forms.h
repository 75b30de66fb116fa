// The lookups' `db_set` forms, for the tests: each takes the settings map
// instead of a handle, sets up a handle of its own on the test's request and
// writes to standard output what it met, as the wiki's documented forms of
// these lookups do. A test makes a Request for each run it plays: what one
// request read and remembered is gone with it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/text_map.h"
#include "route/request.h"
#include "route/tool/db_connect.h"
#include "route/tool/ip_parser.h"
#include "route/tool/language.h"

// Writes error texts to standard output.
void Write_error_texts(std::string_view texts);

// DB_setup on `request`, for a caller with nothing to write its error text
// into: writes it to standard output itself.
std::optional<Db_handle> DB_connect(Request& request, const Text_map& db_set);

// Runs `lookup` on a handle of its own and writes to standard output what it
// gathered (the handle's error text, the lookup's error texts); `failed` when
// there is no handle.
template <typename Result, typename Lookup>
Result With_own_handle(Request& request, const Text_map& db_set, Result failed, Lookup lookup) {
  std::optional<Db_handle> db = DB_connect(request, db_set);
  if (!db) return failed;
  Result result = lookup(*db);
  Write_error_texts(db->error_texts());
  return result;
}

std::string Get_language(Request& request, const Text_map& db_set, Caption data, bool safe);
std::string Get_admin_auth(Request& request, const Text_map& db_set, std::string_view ip);
Level Get_level(Request& request, const Text_map& db_set, std::string_view ip);
Shown_contributor IP_preprocess(Request& request, const Text_map& db_set, std::string_view ip,
                                std::string_view my_ip);
std::string IP_parser(Request& request, const Text_map& db_set, std::string_view ip,
                      std::string_view my_ip);
