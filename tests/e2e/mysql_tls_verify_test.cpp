// The MySQL server proving who it is, on the operator's request
// (WIKI_QUERY_MYSQL_SSL_MODE, WIKI_QUERY_MYSQL_SSL_CA,
// WIKI_QUERY_MYSQL_SERVER_PUBLIC_KEY): the test MariaDB servers
// (tests/mariadb/server.sh) with and without TLS, and the MySQL 8 login
// stand-in presenting the script's other certificates or an impostor's own
// certificate or RSA key. A check that fails writes nothing and sends no
// login data; a setting that is not understood fails before connecting.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/login_standin.h"
#include "support/run_program.h"
#include "support/scratch_dir.h"
#include "support/wiki_db.h"

namespace {

constexpr char kReply[] = R"({"data":"verified","title":"Main"})";
constexpr char kMode[] = "WIKI_QUERY_MYSQL_SSL_MODE=";
constexpr char kCa[] = "WIKI_QUERY_MYSQL_SSL_CA=";
constexpr char kPublicKey[] = "WIKI_QUERY_MYSQL_SERVER_PUBLIC_KEY=";
constexpr char kOpenssl[] = "/usr/bin/openssl";

std::optional<std::string> Environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Skipped without the servers, failed when they are required.
void Missing_servers() {
  if (Environment("WIKI_TEST_REQUIRE_MYSQL") == "1") {
    FAIL() << "test MariaDB servers missing: WIKI_TEST_REQUIRE_MYSQL=1; see "
              "tests/mariadb/server.sh";
  }
  GTEST_SKIP() << "test MariaDB servers missing; start tests/mariadb/server.sh";
}

// A certificate or key that server.sh made.
std::string Tls_file(const std::string& name) {
  return Environment("WIKI_TEST_MYSQL_TLS_DIR").value_or("") + "/" + name;
}

std::string Read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The one line a failed request must leave in the log, holding `step` and
// `words`, and never the password.
void Expect_one_log_line(const std::string& log, const std::string& step, const std::string& words,
                         const std::string& password, const std::string& label) {
  const std::vector<std::string> lines = Lines(log);
  ASSERT_EQ(lines.size(), 1u) << label << ":\n" << log;
  EXPECT_NE(lines[0].find("step=" + step + " "), std::string::npos) << label << ": " << lines[0];
  EXPECT_NE(lines[0].find(words), std::string::npos) << label << ": " << lines[0];
  EXPECT_EQ(log.find(password), std::string::npos) << label;
}

// A new RSA (or other) key pair made by the openssl tool: private.pem and
// public.pem in `directory`, which it makes.
bool Make_key(const std::string& directory, const std::string& algorithm_options) {
  std::filesystem::create_directories(directory);
  const std::string private_key = directory + "/private.pem";
  std::vector<std::string> generate{kOpenssl, "genpkey", "-out", private_key};
  std::istringstream options(algorithm_options);
  for (std::string word; options >> word;) generate.push_back(word);
  return Run_program(generate).status == 0 &&
         Run_program(
             {kOpenssl, "pkey", "-in", private_key, "-pubout", "-out", directory + "/public.pem"})
                 .status == 0;
}

constexpr char kRsaKey[] = "-algorithm RSA -pkeyopt rsa_keygen_bits:2048";
constexpr char kEcKey[] = "-algorithm EC -pkeyopt ec_paramgen_curve:P-256";

// The test servers, each holding the same small wiki.
class Mysql_tls : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::optional<Mysql_test_server> main = Find_mysql_test_server();
    if (!main || !Environment("WIKI_TEST_MYSQL_TLS_DIR") ||
        !Environment("WIKI_TEST_MYSQL_PLAIN_PORT")) {
      return;
    }
    for (const char* port : {"WIKI_TEST_MYSQL_PORT", "WIKI_TEST_MYSQL_PLAIN_PORT"}) {
      Mysql_test_server server = *main;
      server.port = static_cast<unsigned>(std::stoul(*Environment(port)));
      auto wiki = Wiki_db::Mysql("w" + std::to_string(::getpid()) + "_tls", server);
      wiki->insert("data", {{"title", "Main"}, {"data", "verified"}});
      wikis_.push_back(std::move(wiki));
    }
    password_ = main->password;
  }
  static void TearDownTestSuite() { wikis_.clear(); }

  void SetUp() override {
    if (wikis_.empty()) Missing_servers();
  }

  const Wiki_db& main_wiki() const { return *wikis_.at(0); }
  const Wiki_db& plain_wiki() const { return *wikis_.at(1); }

  // One raw-page request with the settings in `environment`, logging to a
  // file of its own.
  Program_run Run(const Wiki_db& wiki, Environment_changes environment) {
    environment.push_back("WIKI_QUERY_LOG=" + log_path());
    std::filesystem::remove(log_path());
    return Run_wiki_query({"api_w_raw", wiki.db_set_json(), R"({"name":"Main"})"}, work_.path(),
                          environment);
  }

  std::string log_path() const { return work_.path() + "/log"; }
  std::string log() const { return Read_file(log_path()); }

  static inline std::vector<std::unique_ptr<Wiki_db>> wikis_;
  static inline std::string password_;
  Scratch_dir work_;
};

