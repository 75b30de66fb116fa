// Real MariaDB servers and login methods (tests/mariadb/server.sh): the same
// replies by mysql_native_password and ed25519 accounts, by an account
// declared REQUIRE SSL, on a server with require_secure_transport=ON and on
// one without TLS. The executable loads nothing from the host: it answers
// from an empty root, and opens no shared object nor certificate store.
#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/wiki_db.h"

namespace {

struct Account {
  const char* name;
  const char* port_variable;
  const char* user_variable;
  const char* password_variable;
};

const Account kAccounts[] = {
    {"native", "WIKI_TEST_MYSQL_PORT", "WIKI_TEST_MYSQL_USER", "WIKI_TEST_MYSQL_PASSWORD"},
    {"ed25519", "WIKI_TEST_MYSQL_PORT", "WIKI_TEST_MYSQL_ED25519_USER",
     "WIKI_TEST_MYSQL_ED25519_PASSWORD"},
    {"require_ssl", "WIKI_TEST_MYSQL_PORT", "WIKI_TEST_MYSQL_TLS_USER",
     "WIKI_TEST_MYSQL_TLS_PASSWORD"},
    {"secure_transport_server", "WIKI_TEST_MYSQL_SECURE_PORT", "WIKI_TEST_MYSQL_USER",
     "WIKI_TEST_MYSQL_PASSWORD"},
    {"server_without_tls", "WIKI_TEST_MYSQL_PLAIN_PORT", "WIKI_TEST_MYSQL_USER",
     "WIKI_TEST_MYSQL_PASSWORD"},
};

std::optional<std::string> Environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The account's server as server.sh describes it, or none.
std::optional<Mysql_test_server> Find_account(const Account& account) {
  const std::optional<std::string> port = Environment(account.port_variable);
  const std::optional<std::string> user = Environment(account.user_variable);
  const std::optional<std::string> password = Environment(account.password_variable);
  if (!port || !user || !password) return std::nullopt;
  Mysql_test_server server;
  server.port = static_cast<unsigned>(std::stoul(*port));
  server.user = *user;
  server.password = *password;
  return server;
}

// Skipped without the servers, failed when they are required.
void Missing_servers(const char* what) {
  const std::optional<std::string> required = Environment("WIKI_TEST_REQUIRE_MYSQL");
  if (required == "1") {
    FAIL() << what << " missing: WIKI_TEST_REQUIRE_MYSQL=1; see tests/mariadb/server.sh";
  }
  GTEST_SKIP() << what << " missing; start tests/mariadb/server.sh";
}

// A small wiki on the account's server, made through that account.
std::unique_ptr<Wiki_db> Make_account_wiki(const Account& account,
                                           const Mysql_test_server& server) {
  std::string database = "w";
  database += std::to_string(::getpid());
  database += "_account_";
  database += account.name;
  auto wiki = Wiki_db::Mysql(database, server);
  wiki->insert("data", {{"title", "Main"}, {"data", "hello <b>&</b>"}});
  wiki->insert("data", {{"title", "Mainland"}, {"data", "far"}});
  wiki->insert("history", {{"id", "1"}, {"title", "Main"}, {"data", "first"}});
  return wiki;
}

struct Request {
  std::vector<std::string> args;  // after the route name and the settings
  const char* reply;
};

// Route name, items and byte-exact reply, for the wiki above.
const std::vector<std::pair<std::string, Request>>& Requests() {
  static const std::vector<std::pair<std::string, Request>> requests = {
      {"api_w_raw",
       {{R"({"name":"Main"})"},
        R"({"data":"hello \u003cb\u003e\u0026\u003c/b\u003e","title":"Main"})"}},
      {"api_w_raw", {{R"({"name":"Main","rev":"1"})"}, R"({"data":"first","title":"Main"})"}},
      {"api_w_raw", {{R"({"name":"Gone","exist_check":"1"})"}, "{}"}},
      {"api_search",
       {{R"({"search_type":"title","name":"main","num":"1"})"}, R"(["Main","Mainland"])"}},
  };
  return requests;
}

class Mysql_account : public testing::TestWithParam<Account> {
 protected:
  void SetUp() override {
    std::optional<Mysql_test_server> found = Find_account(GetParam());
    if (!found) return Missing_servers(GetParam().port_variable);
    server_ = *found;
    wiki_ = Make_account_wiki(GetParam(), server_);
  }

