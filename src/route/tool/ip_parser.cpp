#include "route/tool/ip_parser.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "route/tool/db_connect.h"
#include "route/tool/decimal.h"
#include "route/tool/language.h"
#include "route/tool/setting_queries.h"
#include "route/tool/some_tool.h"
#include "sql/sql.h"

namespace {

// 128 bits hold level * 50 + 500 exactly for every 64-bit level.
__extension__ typedef __int128 Wide_int;
__extension__ typedef unsigned __int128 Wide_uint;

std::string Decimal_text(Wide_int value) {
  const bool negative = value < 0;
  // Work on the magnitude as unsigned so the most negative value needs no care.
  Wide_uint magnitude = negative ? static_cast<Wide_uint>(0) - static_cast<Wide_uint>(value)
                                 : static_cast<Wide_uint>(value);
  std::string reversed;
  do {
    reversed.push_back(static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) reversed.push_back('-');
  return std::string(reversed.rbegin(), reversed.rend());
}

// The experience the next level needs: level * 50 + 500, exact.
std::string Next_threshold(std::string_view level_text) {
  const std::int64_t level = Parse_decimal_int64(level_text).value;
  return Decimal_text(static_cast<Wide_int>(level) * 50 + 500);
}

}  // namespace

bool IP_or_user(std::string_view ip) { return ip.find_first_of(".:") != std::string_view::npos; }

std::string Get_admin_auth(Db_handle& db, std::string_view ip) {
  if (IP_or_user(ip)) return "";
  const std::optional<std::string> acl = Read_setting(db, Setting::acl, "user", ip);
  if (!acl || *acl == "user") return "";
  return *acl;
}

Level Get_level(Db_handle& db, std::string_view ip) {
  std::optional<std::string> level = Read_setting(db, Setting::level, "0", ip);
  if (!level) return Level::Failed();
  std::optional<std::string> experience = Read_setting(db, Setting::experience, "0", ip);
  if (!experience) return Level::Failed();

  std::string threshold = Next_threshold(*level);
  return {.level = std::move(*level),
          .experience = std::move(*experience),
          .next_threshold = std::move(threshold)};
}

Shown_contributor IP_preprocess(Db_handle& db, std::string_view ip, std::string_view my_ip) {
  // Both wiki-wide switches are read for every contributor before anything
  // else is decided.
  const std::optional<std::string> ip_view = Read_setting(db, Setting::ip_view, "");
  if (!ip_view) return Shown_contributor::Failed();
  const std::optional<std::string> user_name_view = Read_setting(db, Setting::user_name_view, "");
  if (!user_name_view) return Shown_contributor::Failed();

  // Administrators see every contributor unmasked.
  const bool is_admin = !Get_admin_auth(db, my_ip).empty();
  const bool mask_addresses = !is_admin && !ip_view->empty();
  const bool mask_names = !is_admin && !user_name_view->empty();

  if (IP_or_user(ip)) {
    // A requester always sees their own address in full.
    if (mask_addresses && ip != my_ip) return {Sha224(ip).substr(0, 10), "true"};
    return {std::string(ip), ""};
  }

  if (mask_names) {
    std::optional<std::string> sub_user_name = Read_setting(db, Setting::sub_user_name, "user", ip);
    if (!sub_user_name) return Shown_contributor::Failed();
    return {std::move(*sub_user_name), "true"};
  }

  // A user without a display name of their own is shown by user name.
  std::optional<std::string> user_name = Read_setting(db, Setting::user_name, ip, ip);
  if (!user_name) return Shown_contributor::Failed();
  return {std::move(*user_name), ""};
}

std::string IP_parser(Db_handle& db, std::string_view ip, const Shown_contributor& shown) {
  if (shown.display.empty()) return "";
  // A masked form is shown as it is, with no links that would give it away.
  if (!shown.ip_change.empty()) return shown.display;

  std::string body = HTML_escape(shown.display);
  if (!IP_or_user(ip)) {
    const std::optional<std::string> user_name_view = Read_setting(db, Setting::user_name_view, "");
    if (!user_name_view) return "";
    if (!user_name_view->empty()) body += "<sup>" + Get_level(db, ip).level + "</sup>";

    std::string page_link =
        "<a href=\"/w/" + Url_parser("user:" + std::string(ip)) + "\">" + body + "</a>";

    const std::optional<std::string> user_title = Read_setting(db, Setting::user_title, "", ip);
    if (!user_title) return "";

    if (!Get_admin_auth(db, ip).empty()) page_link = "<b>" + page_link + "</b>";
    body = *user_title + page_link;
  }

  const std::string tool_caption = Get_language(db, Caption::tool, false);
  return body + " <a href=\"/user/" + Url_parser(ip) + "\">(" + tool_caption + ")</a>";
}

std::string IP_parser(Db_handle& db, std::string_view ip, std::string_view my_ip) {
  return IP_parser(db, ip, IP_preprocess(db, ip, my_ip));
}

void Ask_ahead_for_contributors(Db_handle& db, const std::vector<std::string_view>& contributors,
                                std::string_view my_ip) {
  // Every setting a rendering may read: which of them it does depends on the
  // masking settings and the requester, which are asked in the same request.
  // Addresses are never looked up in user_set.
  std::vector<std::string_view> users;
  std::unordered_set<std::string_view> seen;
  for (const std::string_view ip : contributors) {
    if (!IP_or_user(ip) && seen.insert(ip).second) users.push_back(ip);
  }
  if (!IP_or_user(my_ip) && seen.insert(my_ip).second) users.push_back(my_ip);

  std::vector<sql::Batch_branch> queries;
  for (const Setting_lookup& lookup : kSettingLookups) {
    if (!lookup.per_user) queries.push_back({lookup.query, {}});
  }
  for (const std::string_view user : users) {
    for (const Setting_lookup& lookup : kSettingLookups) {
      if (lookup.per_user) queries.push_back({lookup.query, {user}});
    }
  }
  db.ask_ahead(queries, 1);
}
