/*
 * Tells an operator whether a wiki database has the tables and indexes the routes rely on, as a
 * text report and an exit status. Run_check takes the one JSON argument and hands it to Check,
 * which opens the database and reads each table named in kWikiIndexes. Report gathers the text and
 * the counts entry by entry, and sum_up must come after the last one. The report reaches standard
 * output only once every entry has been read; a failure before that leaves a message on standard
 * error instead.
 */
#include "entry/check.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "entry/exit_status.h"
#include "json/request_decoder.h"
#include "platform/diagnostics.h"
#include "platform/output.h"
#include "route/request.h"
#include "route/tool/db_connect.h"
#include "route/tool/wiki_indexes.h"
#include "route/tool/wiki_schema.h"

namespace {

// The data source as the settings name it: the file, or the server and the
// database; never the account.
std::string Describe_source(const Text_map& db_set, bool sqlite) {
  if (sqlite) return "SQLite file " + db_set.get("name") + ".db";
  return "MySQL server " + db_set.get("mysql_host") + ":" + db_set.get("mysql_port") +
         ", database " + db_set.get("name");
}

std::string Key_list(const Wiki_index& index, bool sqlite) {
  std::string list;
  for (const std::string_view part : sqlite ? index.sqlite_key_parts : index.mysql_key_parts) {
    // Empty parts add neither text nor a separator: "a", "", "b" gives "a, b".
    if (part.empty()) continue;
    if (!list.empty()) list += ", ";
    list += part;
  }
  return list;
}

// "1 row", "2 rows".
std::string Counted(std::string_view number, std::string_view thing) {
  std::string text(number);
  text.append(" ").append(thing);
  // Compared as text, so only exactly "1" stays singular; "0" gives "0 rows".
  if (number != "1") text += 's';
  return text;
}

std::string Rows_text(const Table_state& state, bool sqlite) {
  // An empty count means unknown, not zero, which arrives as "0".
  if (state.rows.empty()) return "rows unknown";
  if (sqlite) return Counted(state.rows, "row");
  return "about " + Counted(state.rows, "row") + " (the server's estimate)";
}

// What the report says of one table and its index; counts what is missing.
struct Report {
  std::string text;
  int tables_missing = 0;
  int indexes_missing = 0;
  int indexes_there = 0;

  void add(const Wiki_index& needed, const Table_state& state, bool sqlite) {
    text.append("table ").append(needed.table).append(": ");
    if (!state.exists) {
      // The index of a missing table is counted neither as there nor as missing, since the return
      // skips the index part.
      ++tables_missing;
      text.append("missing; the routes that read it fail\n");
      return;
    }
    text.append(Rows_text(state, sqlite)).append("\n");
    text.append("  index ")
        .append(needed.table)
        .append(" (")
        .append(Key_list(needed, sqlite))
        .append("): ");
    for (const Present_index& present : state.indexes) {
      // The first index that serves settles the entry, so further matches cannot raise the count
      // above one per entry.
      if (Index_serves(present, needed, sqlite)) {
        ++indexes_there;
        text.append("there (").append(present.name).append(")\n");
        return;
      }
    }
    ++indexes_missing;
    text.append("missing; it serves ").append(needed.routes).append(". Add it with:\n    ");
    text.append(sqlite ? needed.sqlite_statement : needed.mysql_statement).append(";\n");
  }

  void sum_up() {
    // The total is all of kWikiIndexes: with four entries, one table missing and one index
    // missing, this reads "2 of 4 indexes there, 1 table missing."
    text.append(std::to_string(indexes_there))
        .append(" of ")
        .append(std::to_string(kWikiIndexes.size()))
        .append(" indexes there");
    if (tables_missing != 0) {
      text.append(", ").append(Counted(std::to_string(tables_missing), "table")).append(" missing");
    }
    text.append(".\n");
  }
};

// The report on the database that `db_set_json` names.
int Check(std::string_view db_set_json) {
  // The reasons a database cannot be read go to the operator.
  ::setenv("WIKI_QUERY_LOG", "stderr", 0);
  diagnostics::Start("--check", 0);
  const Text_map db_set = Decode_request_map(db_set_json);
  const bool sqlite = Db_type_of(db_set.get("type")) == Db_type::sqlite;

  sql::Connection_options options;
  options.sqlite_read_only = true;
  // The null pointer means no kept connections are lent, unlike in a co-process.
  Request request(0, nullptr, options);
  Db_handle_or_error setup = DB_setup(request, db_set);
  if (!setup.db) {
    std::fputs(setup.error_text.c_str(), stderr);
    return kCheckUnreadable;
  }
  Report report;
  report.text = "wiki: " + Describe_source(db_set, sqlite) + "\n";
  for (const Wiki_index& needed : kWikiIndexes) {
    const std::optional<Table_state> state = Read_table_state(*setup.db, sqlite, needed.table);
    // No state means the read failed, which ends the check; a table that is merely absent has a
    // state and goes into the report.
    if (!state) {
      std::fputs("wiki_query --check: the database cannot be read\n", stderr);
      return kCheckUnreadable;
    }
    report.add(needed, *state, sqlite);
  }
  request.end_request();
  report.sum_up();
  Write_whole(STDOUT_FILENO, {report.text});
  return report.tables_missing + report.indexes_missing == 0 ? kCheckAllThere : kCheckSomeMissing;
}

}  // namespace

int Run_check(std::span<const std::string_view> items) {
  if (items.size() != 1) {
    std::fputs("usage: wiki_query --check DB_SET_JSON\n", stderr);
    return kUsageStatus;
  }
  const int status = Check(items[0]);
  // Check's request and database handle are destroyed when it returns, so the client libraries end
  // after their last use.
  sql::End_client_libraries();
  return status;
}
