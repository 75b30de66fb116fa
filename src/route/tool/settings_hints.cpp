/*
 * Compares the decoded settings with what the chosen back end makes of them and reports each
 * mismatch as one diagnostics line, changing nothing. The exact text "sqlite" in "type" decides
 * the back end, and with it which non-string members matter and which later hint can apply: letter
 * case for a server, the file name for SQLite.
 */
#include "route/tool/settings_hints.h"

#include <algorithm>
#include <span>
#include <string>
#include <string_view>

#include "platform/diagnostics.h"

namespace {

// The four-iterator std::equal compares lengths too, so "sqlite3" does not match "sqlite". Only
// `text` is folded: `lower_case` must be in lower case already.
bool Same_letters_ignoring_case(std::string_view text, std::string_view lower_case) {
  return std::equal(text.begin(), text.end(), lower_case.begin(), lower_case.end(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
}

// The settings each back end reads.
constexpr std::string_view kEveryBackend[] = {"type", "name"};
constexpr std::string_view kServerOnly[] = {"mysql_user", "mysql_pw", "mysql_host", "mysql_port"};

// Under SQLite a numeric "mysql_port" gets no hint, since it has no effect there.
bool Is_read(std::string_view key, bool sqlite) {
  const auto named = [key](std::span<const std::string_view> keys) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  };
  return named(kEveryBackend) || (!sqlite && named(kServerOnly));
}

}  // namespace

void Hint_at_settings(const Text_map& db_set, std::span<const Non_string_member> non_strings) {
  const std::string& type = db_set.get("type");
  const bool sqlite = type == "sqlite";
  for (const Non_string_member& member : non_strings) {
    // A "type" that is itself no string reads as empty, so the server's settings are the ones
    // looked at and the hint is filed under "mysql".
    if (!Is_read(member.key, sqlite)) continue;
    const std::string message = "hint: \"" + member.key + "\" is " + std::string(member.kind) +
                                ", not a string, and reads as the empty text: give it as a JSON "
                                "string";
    diagnostics::Report({sqlite ? "sqlite" : "mysql", "", "settings", 0, message});
  }
  if (type != "sqlite" && Same_letters_ignoring_case(type, "sqlite")) {
    const std::string message = "hint: \"type\" is \"" + type +
                                "\", and only \"sqlite\" in lower case selects SQLite: these "
                                "settings name a MySQL server";
    diagnostics::Report({"mysql", "", "settings", 0, message});
    return;
  }
  const std::string& name = db_set.get("name");
  // With the name "wiki.db" the file is "wiki.db.db"; cutting the last three characters suggests
  // "wiki", which opens "wiki.db".
  if (type == "sqlite" && name.ends_with(".db")) {
    const std::string file = name + ".db";
    const std::string message =
        "hint: \"name\" ends in \".db\", and \".db\" is added to it: the file is " + file +
        "; \"name\":\"" + name.substr(0, name.size() - 3) + "\" opens " + name;
    diagnostics::Report({"sqlite", file, "settings", 0, message});
  }
}
