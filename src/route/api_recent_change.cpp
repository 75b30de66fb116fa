// "api_recent_change": the latest changes of one kind, newest first, at most
// fifty; hidden revisions are blanked for requesters who are no
// administrators.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/reply.h"
#include "json/text_map.h"
#include "route/routes.h"
#include "route/tool/db_connect.h"
#include "route/tool/decimal.h"
#include "route/tool/ip_parser.h"

namespace {

constexpr std::string_view kListQuery =
    "select id, title from rc where type = ? order by date desc limit ?";
constexpr std::string_view kRevisionQuery =
    "select date, ip, send, leng, hide, type from history where id = ? and title = ?";
constexpr int kRevisionColumns = 6;
constexpr std::int64_t kMostChanges = 50;

// A row of the change list: which revision of which page.
struct Listed_change {
  std::string id;
  std::string title;
};

// The revision of a listed change, all six texts empty when it is missing.
struct Revision {
  std::string date;
  std::string ip;
  std::string send;
  std::string leng;
  std::string hide;
  std::string type;
};

// One change as the reply lists it, its nine items in this order.
struct Change_row {
  std::string id;
  std::string title;
  std::string date;
  std::string ip;
  std::string send;
  std::string leng;
  std::string hide;
  std::string ip_render;
  std::string type;

  void write(Json_writer& writer) const {
    writer.begin_array();
    for (const std::string* item :
         {&id, &title, &date, &ip, &send, &leng, &hide, &ip_render, &type}) {
      writer.text(*item);
    }
    writer.end_array();
  }
};

// "limit" as the number of changes: a strict decimal integer in the 64-bit
// range, where anything below 0 or above 50 asks for 50.
std::optional<std::int64_t> Limit_of(const std::string& limit) {
  const Parsed_int64 parsed = Parse_decimal_int64(limit);
  if (!parsed.well_formed || !parsed.in_range) return std::nullopt;
  if (parsed.value < 0 || parsed.value > kMostChanges) return kMostChanges;
  return parsed.value;
}

// The rows of the change list, up to the first that cannot be read (a NULL).
// A failure while moving on ends the list as its end would: the changes read
// so far are the reply, unless the database itself was lost, which
// Write_reply withholds it for.
struct Listed_changes {
  std::vector<Listed_change> changes;
  bool unreadable_row = false;
};

Listed_changes Read_changes(sql::Cursor& cursor) {
  Listed_changes listed;
  const sql::Read_end read_end = sql::Read_rows(cursor, [&](std::vector<std::string>& columns) {
    listed.changes.push_back({.id = std::move(columns[0]), .title = std::move(columns[1])});
  });
  listed.unreadable_row = read_end == sql::Read_end::unreadable_row;
  return listed;
}

// Asks every listed change's revision at once, then every single-row query
// that showing their contributors can run: the route then reads them one by
// one, as before, from the run's memory.
void Ask_ahead(Db_handle& db, const std::vector<Listed_change>& changes, std::string_view my_ip) {
  std::vector<sql::Batch_branch> revisions;
  revisions.reserve(changes.size());
  for (const Listed_change& change : changes) {
    revisions.push_back({kRevisionQuery, {change.id, change.title}});
  }
  const std::vector<std::optional<sql::Single_row>> answers =
      db.ask_ahead(revisions, kRevisionColumns);
  std::vector<std::string_view> contributors;
  for (const std::optional<sql::Single_row>& answer : answers) {
    if (!answer) continue;
    // A missing revision is shown with the empty contributor.
    const bool found = answer->status == sql::Row_status::row;
    contributors.push_back(found ? std::string_view(answer->columns[1]) : std::string_view());
  }
  Ask_ahead_for_contributors(db, contributors, my_ip);
}

// The listed change's revision; none when it cannot be read (a NULL
// included).
std::optional<Revision> Read_revision(sql::Statement& statement, const Listed_change& change) {
  statement.bind_text(1, change.id);
  statement.bind_text(2, change.title);
  sql::Single_row row = statement.query_row(kRevisionColumns);
  switch (row.status) {
    case sql::Row_status::failed:
      return std::nullopt;
    case sql::Row_status::no_row:
      return Revision{};
    case sql::Row_status::row:
      break;
  }
  std::vector<std::string>& columns = row.columns;
  return Revision{.date = std::move(columns[0]),
                  .ip = std::move(columns[1]),
                  .send = std::move(columns[2]),
                  .leng = std::move(columns[3]),
                  .hide = std::move(columns[4]),
                  .type = std::move(columns[5])};
}

// The change as the requester may see it: a hidden revision shows a requester
// who is no administrator its hide flag alone.
Change_row Shown_change(const Listed_change& change, Revision revision, bool admin_requester,
                        Contributors<Shown_and_rendered>& contributors) {
  if (!revision.hide.empty() && !admin_requester) {
    Change_row hidden;
    hidden.hide = std::move(revision.hide);
    return hidden;
  }
  const Shown_and_rendered& contributor = contributors.of(revision.ip);
  return {.id = change.id,
          .title = change.title,
          .date = std::move(revision.date),
          .ip = contributor.shown.display,
          .send = std::move(revision.send),
          .leng = std::move(revision.leng),
          .hide = std::move(revision.hide),
          .ip_render = contributor.ip_render,
          .type = std::move(revision.type)};
}

// The changes' array, encoded as they are listed into the one string that is
// written; none when the list or a revision cannot be read.
std::optional<std::string> Changes_reply(Db_handle& db, const Text_map& other_set) {
  // The wiki stores ordinary edits with the empty kind; "edit" is the name a
  // request gives them.
  const std::string& asked_type = other_set.get("set_type");
  const std::string set_type = asked_type == "edit" ? std::string() : asked_type;
  const std::optional<std::int64_t> limit_int = Limit_of(other_set.get("limit"));
  if (!limit_int) return std::nullopt;

  std::optional<sql::Statement> list = db.prepare(kListQuery);
  if (!list) return std::nullopt;
  list->bind_text(1, set_type);
  list->bind_int64(2, *limit_int);
  std::optional<sql::Cursor> changes = list->query(2);
  if (!changes) return std::nullopt;
  const Listed_changes listed = Read_changes(*changes);
  const std::string& my_ip = other_set.get("ip");
  Ask_ahead(db, listed.changes, my_ip);

  const bool admin_requester = !Get_admin_auth(db, my_ip).empty();

  // One revision statement, bound anew for each change; prepared only when
  // there is a change to read.
  std::optional<sql::Statement> revision_statement =
      listed.changes.empty() ? std::nullopt : db.prepare(kRevisionQuery);
  Contributors<Shown_and_rendered> contributors(db, my_ip);
  std::string data_list;
  Json_writer writer(data_list);
  for (const Listed_change& change : listed.changes) {
    if (!revision_statement) return std::nullopt;
    std::optional<Revision> revision = Read_revision(*revision_statement, change);
    if (!revision) return std::nullopt;

    if (data_list.empty()) writer.begin_array();
    Shown_change(change, std::move(*revision), admin_requester, contributors).write(writer);
  }
  if (listed.unreadable_row) return std::nullopt;
  // A list that never began is null, not [].
  if (data_list.empty()) {
    writer.null();
  } else {
    writer.end_array();
  }
  return data_list;
}

}  // namespace

std::optional<std::string> Api_recent_change(Db_handle& db, const Text_map& other_set) {
  return Changes_reply(db, other_set);
}