struct Server_case {
  const char* name;
  const char* mode;
  const char* ca;       // a file of server.sh, or none
  bool plain;           // the server without TLS, else the one with
  const char* failure;  // words of the log line, or none when the reply comes
};

const Server_case kServerCases[] = {
    {"identity_checked", "VERIFY_IDENTITY", "ca.pem", false, nullptr},
    {"chain_checked", "verify_ca", "ca.pem", false, nullptr},
    {"tls_required", "Required", nullptr, false, nullptr},
    {"tls_when_offered", "preferred", nullptr, true, nullptr},
    {"identity_by_another_ca", "VERIFY_IDENTITY", "other-ca.pem", false, "certificate"},
    {"chain_to_another_ca", "VERIFY_CA", "other-ca.pem", false, "certificate"},
    {"tls_required_but_not_offered", "REQUIRED", nullptr, true, "SSL is required"},
    {"verified_but_not_offered", "VERIFY_IDENTITY", "ca.pem", true, "SSL is required"},
};

TEST_F(Mysql_tls, ModesAgainstServersWithAndWithoutTls) {
  for (const Server_case& server_case : kServerCases) {
    Environment_changes environment{kMode + std::string(server_case.mode)};
    if (server_case.ca != nullptr) environment.push_back(kCa + Tls_file(server_case.ca));
    const Program_run run = Run(server_case.plain ? plain_wiki() : main_wiki(), environment);
    EXPECT_EQ(run.status, 0) << server_case.name;
    if (server_case.failure == nullptr) {
      EXPECT_EQ(run.out, kReply) << server_case.name << ": " << log();
      EXPECT_EQ(log(), "") << server_case.name;
    } else {
      EXPECT_EQ(run.out, "") << server_case.name;
      Expect_one_log_line(log(), "connect", server_case.failure, password_, server_case.name);
    }
  }
}

struct Setting_case {
  const char* name;
  std::vector<std::string> environment;  // "{dir}" stands for a scratch folder
  const char* step;
  const char* words;
};

