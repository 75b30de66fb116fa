// The settings that the shared lookups read, one row each. The single-row
// readers take their query from this table, and Ask_ahead_for_contributors
// (ip_parser.h) asks every row ahead: a setting added here is asked ahead
// with no second edit.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "route/tool/db_connect.h"

enum class Setting {
  ip_view,
  user_name_view,
  language,
  acl,
  level,
  experience,
  sub_user_name,
  user_name,
  user_title,
};

struct Setting_lookup {
  Setting setting;
  // A user's setting (table "user_set"), the user name bound to its "?";
  // else a wiki-wide one (table "other") with no parameter.
  bool per_user;
  std::string_view query;
};

// In the order of Setting.
inline constexpr Setting_lookup kSettingLookups[] = {
    {Setting::ip_view, false, "select data from other where name = 'ip_view'"},
    {Setting::user_name_view, false, "select data from other where name = 'user_name_view'"},
    {Setting::language, false, "select data from other where name = 'language'"},
    {Setting::acl, true, "select data from user_set where id = ? and name = 'acl'"},
    {Setting::level, true, "select data from user_set where id = ? and name = 'level'"},
    {Setting::experience, true, "select data from user_set where id = ? and name = 'experience'"},
    {Setting::sub_user_name, true,
     "select data from user_set where id = ? and name = 'sub_user_name'"},
    {Setting::user_name, true, "select data from user_set where name = 'user_name' and id = ?"},
    {Setting::user_title, true, "select data from user_set where name = 'user_title' and id = ?"},
};

constexpr const Setting_lookup& Lookup_of(Setting setting) {
  return kSettingLookups[static_cast<std::size_t>(setting)];
}

consteval bool In_the_order_of_setting() {
  for (std::size_t index = 0; index < std::size(kSettingLookups); ++index) {
    if (static_cast<std::size_t>(kSettingLookups[index].setting) != index) return false;
  }
  return true;
}
static_assert(In_the_order_of_setting(), "kSettingLookups lists the settings in their order");

// Reads one setting, of user `user` for a per-user one: its value, `fallback`
// when there is no row, none when the query fails (a NULL included).
inline std::optional<std::string> Read_setting(Db_handle& db, Setting setting,
                                               std::string_view fallback,
                                               std::string_view user = {}) {
  const Setting_lookup& lookup = Lookup_of(setting);
  if (!lookup.per_user) return Read_setting(db, lookup.query, fallback);
  return Read_setting(db, lookup.query, fallback, user);
}
