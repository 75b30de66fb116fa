// How often a request waits for the MariaDB server, whatever the size of its
// reply. Each request goes through the turn-counting proxy (bench/delay_proxy,
// 1 ms each way, so that bytes the client sends at once are never taken for
// two turns), which counts the client's waits, TLS set-up apart; the server's
// own status counters, read around the request, show that it logged in once
// and what it ran, and that a big discussion runs no more statements than a
// small one. They are global counters, so this runs with no other test.
#include <gtest/gtest.h>
#include <mysql.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/background_program.h"
#include "support/reply_text.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/wiki_db.h"

namespace {

constexpr int kMostTurns = 6;
constexpr char kProxyDelayMicroseconds[] = "1000";

// The proxy beside the test; it names its port, then reports each
// connection that closes.
class Turn_proxy {
 public:
  explicit Turn_proxy(unsigned target_port)
      : proxy_({WIKI_DELAY_PROXY_PATH, std::to_string(target_port), kProxyDelayMicroseconds}) {
    if (std::sscanf(next_line().c_str(), "port %u", &port_) != 1) {
      throw std::runtime_error("the proxy named no port");
    }
  }

  unsigned port() const { return port_; }

  // The report of the next connection that closes: "turns=T tls_turns=S ...".
  std::string next_line() {
    std::optional<std::string> line = proxy_.read_line(std::chrono::seconds(60));
    if (!line) throw std::runtime_error("the proxy ended");
    return *line;
  }

 private:
  Background_program proxy_;
  unsigned port_ = 0;
};

// A connection that reads the server's global status counters; its own
// readings count one statement each.
class Status_reader {
 public:
  explicit Status_reader(const Mysql_test_server& server) : mysql_(mysql_init(nullptr)) {
    const unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_options(mysql_, MYSQL_OPT_PROTOCOL, &protocol);
    if (mysql_real_connect(mysql_, server.host.c_str(), server.user.c_str(),
                           server.password.c_str(), nullptr, server.port, nullptr, 0) == nullptr) {
      throw std::runtime_error(std::string("status reader: ") + mysql_error(mysql_));
    }
  }
  Status_reader(const Status_reader&) = delete;
  Status_reader& operator=(const Status_reader&) = delete;
  ~Status_reader() { mysql_close(mysql_); }

  std::map<std::string, long long> read() {
    static const std::string sql =
        "show global status where variable_name in ('Connections', 'Questions', "
        "'Com_stmt_prepare', 'Com_stmt_execute', 'Com_stmt_fetch', 'Com_stmt_reset', "
        "'Com_stmt_send_long_data')";
    if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) {
      throw std::runtime_error(std::string("status: ") + mysql_error(mysql_));
    }
    MYSQL_RES* result = mysql_store_result(mysql_);
    std::map<std::string, long long> counters;
    while (MYSQL_ROW row = mysql_fetch_row(result)) counters[row[0]] = std::atoll(row[1]);
    mysql_free_result(result);
    return counters;
  }

 private:
  MYSQL* mysql_;
};

struct Request {
  std::string name;
  std::vector<std::string> args;  // route and request, around the db_set
};

void PrintTo(const Request& request, std::ostream* out) { *out << request.name; }

std::vector<Request> Requests() {
  return {
      {"raw_page", {"api_w_raw", R"({"name":"Main page"})"}},
      {"raw_revision", {"api_w_raw", R"({"name":"Main page","rev":"1"})"}},
      {"raw_exist_check", {"api_w_raw", R"({"name":"Main page","exist_check":"1"})"}},
      {"random_page", {"api_w_random", "{}"}},
      {"title_search", {"api_search", R"({"search_type":"title","name":"a","num":"1"})"}},
      {"text_search", {"api_search", R"({"search_type":"data","name":"a","num":"1"})"}},
      {"user_for_admin", {"api_func_ip", R"({"data":"User 3","ip":"Boss"})"}},
      {"address_for_reader", {"api_func_ip", R"({"data":"10.0.0.5","ip":"10.9.9.9"})"}},
      {"topic_length", {"api_topic", R"({"tool":"length","topic_num":"1"})"}},
      {"topic_for_admin", {"api_topic", R"({"topic_num":"1","ip":"Boss"})"}},
      {"topic_for_reader", {"api_topic", R"({"topic_num":"1","ip":"User 1"})"}},
      {"topic_range", {"api_topic", R"({"topic_num":"1","s_num":"5","e_num":"150"})"}},
      {"one_post_topic", {"api_topic", R"({"topic_num":"2","ip":"Boss"})"}},
      {"changes_for_admin",
       {"api_recent_change", R"({"set_type":"edit","limit":"50","ip":"Boss"})"}},
      {"changes_for_reader",
       {"api_recent_change", R"({"set_type":"edit","limit":"50","ip":"10.9.9.9"})"}},
  };
}

