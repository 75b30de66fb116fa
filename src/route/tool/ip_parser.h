// Contributors: telling addresses from user names, administrators and levels,
// masking as the wiki's settings ask, and rendering as HTML links.
//
// Each lookup takes the route's database handle, on which the error texts it
// meets gather.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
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
// has just asked IP_preprocess for the pair passes its answer as `shown`,
// which is then not worked out again.
std::string IP_parser(Db_handle& db, std::string_view ip, std::string_view my_ip);
std::string IP_parser(Db_handle& db, std::string_view ip, const Shown_contributor& shown);

// A contributor as a route's rows show them: masked, and rendered.
struct Shown_and_rendered {
  Shown_contributor shown;
  std::string ip_render;
};

// Each contributor of a route's rows worked out once (IP_preprocess, then
// IP_parser), however many rows name them, and kept as the route keeps them
// (`Kept`, made as Kept{Shown_contributor, ip_render}): masking and rendering
// depend only on the contributor, the requester, the snapshot's answers and
// the language file, which a request reads once. Unless working it out met
// an error text: every row of theirs then meets it again, as it stands again
// before the reply.
template <typename Kept>
class Contributors {
 public:
  // `my_ip` views the requester's text, which outlives this.
  Contributors(Db_handle& db, std::string_view my_ip) : db_(db), my_ip_(my_ip) {}

  // What is kept of contributor `ip`; valid while this lives, or, for one
  // that met an error text, until the next call.
  const Kept& of(std::string_view ip) {
    if (const auto known = known_.find(ip); known != known_.end()) return known->second;
    const std::size_t error_texts = db_.error_texts().size();
    Shown_contributor shown = IP_preprocess(db_, ip, my_ip_);
    std::string ip_render = IP_parser(db_, ip, shown);
    Kept kept{std::move(shown), std::move(ip_render)};
    if (db_.error_texts().size() != error_texts) return unremembered_.emplace(std::move(kept));
    return known_.emplace(std::string(ip), std::move(kept)).first->second;
  }

 private:
  struct Hash : std::hash<std::string_view> {
    using is_transparent = void;
  };

  Db_handle& db_;
  std::string_view my_ip_;
  std::unordered_map<std::string, Kept, Hash, std::equal_to<>> known_;
  std::optional<Kept> unremembered_;
};

// Asks ahead, in as few requests to the database as it allows, every
// settings lookup that Get_admin_auth for requester `my_ip`, and
// IP_preprocess and IP_parser for these contributors as `my_ip` sees them,
// can run, so that those calls are answered from the run's memory. They
// behave exactly as they would without it; this meets no error text.
void Ask_ahead_for_contributors(Db_handle& db, const std::vector<std::string_view>& contributors,
                                std::string_view my_ip);
