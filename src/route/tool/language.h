// Interface strings from the language file of the wiki's configured language.
#pragma once

#include <string>
#include <string_view>

#include "json/text_map.h"
#include "route/tool/db_connect.h"

// The text for key `data` in "./lang/" + code + ".json", HTML-escaped unless
// `safe`. The empty text when the key is missing and on every failure; a file
// that cannot be opened also meets the error text "open <path>: <reason>",
// kept on the handle for the route to write before its reply.
std::string Get_language(Db_handle& db, std::string_view data, bool safe);