// 200 posts by 40 contributors (every fifth an address), 60 changes, users
// with levels, titles, display names and access groups: every lookup a
// rendered contributor can make.
void Fill(Wiki_db& wiki) {
  const auto contributor = [](int number) {
    return number % 5 == 0 ? "10.0.0." + std::to_string(number % 40)
                           : "User " + std::to_string(number % 40);
  };
  std::string posts = "insert into topic (code, id, data, date, ip, block, top) values ";
  for (int post = 1; post <= 200; ++post) {
    posts += (post > 1 ? ", ('1', '" : "('1', '") + std::to_string(post) + "', 'post', 'd', '" +
             contributor(post) + "', '" + (post % 17 == 0 ? "O" : "") + "', '" +
             (post % 50 == 0 ? "O" : "") + "')";
  }
  wiki.exec(posts + ", ('2', '1', 'alone', 'd', 'User 7', '', '')");
  std::string changes =
      "insert into history (id, title, data, date, ip, send, leng, hide, type) "
      "values ";
  std::string rc = "insert into rc (id, title, date, type) values ";
  for (int change = 1; change <= 60; ++change) {
    const std::string separator = change > 1 ? ", " : "";
    const std::string title = "Page " + std::to_string(change);
    const std::string date = "2026-12-01 " + std::to_string(10 + change);
    changes += separator + "('1', '" + title + "', 'text', '" + date + "', '" +
               contributor(change) + "', 's', '+1', '" + (change % 7 == 0 ? "O" : "") + "', '')";
    rc += separator + "('1', '" + title + "', '" + date + "', '')";
  }
  wiki.exec(changes);
  wiki.exec(rc);
  std::string users = "insert into user_set (id, name, data) values ('Boss', 'acl', 'owner')";
  for (int user = 0; user < 40; ++user) {
    const std::string id = "'User " + std::to_string(user) + "'";
    users += ", (" + id + ", 'level', '" + std::to_string(user) + "'), (" + id +
             ", 'experience', '9'), (" + id + ", 'user_title', '<i>t</i>'), (" + id +
             ", 'user_name', 'Name " + std::to_string(user) + "'), (" + id +
             ", 'sub_user_name', 'Sub " + std::to_string(user) + "')";
    if (user % 10 == 0) users += ", (" + id + ", 'acl', 'admin')";
  }
  wiki.exec(users);
  wiki.exec(
      "insert into other (name, data) values ('language', 'en-US'), ('ip_view', 'O'), "
      "('user_name_view', 'O')");
  wiki.exec("insert into data (title, data) values ('Main page', 'a page'), ('Sandbox', 'sand')");
  wiki.exec("insert into history (id, title, data) values ('1', 'Main page', 'first')");
}

class Request_turns : public testing::TestWithParam<Request> {
 protected:
  static void SetUpTestSuite() {
    wiki_ = Make_test_wiki("mysql", "request_turns").release();
    if (wiki_ == nullptr) return;
    Fill(*wiki_);
    server_ = new Mysql_test_server(*Find_mysql_test_server());
    work_ = new Scratch_dir;
    work_->write_file("lang/en-US.json", R"({"tool": "tool", "render": "render"})");
  }
  static void TearDownTestSuite() {
    delete work_;
    delete server_;
    delete wiki_;
  }

  static inline Wiki_db* wiki_ = nullptr;
  static inline Mysql_test_server* server_ = nullptr;
  static inline Scratch_dir* work_ = nullptr;
};

TEST_P(Request_turns, AtMostSixTurnsAndOneLogin) {
  if (wiki_ == nullptr) GTEST_SKIP() << "no test MariaDB server";
  Turn_proxy proxy(server_->port);
  std::string db_set = wiki_->db_set_json();
  const std::string server_port = "\"mysql_port\":\"" + std::to_string(server_->port) + "\"";
  db_set.replace(db_set.find(server_port), server_port.size(),
                 "\"mysql_port\":\"" + std::to_string(proxy.port()) + "\"");
  const Request& request = GetParam();

  Status_reader status(*server_);
  const std::map<std::string, long long> before = status.read();
  const Program_run run = Run_wiki_query({request.args[0], db_set, request.args[1]}, work_->path());
  const std::string turns = proxy.next_line();
  std::map<std::string, long long> rise = status.read();
  for (auto& [name, count] : rise) count -= before.at(name);
  rise["Questions"] -= 1;  // the second reading itself

  ASSERT_FALSE(run.out.empty());
  ASSERT_EQ(run.out.find("\n"), std::string::npos) << run.out;
  int client_turns = -1;
  int tls_turns = -1;
  ASSERT_EQ(std::sscanf(turns.c_str(), "turns=%d tls_turns=%d", &client_turns, &tls_turns), 2);
  std::string counters;
  for (const auto& [name, count] : rise) counters += " " + name + "=" + std::to_string(count);
  SCOPED_TRACE("proxy: " + turns + "server:" + counters);
  // What was counted, for comparing builds.
  std::printf("[ counted  ] %s: %s, server:%s\n", request.name.c_str(), turns.c_str(),
              counters.c_str());
  EXPECT_EQ(rise["Connections"], 1);
  // The request ran something on the server, through the proxy.
  EXPECT_GE(rise["Questions"], 1);
  EXPECT_GE(client_turns, 2);
  EXPECT_LE(client_turns, kMostTurns);
}

