#include "route/tool/settings_hints.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "platform/diagnostics.h"

namespace {

bool Same_letters_ignoring_case(std::string_view text, std::string_view lower_case) {
  return std::equal(text.begin(), text.end(), lower_case.begin(), lower_case.end(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
}

}  // namespace

void Hint_at_settings(const Text_map& db_set) {
  const std::string& type = db_set.get("type");
  if (type != "sqlite" && Same_letters_ignoring_case(type, "sqlite")) {
    const std::string message = "hint: \"type\" is \"" + type +
                                "\", and only \"sqlite\" in lower case selects SQLite: these "
                                "settings name a MySQL server";
    diagnostics::Report({"mysql", "", "settings", 0, message});
    return;
  }
  const std::string& name = db_set.get("name");
  if (type == "sqlite" && name.ends_with(".db")) {
    const std::string file = name + ".db";
    const std::string message =
        "hint: \"name\" ends in \".db\", and \".db\" is added to it: the file is " + file +
        "; \"name\":\"" + name.substr(0, name.size() - 3) + "\" opens " + name;
    diagnostics::Report({"sqlite", file, "settings", 0, message});
  }
}
