// Interface strings from the language file of the wiki's configured language.
#pragma once

#include <string>
#include <string_view>

#include "json/text_map.h"

// The text for key `data` in "./lang/" + code + ".json", HTML-escaped unless
// `safe`. The empty text when the key is missing and on every failure; a file
// that cannot be opened also writes "open <path>: <reason>" to standard output.
std::string Get_language(const Text_map& db_set, std::string_view data, bool safe);
