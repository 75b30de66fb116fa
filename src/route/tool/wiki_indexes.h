// The indexes that the routes' queries need on the wiki's tables. The wiki
// server owns the schema and the program only reads, so it cannot add them:
// the operator does, with the statements below. Without them each lookup
// reads its whole table. One list, for what reports them and for the
// benchmarks that add them (bench/large_wiki.py reads this file).
#pragma once

#include <array>
#include <string_view>

struct Wiki_index {
  std::string_view table;
  // The key parts in order, as the queries compare them: a column, or an
  // expression ("id + 0").
  std::array<std::string_view, 2> sqlite_key_parts;
  // MariaDB and MySQL index the leading bytes of a text column (the tables
  // hold longtext) and no expression: the parts as they are indexed there.
  std::array<std::string_view, 2> mysql_key_parts;
  std::string_view sqlite_statement;
  std::string_view mysql_statement;
  // The routes whose statements it answers.
  std::string_view routes;
};

inline constexpr std::array<Wiki_index, 6> kWikiIndexes = {{
    {"data",
     {"title", ""},
     {"title", ""},
     "create index wiki_data_title on data (title)",
     "create index wiki_data_title on data (title(255))",
     "api_w_raw"},
    {"history",
     {"title", "id"},
     {"title", "id"},
     "create index wiki_history_title_id on history (title, id)",
     "create index wiki_history_title_id on history (title(255), id(32))",
     "api_w_raw, api_recent_change"},
    {"rc",
     {"type", "date"},
     {"type", "date"},
     "create index wiki_rc_type_date on rc (type, date)",
     "create index wiki_rc_type_date on rc (type(32), date(32))",
     "api_recent_change"},
    {"topic",
     {"code", "id + 0"},
     {"code", ""},
     "create index wiki_topic_code_id on topic (code, id + 0)",
     "create index wiki_topic_code on topic (code(64))",
     "api_topic"},
    {"user_set",
     {"id", "name"},
     {"id", "name"},
     "create index wiki_user_set_id_name on user_set (id, name)",
     "create index wiki_user_set_id_name on user_set (id(255), name(64))",
     "api_topic, api_recent_change, api_func_ip"},
    {"other",
     {"name", ""},
     {"name", ""},
     "create index wiki_other_name on other (name)",
     "create index wiki_other_name on other (name(64))",
     "api_topic, api_recent_change, api_func_ip"},
}};