  Program_run Run(const std::string& route, const std::vector<std::string>& items,
                  const std::string& db_set) const {
    std::vector<std::string> args{route, db_set};
    args.insert(args.end(), items.begin(), items.end());
    return Run_wiki_query(args, work_.path());
  }

  Mysql_test_server server_;
  std::unique_ptr<Wiki_db> wiki_;
  Scratch_dir work_;
};

TEST_P(Mysql_account, AnswersEveryRouteByteForByte) {
  for (const auto& [route, request] : Requests()) {
    const Program_run run = Run(route, request.args, wiki_->db_set_json());
    EXPECT_EQ(run.out, request.reply) << route << " " << request.args[0];
    EXPECT_EQ(run.status, 0);
  }
}

TEST_P(Mysql_account, AnotherPasswordGivesNothing) {
  std::string db_set = wiki_->db_set_json();
  const std::string password_member = R"("mysql_pw":")";
  const std::size_t member = db_set.find(password_member);
  ASSERT_NE(member, std::string::npos) << db_set;
  db_set.insert(member + password_member.size(), 1, 'x');
  const Program_run run = Run("api_w_raw", {R"({"name":"Main"})"}, db_set);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.status, 0);
}

void PrintTo(const Account& account, std::ostream* out) { *out << account.name; }

std::string Account_name(const testing::TestParamInfo<Account>& account) {
  return account.param.name;
}

INSTANTIATE_TEST_SUITE_P(Accounts, Mysql_account, testing::ValuesIn(kAccounts), Account_name);

// The bracketed form of an IPv6 address, as in "[::1]", reaches the server at
// that address (the test server listens on ::1 where the host has it).
TEST(Mysql_host, BracketedIpv6AddressReachesTheServer) {
  if (Environment("WIKI_TEST_MYSQL_IPV6") != "1") GTEST_SKIP() << "the test server is not on ::1";
  const std::optional<Mysql_test_server> server = Find_account(kAccounts[0]);
  if (!server) return Missing_servers("the test server");
  const std::unique_ptr<Wiki_db> wiki = Make_account_wiki(kAccounts[0], *server);
  std::string db_set = wiki->db_set_json();
  const std::string host_member = R"("mysql_host":")" + server->host + R"(")";
  const std::size_t member = db_set.find(host_member);
  ASSERT_NE(member, std::string::npos) << db_set;
  db_set.replace(member, host_member.size(), R"("mysql_host":"[::1]")");
  Scratch_dir work;
  const Program_run run =
      Run_wiki_query({"api_w_raw", db_set, R"({"name":"Main","rev":"1"})"}, work.path());
  EXPECT_EQ(run.out, R"({"data":"first","title":"Main"})");
  EXPECT_EQ(run.status, 0);
}

// Whether the ELF executable at `path` names no program interpreter (the
// dynamic loader), as a static one does. The sanitizer build is dynamic.
bool Is_static_executable(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  Elf64_Ehdr header{};
  if (!file.read(reinterpret_cast<char*>(&header), sizeof header)) return false;
  for (int index = 0; index < header.e_phnum; ++index) {
    Elf64_Phdr program_header{};
    file.seekg(static_cast<std::streamoff>(header.e_phoff + index * header.e_phentsize));
    if (!file.read(reinterpret_cast<char*>(&program_header), sizeof program_header)) return false;
    if (program_header.p_type == PT_INTERP) return false;
  }
  return true;
}

// The ed25519 account, which the host's client library could only serve with
// a plugin from its plugin folder, and the static executable.
class Mysql_self_contained : public testing::Test {
 protected:
  void SetUp() override {
    if (!Is_static_executable(WIKI_QUERY_PATH)) GTEST_SKIP() << "wiki_query is not static here";
    std::optional<Mysql_test_server> found = Find_account(kAccounts[1]);
    if (!found) return Missing_servers("the ed25519 test account");
    wiki_ = Make_account_wiki(kAccounts[1], *found);
  }

  std::unique_ptr<Wiki_db> wiki_;
};