INSTANTIATE_TEST_SUITE_P(Routes, Request_turns, testing::ValuesIn(Requests()),
                         [](const testing::TestParamInfo<Request>& param_info) {
                           return param_info.param.name;
                         });

// A discussion of `users` users' posts and as many addresses', every setting
// a rendering reads present for each user.
std::unique_ptr<Wiki_db> Discussion(int users, const std::string& user_name_view) {
  std::unique_ptr<Wiki_db> wiki = Make_test_wiki(
      "mysql", "discussion_" + std::to_string(users) + (user_name_view.empty() ? "" : "_on"));
  if (!wiki) return nullptr;
  std::string posts = "insert into topic (code, id, data, date, ip, block, top) values ";
  std::string settings = "insert into user_set (id, name, data) values ('Boss', 'acl', 'owner')";
  for (int user = 1; user <= users; ++user) {
    const std::string number = std::to_string(user);
    posts += std::string(user > 1 ? ", " : "") + "('1', '" + number + "', 'post', 'date', 'User " +
             number + "', '', ''), ('1', '" + std::to_string(100000 + user) +
             "', 'post', 'date', '10.0.0." + number + "', '', '')";
    for (const char* setting :
         {"acl", "level", "experience", "sub_user_name", "user_name", "user_title"}) {
      settings += ", ('User " + number + "', '" + setting + "', 'x" + number + "')";
    }
  }
  wiki->exec(posts);
  wiki->exec(settings);
  wiki->set_other("ip_view", "on");
  wiki->set_other("user_name_view", user_name_view);
  wiki->set_other("language", "en-US");
  return wiki;
}

// Every lookup a rendered contributor makes is asked ahead, in compound
// queries: a setting left out would cost a statement for each contributor.
TEST(Discussion_statements, ABigDiscussionRunsNoMoreStatementsThanASmallOne) {
  const std::optional<Mysql_test_server> server = Find_mysql_test_server();
  if (!server) GTEST_SKIP() << "no test MariaDB server";
  Scratch_dir work;
  work.write_file("lang/en-US.json", R"({"tool": "tool", "render": "render"})");
  Status_reader status(*server);
  // The statements the server ran for one request.
  const auto statements_for = [&](const Wiki_db& wiki, const std::string& my_ip, int posts) {
    const long long before = status.read().at("Com_stmt_execute");
    const Program_run run = Run_wiki_query(
        {"api_topic", wiki.db_set_json(), R"({"topic_num":"1","ip":")" + my_ip + R"("})"},
        work.path());
    EXPECT_EQ(Post_ids(run.out).size(), static_cast<std::size_t>(posts)) << run.out;
    return status.read().at("Com_stmt_execute") - before;
  };
  // Between them, the two requesters read every setting a rendering may:
  // the administrator sees names unmasked, with levels; the reader sees the
  // display names that mask them.
  for (const auto& [user_name_view, my_ip] : std::vector<std::pair<std::string, std::string>>{
           {"on", "Boss"}, {"", "Reader"}, {"on", "Reader"}}) {
    SCOPED_TRACE(my_ip + " with user_name_view \"" + user_name_view + "\"");
    const std::unique_ptr<Wiki_db> small = Discussion(2, user_name_view);
    const std::unique_ptr<Wiki_db> big = Discussion(300, user_name_view);
    ASSERT_TRUE(small && big);
    const long long small_count = statements_for(*small, my_ip, 4);
    const long long big_count = statements_for(*big, my_ip, 600);
    // A compound query takes at most 500 branches: 300 users' settings take
    // a few more of them.
    EXPECT_LE(big_count, small_count + 4) << "small " << small_count << ", big " << big_count;
    EXPECT_GE(small_count, 2);  // the list and one compound query at least
  }
}

}  // namespace