// Settings that are not understood, and files that cannot be read or hold
// no key: each fails the request before anything is sent, where a weaker
// mode would have answered.
TEST_F(Mysql_tls, SettingsNotUnderstoodFailTheRequest) {
  const Scratch_dir files;
  files.write_file("empty.pem", "");
  files.write_file("not-pem.pem", "not a certificate\n");
  ASSERT_TRUE(std::filesystem::exists(kOpenssl)) << kOpenssl;
  ASSERT_TRUE(Make_key(files.path() + "/rsa", kRsaKey));
  ASSERT_TRUE(Make_key(files.path() + "/ec", kEcKey));
  const std::string dir = files.path();
  const std::string ca = kCa + Tls_file("ca.pem");
  const Setting_case cases[] = {
      {"unknown_mode", {kMode + std::string("VERIFY")}, "tls-options", "\"VERIFY\" is not"},
      {"disabled_is_not_offered", {kMode + std::string("DISABLED")}, "tls-options", "is not"},
      {"mode_with_a_space", {kMode + std::string("REQUIRED ")}, "tls-options", "is not"},
      {"verify_without_ca",
       {kMode + std::string("VERIFY_IDENTITY")},
       "tls-options",
       "needs WIKI_QUERY_MYSQL_SSL_CA"},
      {"ca_without_verify", {ca}, "tls-options", "used only by"},
      {"ca_with_required", {kMode + std::string("REQUIRED"), ca}, "tls-options", "used only by"},
      {"ca_missing",
       {kMode + std::string("VERIFY_CA"), kCa + dir + "/none.pem"},
       "tls-options",
       "No such file"},
      {"ca_is_a_folder",
       {kMode + std::string("VERIFY_CA"), kCa + dir},
       "tls-options",
       "Is a directory"},
      {"ca_empty",
       {kMode + std::string("VERIFY_CA"), kCa + dir + "/empty.pem"},
       "tls-options",
       "is empty"},
      {"ca_not_pem",
       {kMode + std::string("VERIFY_CA"), kCa + dir + "/not-pem.pem"},
       "connect",
       "SSL"},
      {"key_missing", {kPublicKey + dir + "/none.pem"}, "tls-options", "No such file"},
      {"key_not_pem", {kPublicKey + dir + "/not-pem.pem"}, "tls-options", "no PEM RSA"},
      {"key_private", {kPublicKey + dir + "/rsa/private.pem"}, "tls-options", "no PEM RSA"},
      {"key_not_rsa", {kPublicKey + dir + "/ec/public.pem"}, "tls-options", "no PEM RSA"},
      {"key_is_a_certificate", {kPublicKey + Tls_file("ca.pem")}, "tls-options", "no PEM RSA"},
  };
  for (const Setting_case& setting : cases) {
    const Program_run run = Run(main_wiki(), setting.environment);
    EXPECT_EQ(run.out, "") << setting.name;
    EXPECT_EQ(run.status, 0) << setting.name;
    Expect_one_log_line(log(), setting.step, setting.words, password_, setting.name);
  }
}

// The stand-in presenting certificates of server.sh, or its own.
class Standin_tls : public testing::Test {
 protected:
  void SetUp() override {
    if (!Environment("WIKI_TEST_MYSQL_TLS_DIR")) Missing_servers();
  }

  // A login over TLS (caching_sha2_password's full authentication: the
  // password goes inside TLS) to the stand-in presenting `certificate` (a
  // file of server.sh; none: a self-signed one of its own) at `host`.
  login_standin::Outcome Login(const std::string& mode, const char* certificate,
                               const std::string& host = "127.0.0.1") {
    login_standin::Setup setup;
    setup.mode = "caching_sha2_tls";
    setup.host = host;
    if (certificate != nullptr) {
      setup.standin_args = {"--certificate", Tls_file(certificate), "--certificate-key",
                            Tls_file("server-key.pem")};
    }
    setup.environment = {kMode + mode, kCa + Tls_file("ca.pem"), "WIKI_QUERY_LOG=" + log_path()};
    std::filesystem::remove(log_path());
    return login_standin::Run(setup);
  }

  // The last login's.
  std::string log() const { return Read_file(log_path()); }
  std::string log_path() const { return work_.path() + "/log"; }

  Scratch_dir work_;
};

// The password inside TLS reached a server that passed the checks.
void Expect_logged_in(const login_standin::Outcome& outcome, const std::string& label) {
  ASSERT_TRUE(outcome.started) << label;
  EXPECT_EQ(outcome.report.get("tls"), "ok") << label;
  EXPECT_EQ(outcome.report.get("login"), "ok") << label;
  EXPECT_EQ(outcome.report.get("path"), "tls") << label;
}

// Neither the user nor the password reached a server that failed them, in
// or out of TLS, and nothing was written.
void Expect_refused(const login_standin::Outcome& outcome, const std::string& tls,
                    const std::string& label) {
  ASSERT_TRUE(outcome.started) << label;
  EXPECT_EQ(outcome.run.out, "") << label;
  EXPECT_EQ(outcome.run.status, 0) << label;
  EXPECT_EQ(outcome.report.get("tls"), tls) << label;
  EXPECT_EQ(outcome.report.get("login"), "none") << label;
  EXPECT_EQ(outcome.report.get("user"), "") << label;
  EXPECT_FALSE(login_standin::Holds_user(outcome.received + outcome.inside_tls)) << label;
  EXPECT_FALSE(login_standin::Holds_password(outcome.received + outcome.inside_tls)) << label;
  EXPECT_EQ(outcome.inside_tls, "") << label;
  EXPECT_EQ(outcome.report.get("closed"), "1") << label;
}