TEST_F(Mysql_self_contained, AnswersFromAnEmptyRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "chroot needs root";
  const char* chroot = "/usr/sbin/chroot";
  if (!std::filesystem::exists(chroot)) GTEST_SKIP() << "no " << chroot;
  const Scratch_dir root;
  std::filesystem::copy_file(WIKI_QUERY_PATH, root.path() + "/wiki_query");
  const Program_run run = Run_program({chroot, root.path(), "/wiki_query", "api_w_raw",
                                       wiki_->db_set_json(), R"({"name":"Main","rev":"1"})"});
  EXPECT_EQ(run.out, R"({"data":"first","title":"Main"})") << run.err;
  EXPECT_EQ(run.status, 0);
}

// Even when the environment names client plugins, a plugin folder, an
// OpenSSL configuration that loads a module and certificate stores: over TLS,
// by ed25519. No certificate store is read, unless VERIFY_* names a CA file:
// then that file only.
TEST_F(Mysql_self_contained, OpensNoSharedObjectNorCertificateStore) {
  const char* strace = "/usr/bin/strace";
  if (!std::filesystem::exists(strace)) GTEST_SKIP() << "no " << strace;
  const std::optional<std::string> tls_dir = Environment("WIKI_TEST_MYSQL_TLS_DIR");
  if (!tls_dir) return Missing_servers("WIKI_TEST_MYSQL_TLS_DIR");
  const Scratch_dir work;
  work.write_file("openssl.cnf",
                  "openssl_conf = conf\n[conf]\nproviders = providers\n"
                  "[providers]\nlegacy = legacy\n[legacy]\nactivate = 1\n");
  const std::string store = work.path() + "/system-store";
  work.write_file("system-store.pem", "");
  work.write_file("system-store/placeholder", "");
  const std::string ca = *tls_dir + "/ca.pem";
  const std::string trace = work.path() + "/trace";
  for (const bool verify : {false, true}) {
    Environment_changes environment{
        "LIBMYSQL_PLUGINS=dialog;mysql_clear_password",
        "MARIADB_PLUGIN_DIR=/usr/lib/x86_64-linux-gnu/libmariadb3/plugin",
        "OPENSSL_CONF=" + work.path() + "/openssl.cnf",
        "SSL_CERT_FILE=" + store + ".pem",
        "SSL_CERT_DIR=" + store,
        "WIKI_QUERY_LOG",
        "WIKI_QUERY_MYSQL_SERVER_PUBLIC_KEY",
        "WIKI_QUERY_MYSQL_SSL_MODE",
        "WIKI_QUERY_MYSQL_SSL_CA"};
    if (verify) {
      environment.push_back("WIKI_QUERY_MYSQL_SSL_MODE=VERIFY_IDENTITY");
      environment.push_back("WIKI_QUERY_MYSQL_SSL_CA=" + ca);
    }
    const Program_run run =
        Run_program({strace, "-f", "-qq", "-o", trace, "-e", "trace=open,openat,openat2",
                     WIKI_QUERY_PATH, "api_w_raw", wiki_->db_set_json(), R"({"name":"Main"})"},
                    "", environment);
    EXPECT_EQ(run.out, R"({"data":"hello \u003cb\u003e\u0026\u003c/b\u003e","title":"Main"})")
        << run.err;
    std::ifstream file(trace);
    ASSERT_TRUE(file) << "strace wrote no trace: " << run.err;
    std::ostringstream traced;
    traced << file.rdbuf();
    const std::string opened = traced.str();
    EXPECT_EQ(opened.find(".so"), std::string::npos) << opened;
    EXPECT_EQ(opened.find("openssl.cnf"), std::string::npos) << opened;
    // The environment's store, and OpenSSL's own under /usr/lib/ssl or /etc/ssl.
    EXPECT_EQ(opened.find(store), std::string::npos) << opened;
    EXPECT_EQ(opened.find("/ssl/"), std::string::npos) << opened;
    EXPECT_EQ(opened.find("/usr/share/ca-certificates"), std::string::npos) << opened;
    EXPECT_EQ(opened.find(ca) != std::string::npos, verify) << opened;
  }
}

}  // namespace
