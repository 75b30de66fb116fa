// Interface strings from the language file of the wiki's configured language.
#pragma once

#include <string>

#include "route/tool/caption.h"
#include "route/tool/db_connect.h"

// The text of caption `data` in "./lang/" + code + ".json", HTML-escaped unless
// `safe`. The empty text when the key is missing and on every failure; a file
// that cannot be opened also meets the error text "open <path>: <reason>",
// kept on the handle for the route to write before its reply.
std::string Get_language(Db_handle& db, Caption data, bool safe);