TEST_F(Standin_tls, IdentityIsTheAddressTheSettingsName) {
  Expect_logged_in(Login("VERIFY_IDENTITY", "server-cert.pem"), "127.0.0.1");
  if (Run_program({"/usr/bin/python3", "-c",
                   "import socket; socket.socket(socket.AF_INET6).bind(('::1', 0))"})
          .status != 0) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  Expect_logged_in(Login("VERIFY_IDENTITY", "ipv6-cert.pem", "::1"), "::1");
  Expect_refused(Login("VERIFY_IDENTITY", "server-cert.pem", "::1"), "ok",
                 "::1 with the certificate for 127.0.0.1");
  EXPECT_NE(log().find("Validation of SSL server certificate failed"), std::string::npos) << log();
}

TEST_F(Standin_tls, ACertificateForAnotherNamePassesOnlyTheChainCheck) {
  Expect_logged_in(Login("VERIFY_CA", "other-name-cert.pem"), "VERIFY_CA");
  const login_standin::Outcome identity = Login("VERIFY_IDENTITY", "other-name-cert.pem");
  // The handshake completed; the name check then ended the connection.
  Expect_refused(identity, "ok", "VERIFY_IDENTITY");
  Expect_one_log_line(log(), "connect", "Validation of SSL server certificate failed",
                      login_standin::kPassword, "VERIFY_IDENTITY");
}

TEST_F(Standin_tls, ExpiredAndSelfSignedCertificatesEndTheHandshake) {
  for (const char* mode : {"VERIFY_CA", "VERIFY_IDENTITY"}) {
    Expect_refused(Login(mode, "expired-cert.pem"), "failed", std::string(mode) + " expired");
    Expect_one_log_line(log(), "connect", "certificate has expired", login_standin::kPassword,
                        mode);
    // An impostor with a certificate of its own.
    Expect_refused(Login(mode, nullptr), "failed", std::string(mode) + " impostor");
  }
}

// The SHA-256 login methods with the server's public key named: the RSA
// paths encrypt with it without asking, the other paths are unchanged, and
// an impostor holding another key gets nothing it can read.
class Pinned_key : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kOpenssl)) GTEST_SKIP() << "no " << kOpenssl;
    ASSERT_TRUE(Make_key(work_.path() + "/server", kRsaKey));
  }

  login_standin::Outcome Login(const std::string& mode, bool standin_holds_key) {
    login_standin::Setup setup;
    setup.mode = mode;
    if (standin_holds_key) setup.standin_args = {"--rsa-key", work_.path() + "/server/private.pem"};
    setup.environment = {kPublicKey + work_.path() + "/server/public.pem"};
    return login_standin::Run(setup);
  }

  Scratch_dir work_;
};

TEST_F(Pinned_key, EveryLoginPathPassesWithoutAskingForTheKey) {
  const struct {
    const char* mode;
    const char* path;
    const char* asked_key;
  } paths[] = {{"caching_sha2_fast", "fast", ""},
               {"caching_sha2_rsa", "rsa", "0"},
               {"caching_sha2_tls", "tls", ""},
               {"sha256_rsa", "rsa", "0"},
               {"sha256_tls", "tls", ""}};
  for (const auto& login : paths) {
    const login_standin::Outcome outcome = Login(login.mode, true);
    ASSERT_TRUE(outcome.started) << login.mode;
    EXPECT_EQ(outcome.report.get("login"), "ok") << login.mode;
    EXPECT_EQ(outcome.report.get("path"), login.path) << login.mode;
    EXPECT_EQ(outcome.report.get("asked_key"), login.asked_key) << login.mode;
    EXPECT_FALSE(login_standin::Holds_password(outcome.received)) << login.mode;
  }
}

TEST_F(Pinned_key, AnImpostorWithItsOwnKeyCannotReadThePassword) {
  for (const char* mode : {"caching_sha2_rsa", "sha256_rsa"}) {
    const login_standin::Outcome outcome = Login(mode, false);
    ASSERT_TRUE(outcome.started) << mode;
    EXPECT_EQ(outcome.run.out, "") << mode;
    EXPECT_EQ(outcome.report.get("asked_key"), "0") << mode;
    // Its own key does not open what the client sent.
    EXPECT_EQ(outcome.report.get("login"), "refused") << mode;
    EXPECT_FALSE(login_standin::Holds_password(outcome.received)) << mode;
  }
}

}  // namespace
