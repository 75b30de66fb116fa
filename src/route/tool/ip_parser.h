// Contributors: telling addresses from user names, administrators and levels,
// masking as the wiki's settings ask, and rendering as HTML links.
//
// Each lookup takes the route's database handle, on which the error texts it
// meets gather.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/text_map.h"
#include "route/tool/db_connect.h"

// True for an address: the text holds "." or ":" somewhere.
bool IP_or_user(std::string_view ip);

// The access group of user `ip` when it is not the ordinary "user"; the empty
// text otherwise and on every failure. Non-empty means an administrator.
std::string Get_admin_auth(Db_handle& db, std::string_view ip);

// A user's level, experience and the experience the next level needs, the
// first two as stored; all three empty on failure.
struct Level {
  std::string level;
  std::string experience;
  std::string next_threshold;

  static Level Failed() { return {"", "", ""}; }
  bool operator==(const Level&) const = default;
};
Level Get_level(Db_handle& db, std::string_view ip);

// A contributor as a requester sees them.
struct Shown_contributor {
  std::string display;    // the name or address, or its masked form
  std::string ip_change;  // "true" when `display` is a masked form

  static Shown_contributor Failed() { return {"", ""}; }
  bool operator==(const Shown_contributor&) const = default;
};
// Contributor `ip` as requester `my_ip` sees them; both texts empty on
// failure.
Shown_contributor IP_preprocess(Db_handle& db, std::string_view ip, std::string_view my_ip);

// The HTML fragment of contributor `ip` as requester `my_ip` sees it; the
// empty text when there is nothing to show or a lookup failed. A route that
// has just asked IP_preprocess for the same pair passes its answer as
// `shown`, which is then not worked out again.
std::string IP_parser(Db_handle& db, std::string_view ip, std::string_view my_ip,
                      const Shown_contributor& shown);
std::string IP_parser(Db_handle& db, std::string_view ip, std::string_view my_ip);

// Asks ahead, in as few requests to the database as it allows, every
// settings lookup that Get_admin_auth for requester `my_ip`, and
// IP_preprocess and IP_parser for these contributors as `my_ip` sees them,
// can run, so that those calls are answered from the run's memory. They
// behave exactly as they would without it; this meets no error text.
void Ask_ahead_for_contributors(Db_handle& db, const std::vector<std::string_view>& contributors,
                                std::string_view my_ip);
