// A big discussion served from the MariaDB server opens one connection. It
// reads the server's connection counter, so it runs with no other test.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "support/reply_text.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/wiki_db.h"

namespace {

TEST(Topic_route_mysql, ABigTopicOpensOneServerConnection) {
  std::unique_ptr<Wiki_db> wiki = Make_test_wiki("mysql", "topic_connections");
  if (!wiki) return;
  wiki->exec("insert into other (name, data) values ('user_name_view', 'O')");
  for (int post = 1; post <= 200; ++post) {
    const std::string contributor =
        post % 4 == 0 ? "10.0.0." + std::to_string(post % 20) : "User " + std::to_string(post % 20);
    wiki->insert("topic", {{"code", "1"},
                           {"id", std::to_string(post)},
                           {"data", "post"},
                           {"date", "2026-12-01"},
                           {"ip", contributor},
                           {"block", ""},
                           {"top", ""}});
  }
  wiki->set_user("Boss", "acl", "admin");
  Scratch_dir work;
  work.write_file("lang/ko-KR.json", R"({"tool": "tool", "render": "render"})");

  // Other test processes may connect to the same server meanwhile; they can
  // only raise a count, so the fewest of three runs is this run's own.
  long long fewest = -1;
  for (int attempt = 0; attempt < 3 && fewest != 1; ++attempt) {
    const long long before = Mysql_connections_count();
    const Program_run run = Run_wiki_query(
        {"api_topic", wiki->db_set_json(), R"({"topic_num":"1","ip":"Boss"})"}, work.path());
    const long long rise = Mysql_connections_count() - before;
    ASSERT_EQ(Post_ids(run.out).size(), 200u);
    fewest = fewest < 0 ? rise : std::min(fewest, rise);
  }
  EXPECT_EQ(fewest, 1);
}

}  // namespace
