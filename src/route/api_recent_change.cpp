// "api_recent_change": the latest changes of one kind, newest first, at most
// fifty; hidden revisions are blanked for requesters who are no
// administrators.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/reply.h"
#include "json/request_decoder.h"
#include "platform/output.h"
#include "route/routes.h"
#include "route/tool/db_connect.h"
#include "route/tool/ip_parser.h"
#include "route/tool/some_tool.h"

namespace {

constexpr char kListQuery[] = "select id, title from rc where type = ? order by date desc limit ?";
constexpr char kRevisionQuery[] =
    "select date, ip, send, leng, hide, type from history where id = ? and title = ?";
constexpr std::int64_t kMostChanges = 50;

// The revision statements of the listed changes, closed last one first.
struct Open_statements {
  std::vector<sql::Statement> list;
  Open_statements() { list.reserve(kMostChanges); }
  Open_statements(const Open_statements&) = delete;
  ~Open_statements() {
    while (!list.empty()) list.pop_back();
  }
};

enum Revision_column { kDate, kIp, kSend, kLeng, kHide, kType, kRevisionColumns };

// "limit" as the number of changes: a strict decimal integer in the 64-bit
// range, where anything below 0 or above 50 asks for 50.
std::optional<std::int64_t> Limit_of(const std::string& limit) {
  const Parsed_int64 parsed = Parse_decimal_int64(limit);
  if (!parsed.well_formed || !parsed.in_range) return std::nullopt;
  if (parsed.value < 0 || parsed.value > kMostChanges) return kMostChanges;
  return parsed.value;
}

// The nine items of one change, as the requester may see it.
Json_value Change_row(const Text_map& db_set, const std::string& id, const std::string& title,
                      std::vector<std::string>& revision, bool admin_requester,
                      const std::string& my_ip) {
  std::array<std::string, 9> items;
  const bool hidden = !revision[kHide].empty() && !admin_requester;
  if (hidden) {
    items[6] = std::move(revision[kHide]);
    return Json_value::Text_list({items.begin(), items.end()});
  }
  items[0] = id;
  items[1] = title;
  items[2] = std::move(revision[kDate]);
  items[3] = std::move(IP_preprocess(db_set, revision[kIp], my_ip)[0]);
  items[4] = std::move(revision[kSend]);
  items[5] = std::move(revision[kLeng]);
  items[6] = std::move(revision[kHide]);
  items[7] = IP_parser(db_set, revision[kIp], my_ip);
  items[8] = std::move(revision[kType]);
  return Json_value::Text_list({items.begin(), items.end()});
}

}  // namespace

void Api_recent_change(const Call_arg& call_arg) {
  const Text_map db_set = Decode_request_map(call_arg[0]);
  const Text_map other_set = Decode_request_map(call_arg[1]);
  std::optional<sql::Handle> handle = DB_connect(db_set);
  if (!handle) return;

  const std::string& asked_type = other_set.get("set_type");
  const std::string set_type = asked_type == "edit" ? std::string() : asked_type;
  const std::optional<std::int64_t> limit_int = Limit_of(other_set.get("limit"));
  if (!limit_int) return;

  std::optional<sql::Statement> list = handle->prepare(DB_change(db_set, kListQuery));
  if (!list) return;
  list->bind_text(1, set_type);
  list->bind_int64(2, *limit_int);
  std::optional<sql::Cursor> changes = list->query(2);
  if (!changes) return;

  const std::string& my_ip = other_set.get("ip");
  const bool admin_requester = !Get_admin_auth(db_set, my_ip).empty();

  // Each change's revision statement stays open until the route ends; they
  // are declared after the cursor so that they close before it, last first.
  Open_statements revision_statements;
  Json_value data_list;  // null until the first change is listed
  std::vector<std::string> change;
  for (;;) {
    const sql::Cursor_step step = changes->next(change);
    if (step == sql::Cursor_step::unreadable_row) return;
    // A failure while moving on ends the list as its end would: the changes
    // read so far are the reply.
    if (step == sql::Cursor_step::end || step == sql::Cursor_step::failed) break;

    std::optional<sql::Statement> revision_statement =
        handle->prepare(DB_change(db_set, kRevisionQuery));
    if (!revision_statement) return;
    sql::Statement& statement =
        revision_statements.list.emplace_back(std::move(*revision_statement));
    statement.bind_text(1, change[0]);
    statement.bind_text(2, change[1]);
    sql::Single_row revision = statement.query_row(kRevisionColumns);
    if (revision.status == sql::Row_status::failed) return;
    if (revision.status == sql::Row_status::no_row) revision.columns.assign(kRevisionColumns, "");

    data_list.push_back(
        Change_row(db_set, change[0], change[1], revision.columns, admin_requester, my_ip));
  }
  Write_stdout(Encode_json(data_list));
}
