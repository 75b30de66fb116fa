// Contributors: telling addresses from user names, administrators and levels,
// masking as the wiki's settings ask, and rendering as HTML links.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "json/text_map.h"

// True for an address: the text holds "." or ":" somewhere.
bool IP_or_user(std::string_view ip);

// The access group of user `ip` when it is not the ordinary "user"; the empty
// text otherwise and on every failure. Non-empty means an administrator.
std::string Get_admin_auth(const Text_map& db_set, std::string_view ip);

// [level, experience, next threshold]; three empty texts on failure.
std::array<std::string, 3> Get_level(const Text_map& db_set, std::string_view ip);

// [display text, ip_change] for contributor `ip` as requester `my_ip` sees
// it; ip_change is "true" for a masked form. Two empty texts on failure.
std::array<std::string, 2> IP_preprocess(const Text_map& db_set, std::string_view ip,
                                         std::string_view my_ip);

// The HTML fragment of contributor `ip` as requester `my_ip` sees it; the
// empty text when there is nothing to show or a lookup failed.
std::string IP_parser(const Text_map& db_set, std::string_view ip, std::string_view my_ip);
