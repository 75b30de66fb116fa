// A database lost in the middle of a request: a MySQL connection cut at any
// point of a big reply (through a stand-in link), and an SQLite file with
// damaged pages. The reply is whole or absent, never a list cut short or
// contributors blanked; api_func_ip answers its empty fragment. (A stalled
// connection meets the request's deadline: tests/unit/request_deadline_test.cpp.)
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/faulty_link.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/wiki_db.h"

namespace {

constexpr char kFailedFragment[] = R"({"data":""})";

// The big replies of a wiki: its routes' requests, and what each writes when
// it fails.
struct Request {
  const char* route;
  const char* other_set;
  const char* failed_reply;
};
const Request kRequests[] = {
    {"api_topic", R"({"topic_num":"1","ip":"User 1"})", ""},
    {"api_recent_change", R"({"set_type":"edit","limit":"50","ip":"User 1"})", ""},
    {"api_func_ip", R"({"data":"User 7","ip":"User 1"})", kFailedFragment},
};

// A topic of `posts` posts by 500 contributors (users with levels, titles and
// groups, and addresses), and 50 recent changes by 50 of them: each listed
// contributor costs lookups after the route's own query.
void Fill_wiki(Wiki_db& wiki, int posts) {
  const bool mysql = wiki.backend() == "mysql";
  const auto concat = [mysql](const std::string& a, const std::string& b) {
    return mysql ? "concat(" + a + ", " + b + ")" : "(" + a + " || " + b + ")";
  };
  const auto numbers = [](int last) {
    return "with recursive n(i) as (select 1 union all select i + 1 from n where i < " +
           std::to_string(last) + ") ";
  };
  if (mysql) wiki.exec("set max_recursive_iterations = 1000000");
  wiki.exec("insert into topic (code, id, data, date, ip, block, top) " + numbers(posts) +
            "select '1', i, " + concat("'Post '", "i") +
            ", '2026-01-01', case when i % 4 = 0 then " + concat("'10.0.0.'", "i % 250") +
            " else " + concat("'User '", "i % 500") +
            " end, case when i % 9 = 0 then 'O' else '' end, '' from n");
  wiki.exec("insert into user_set (id, name, data) " + numbers(500) + "select " +
            concat("'User '", "i") + ", 'level', i from n union all select " +
            concat("'User '", "i") + ", 'user_title', '<i>t</i>' from n where i % 3 = 0 " +
            "union all select " + concat("'User '", "i") +
            ", 'acl', 'admin' from n where i % 7 = 0");
  wiki.exec("insert into rc (id, title, date, type) " + numbers(50) + "select '1', " +
            concat("'Page '", "i") + ", " + concat("'2026-01-01 '", "i") + ", '' from n");
  wiki.exec("insert into history (id, title, data, date, ip, send, leng, hide, type) " +
            numbers(50) + "select '1', " + concat("'Page '", "i") + ", '', '2026-01-01', " +
            concat("'User '", "i * 3") + ", 'edit', '+1', '', '' from n");
  wiki.set_other("ip_view", "O");
}

std::string With_port(std::string db_set, unsigned from, unsigned to) {
  const std::string key = R"("mysql_port":")";
  const std::size_t at = db_set.find(key + std::to_string(from) + "\"");
  if (at == std::string::npos) throw std::runtime_error("no port in " + db_set);
  db_set.replace(at + key.size(), std::to_string(from).size(), std::to_string(to));
  return db_set;
}

class Lost_database : public testing::Test {
 protected:
  Program_run Run(const Request& request, const std::string& db_set) const {
    return Run_wiki_query({request.route, db_set, request.other_set}, work_.path(),
                          {"WIKI_QUERY_LOG=stderr"});
  }

  void SetUp() override {
    work_.write_file("lang/ko-KR.json", R"({"tool": "tool", "render": "render"})");
  }

  Scratch_dir work_;
};

// A cut anywhere gives the failed reply or, past the last answer the reply
// needs (a TLS goodbye, say), the whole one. Cuts late in the run fall after
// the route's own query, among the contributors' lookups: where a reply with
// blanked contributors or a shortened list used to come out.
TEST_F(Lost_database, AMysqlConnectionCutAnywhereGivesNoReplyOrTheWhole) {
  const std::unique_ptr<Wiki_db> wiki = Make_test_wiki("mysql", "lost_cut");
  if (!wiki) return;
  Fill_wiki(*wiki, 5000);
  const unsigned server_port = Find_mysql_test_server()->port;
  // The link counts the bytes of every connection through it: a second
  // request would be cut elsewhere.
  const No_batch_comparison cut_where_counted;

  for (const Request& request : kRequests) {
    const Program_run whole = Run(request, wiki->db_set_json());
    ASSERT_GT(whole.out.size(), 100u) << request.route << whole.err;
    std::size_t total = 0;
    {
      const Faulty_link link(server_port, Faulty_link::Fault::none, 0);
      EXPECT_EQ(Run(request, With_port(wiki->db_set_json(), server_port, link.port())).out,
                whole.out);
      total = link.server_bytes_forwarded();
    }
    int withheld = 0;
    for (const std::size_t cut : {total / 10, total / 4, total / 2, total * 3 / 4, total - 5000,
                                  total - 500, total - 50, total - 1}) {
      if (cut >= total) continue;  // short totals wrap the fixed offsets round
      const Faulty_link link(server_port, Faulty_link::Fault::cut, cut);
      const Program_run run =
          Run(request, With_port(wiki->db_set_json(), server_port, link.port()));
      EXPECT_EQ(run.status, 0);
      EXPECT_TRUE(run.out == request.failed_reply || run.out == whole.out)
          << request.route << " cut after " << cut << " of " << total << " bytes: " << run.out;
      // Withheld at the write, or cut short where the route meets the lost
      // connection first (the lookups asked ahead, or the next statement).
      if (run.out == request.failed_reply) ++withheld;
    }
    EXPECT_GT(withheld, 0) << request.route << ": no cut failed the request";
  }
}

// Gives every page of `table` a page type that no b-tree page has: SQLite
// then reads the table as damaged (SQLITE_CORRUPT).
void Damage_table(const std::string& file, const std::string& table) {
  const Sqlite_pages pages = Sqlite_table_pages(file, table);
  std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
  for (const long long page : pages.numbers) {
    bytes.seekp((page - 1) * pages.page_size);
    bytes.put('\xFF');
  }
  if (!bytes) throw std::runtime_error("cannot damage " + file);
}

// The route's own query reads intact pages; the contributors' lookups meet
// the damaged ones.
TEST_F(Lost_database, DamagedSqlitePagesGiveNoReply) {
  const std::string file = work_.path() + "/wiki";
  std::string db_set;
  {
    const std::unique_ptr<Wiki_db> wiki = Wiki_db::Sqlite(file);
    Fill_wiki(*wiki, 1000);
    db_set = wiki->db_set_json();
  }
  for (const Request& request : kRequests) {
    EXPECT_GT(Run(request, db_set).out.size(), 100u) << request.route;
  }
  Damage_table(file + ".db", "user_set");
  for (const Request& request : kRequests) {
    const Program_run run = Run(request, db_set);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, request.failed_reply) << request.route;
    EXPECT_NE(run.err.find(" backend=sqlite "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(" code=11 "), std::string::npos) << run.err;  // SQLITE_CORRUPT
  }
}

}  // namespace
