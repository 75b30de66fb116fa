/*
 * Each lookup form here hands With_own_handle a lambda and the value to return when no handle can
 * be set up. DB_connect makes the handle or reports why there is none; the lambda then runs the
 * lookup on it, and the error texts gathered on the handle are written after the lookup returns.
 */
#include "support/db_set_forms.h"

#include <unistd.h>

#include "platform/output.h"
#include "route/tool/language.h"

void Write_error_texts(std::string_view texts) {
  if (!texts.empty()) Write_whole(STDOUT_FILENO, {texts});
}

std::optional<Db_handle> DB_connect(Request& request, const Text_map& db_set) {
  Db_handle_or_error setup = DB_setup(request, db_set);
  // Only a setup without a handle is reported here; with one, With_own_handle writes the handle's
  // error_texts() after the lookup.
  if (!setup.db) Write_error_texts(setup.error_text);
  return std::move(setup.db);
}

std::string Get_language(Request& request, const Text_map& db_set, Caption data, bool safe) {
  // Inside the lambda the first argument is a Db_handle, so the call picks the overload that takes
  // a handle and does not recurse.
  return With_own_handle(request, db_set, std::string(),
                         [&](Db_handle& db) { return Get_language(db, data, safe); });
}

std::string Get_admin_auth(Request& request, const Text_map& db_set, std::string_view ip) {
  // Connects before the address test: a rejected connection string is then
  // reported by every call alike, whatever the contributor.
  return With_own_handle(request, db_set, std::string(),
                         [&](Db_handle& db) { return Get_admin_auth(db, ip); });
}

Level Get_level(Request& request, const Text_map& db_set, std::string_view ip) {
  return With_own_handle(request, db_set, Level::Failed(),
                         [&](Db_handle& db) { return Get_level(db, ip); });
}

Shown_contributor IP_preprocess(Request& request, const Text_map& db_set, std::string_view ip,
                                std::string_view my_ip) {
  return With_own_handle(request, db_set, Shown_contributor::Failed(),
                         [&](Db_handle& db) { return IP_preprocess(db, ip, my_ip); });
}

std::string IP_parser(Request& request, const Text_map& db_set, std::string_view ip,
                      std::string_view my_ip) {
  return With_own_handle(request, db_set, std::string(),
                         [&](Db_handle& db) { return IP_parser(db, ip, my_ip); });
}
