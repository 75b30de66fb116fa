// The MySQL/MariaDB back end over the C client: connects at the first prepare
// over TCP in utf8mb4, reads inside one consistent read-only snapshot, and
// buffers every result so that several statements can be read at once.
//
// Each wait for the server lasts at most what is left of the request's
// deadline; a request given up meanwhile (Give_up_request) shuts the socket
// down, which ends the wait at once, and what the server still runs for it is
// cancelled over a connection of its own (Cancel_on_server).
//
// A run waits for the server as few times as it can: the session's settings
// and the snapshot's start go in one request, and a statement is prepared in
// the same request as its first run where the server allows it (MariaDB's
// direct execution); MySQL servers prepare first, then run.
#include <errmsg.h>
#include <mysql.h>
// After mysql.h: the client's own interface to its socket's time-outs, a C
// header that does not say so.
extern "C" {
#include <ma_pvio.h>
}
#include <mysqld_error.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/diagnostics.h"
#include "platform/request_guard.h"
#include "sql/connection.h"
#include "sql/mysql_errors.h"
#include "sql/mysql_tls_options.h"
#include "sql/placeholders.h"

namespace sql {
namespace {

constexpr unsigned kConnectTimeoutSeconds = 5;
// Outside a request (closing the pool's connections), a wait's bound; inside
// one, what is left of its deadline.
constexpr unsigned kWaitSecondsOutsideRequest = 10;
// The cancel's own connection: each of its waits.
constexpr unsigned kCancelWaitSeconds = 2;
// A server host that vanished (no reset, no answer) is noticed by the
// kernel's probes after some 11 s of silence, even while a long statement
// runs: a live server's kernel answers them whatever its statement does.
constexpr int kKeepAliveIdleSeconds = 5;
constexpr int kKeepAliveIntervalSeconds = 2;
constexpr int kKeepAliveProbes = 3;
// Columns longer than this come in a second read with a buffer of the size
// the server reported.
constexpr unsigned long kColumnBufferBytes = 256;
// Backslash stays LIKE's escape character, as it is in the server's default
// mode (a server set up with NO_BACKSLASH_ESCAPES drops it on MySQL), so that
// Db_handle::like_pattern knows what to double; no query text of the program
// holds a backslash, so no other query changes meaning. Then the snapshot.
constexpr char kStartSession[] =
    "SET SESSION sql_mode = TRIM(BOTH ',' FROM REPLACE(CONCAT(',', @@SESSION.sql_mode, ','), "
    "',NO_BACKSLASH_ESCAPES,', ',')); "
    "START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY";
// Ends a request's snapshot and begins the next request's.
constexpr char kRenewSnapshot[] = "ROLLBACK; START TRANSACTION READ ONLY";
// The login methods the client may answer with. None sends the password in
// the clear: the two SHA-256 methods send it only inside TLS or encrypted
// with the server's RSA key, the one named in the environment or else the
// one the library asks the server for. mysql_clear_password and dialog are
// not even built into the library.
constexpr char kLoginMethods[] =
    "mysql_native_password,caching_sha2_password,sha256_password,client_ed25519";
// Any port: the library looks up the "mysql" service only while it has none,
// and that look-up would load the host's name-service modules.
constexpr unsigned kLibraryDefaultPort = 3306;

bool library_ready = false;

// For the operator's log: the server as host:port/database, never the user's
// password.
std::string Place(const Mysql_address& address) {
  return address.host + ":" + std::to_string(address.port) + "/" + address.database;
}

// A packet out of order is found while reading, whichever call read it.
std::string_view Step_of(std::string_view step, unsigned code) {
  return code == ER_NET_PACKETS_OUT_OF_ORDER ? "read" : step;
}

void Report(const Mysql_address& address, std::string_view step, MYSQL* mysql) {
  const unsigned code = mysql_errno(mysql);
  diagnostics::Report({"mysql", Place(address), Step_of(step, code), code, mysql_error(mysql)});
}

// A statement knows its connection only while that lasts.
std::string Place_of(MYSQL_STMT* statement) {
  Mysql_address address;
  MYSQL* mysql = statement->mysql;
  const char* host = nullptr;
  const char* schema = nullptr;
  if (mysql != nullptr && mariadb_get_infov(mysql, MARIADB_CONNECTION_HOST, &host) == 0 &&
      mariadb_get_infov(mysql, MARIADB_CONNECTION_PORT, &address.port) == 0 &&
      mariadb_get_infov(mysql, MARIADB_CONNECTION_SCHEMA, &schema) == 0) {
    address.host = host != nullptr ? host : "";
    address.database = schema != nullptr ? schema : "";
  }
  return Place(address);
}

bool Report_failed(MYSQL_STMT* statement, std::string_view step) {
  const unsigned code = mysql_stmt_errno(statement);
  diagnostics::Report(
      {"mysql", Place_of(statement), Step_of(step, code), code, mysql_stmt_error(statement)});
  return false;
}

// Drops a connection whose failure was not the query's own (see
// Mysql_failure); true when it did.
bool Lose_on(Connection& connection, unsigned code) {
  switch (Classify_mysql_error(code)) {
    case Mysql_failure::query:
      return false;
    case Mysql_failure::connection:
      connection.lose();
      return true;
    case Mysql_failure::stream:
      connection.lose_trust();
      return true;
  }
  return false;
}

// Nothing more is due once an answer was read whole: bytes the client holds
// beyond it, or a further result announced, say that the server sent more
// than it was asked (a result ended early by a marker, its rest behind).
bool Answer_ended(MYSQL* mysql) {
  return mariadb_unread_bytes(mysql) == 0 && !mysql_more_results(mysql);
}

// Whether the server's bytes wait on the socket, looked at without waiting.
enum class Socket_state { quiet, bytes, closed };
Socket_state Look_at_socket(MYSQL* mysql) {
  const my_socket socket = mysql_get_socket(mysql);
  if (socket < 0) return Socket_state::closed;
  char byte = 0;
  const ssize_t got = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (got > 0) return Socket_state::bytes;
  return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? Socket_state::quiet
                                                              : Socket_state::closed;
}

// The C client ends every text at its first NUL byte, which would reach
// another user, server or database than the one named.
bool Holds_nul(const Mysql_address& address) {
  for (const std::string* text :
       {&address.user, &address.password.text(), &address.host, &address.database}) {
    if (text->find('\0') != std::string::npos) return true;
  }
  return false;
}

// A wait's bound in the client's whole seconds: what is left of the
// request's deadline, rounded up, so that the deadline, not the client,
// ends a slow statement.
unsigned Wait_seconds() {
  const std::optional<std::chrono::milliseconds> left = Request_time_left();
  if (!left) return kWaitSecondsOutsideRequest;
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(*left).count();
  return static_cast<unsigned>(std::max<long long>(seconds, 1));
}

// TCP even for "localhost" (no socket file), utf8mb4, bounded waits, and no
// option files: only what the settings say.
void Set_client_options(MYSQL* mysql, unsigned connect_seconds, unsigned wait_seconds) {
  const unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(mysql, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_options(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &connect_seconds);
  mysql_options(mysql, MYSQL_OPT_READ_TIMEOUT, &wait_seconds);
  mysql_options(mysql, MYSQL_OPT_WRITE_TIMEOUT, &wait_seconds);
  mysql_options(mysql, MARIADB_OPT_RESTRICTED_AUTH, kLoginMethods);
}

// TLS is always asked for. Without a CA file (PREFERRED, REQUIRED) the
// server is not checked: that keeps the traffic from eavesdroppers, not
// from an impostor. With one, the library checks the chain against that
// file alone (it reads the system's store only when asked to verify
// without a CA file, which never happens here), and with
// VERIFY_SERVER_CERT also the host name, or address, against the
// certificate's names. A failed check ends the connection before any
// login data is sent.
bool Set_tls_options(MYSQL* mysql, const Tls_options& tls) {
  const my_bool use_tls = 1;
  const my_bool required = tls.mode != Tls_mode::preferred;
  const my_bool check_host = tls.mode == Tls_mode::verify_identity;
  // "Enforce" asks for TLS without demanding it; "required" (a local
  // option of the vendored library) demands it.
  bool set = mysql_options(mysql, MYSQL_OPT_SSL_ENFORCE, &use_tls) == 0 &&
             mysql_options(mysql, MARIADB_OPT_TLS_REQUIRED, &required) == 0 &&
             mysql_options(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &check_host) == 0;
  if (set && !tls.ca_file.empty()) {
    set = mysql_options(mysql, MYSQL_OPT_SSL_CA, tls.ca_file.c_str()) == 0;
  }
  if (set && !tls.server_public_key_file.empty()) {
    set = mysql_options(mysql, MYSQL_SERVER_PUBLIC_KEY, tls.server_public_key_file.c_str()) == 0;
  }
  return set;
}

// The TLS settings of the environment, or none after the log's line.
std::optional<Tls_options> Tls_options_of_environment(const Mysql_address& address) {
  Tls_options_read tls =
      Read_tls_options([](const char* name) -> const char* { return std::getenv(name); });
  if (!tls.options) {
    diagnostics::Report({"mysql", Place(address), "tls-options", tls.code, tls.message});
  }
  return std::move(tls.options);
}

// KILL's answer for a session that no longer exists (ER_NO_SUCH_THREAD).
constexpr unsigned kNoSuchThread = 1094;

// Stops what the server runs for session `thread` of a request given up:
// KILL QUERY, sent over a short connection of its own with the same
// settings, as the same user, who may stop their own statements. Each of
// its waits is short, and the request's grace bounds the whole.
void Cancel_on_server(const Mysql_address& address, unsigned long thread) {
  const std::optional<Tls_options> tls = Tls_options_of_environment(address);
  if (!tls) return;
  MYSQL* mysql = mysql_init(nullptr);
  if (mysql == nullptr) return;
  Set_client_options(mysql, kCancelWaitSeconds, kCancelWaitSeconds);
  const std::string kill = "KILL QUERY " + std::to_string(thread);
  const bool connected =
      Set_tls_options(mysql, *tls) &&
      mysql_real_connect(mysql, address.host.c_str(), address.user.c_str(),
                         address.password.c_str(), nullptr, address.port, nullptr, 0) != nullptr;
  const bool killed = connected && mysql_real_query(mysql, kill.data(), kill.size()) == 0;
  if (killed) {
    diagnostics::Report({"mysql", Place(address), "cancel", 0,
                         "the request was given up: its statement was cancelled on the server"});
  } else if (connected && mysql_errno(mysql) == kNoSuchThread) {
    // The server noticed the session's socket shut and ended it first:
    // nothing of it runs.
    diagnostics::Report({"mysql", Place(address), "cancel", 0,
                         "the request was given up: its session had already ended on the server"});
  } else {
    Report(address, "cancel", mysql);
  }
  mysql_close(mysql);
}

// Shuts the socket down: the wait on it ends at once, whatever the client
// was doing. Async-signal-safe.
void Shut_down(void* socket) noexcept { ::shutdown(*static_cast<my_socket*>(socket), SHUT_RDWR); }

void Keep_cancelling(void*) noexcept {}

// The waits of one connection for its server: each bounded by what is left
// of the request's deadline, interrupted when the request is given up, and
// then what the server still runs for it cancelled. Once given up, the
// connection asks nothing more.
class Server_waits {
 public:
  explicit Server_waits(const Mysql_address& address) : address_(address) {}

  // Once connected: the kernel's probes on, and the waits' current bound.
  void attach(MYSQL* mysql, unsigned wait_seconds) {
    mysql_ = mysql;
    socket_ = mysql_get_socket(mysql);
    wait_seconds_ = wait_seconds;
    const int on = 1;
    ::setsockopt(socket_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(socket_, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleSeconds,
                 sizeof kKeepAliveIdleSeconds);
    ::setsockopt(socket_, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalSeconds,
                 sizeof kKeepAliveIntervalSeconds);
    ::setsockopt(socket_, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof kKeepAliveProbes);
  }
  void detach() { mysql_ = nullptr; }

  // Runs `ask`, which sends to the server and waits for its answer, and says
  // whether it succeeded. One that fails because the request was given up
  // meanwhile, or passed its deadline, cancels on the server what it asked.
  template <typename Ask>
  bool wait_for(Ask ask) {
    if (given_up_ || Request_given_up()) {
      given_up_ = true;
      return false;
    }
    bound_by_deadline();
    bool answered = false;
    bool interrupted = false;
    {
      const Database_wait wait(&Shut_down, &socket_);
      answered = ask();
      interrupted = wait.interrupted();
    }
    if (answered) return true;
    const std::optional<std::chrono::milliseconds> left = Request_time_left();
    if (interrupted || (left && left->count() == 0)) {
      given_up_ = true;
      {
        // Giving up now (the deadline's signal after the client's own
        // time-out, say) lets the cancel finish within the grace.
        const Database_wait cancelling(&Keep_cancelling, nullptr);
        Cancel_on_server(address_, mysql_thread_id(mysql_));
      }
      if (!interrupted) Give_up_request(Give_up_cause::deadline);
    }
    return false;
  }

  // Whether a wait failed because the request was given up: the failure is
  // not the server's, and the connection is done.
  bool given_up() const { return given_up_; }

 private:
  void bound_by_deadline() {
    const unsigned seconds = Wait_seconds();
    if (seconds == wait_seconds_) return;
    ma_pvio_set_timeout(mysql_->net.pvio, PVIO_READ_TIMEOUT, static_cast<int>(seconds));
    ma_pvio_set_timeout(mysql_->net.pvio, PVIO_WRITE_TIMEOUT, static_cast<int>(seconds));
    wait_seconds_ = seconds;
  }

  const Mysql_address& address_;
  MYSQL* mysql_ = nullptr;
  my_socket socket_ = -1;
  unsigned wait_seconds_ = 0;
  bool given_up_ = false;
};

// The value of one parameter as the client reads it: a description that
// points into the Statement's own copy, read at execute.
MYSQL_BIND Describe(const Parameter& parameter, unsigned long& length) {
  MYSQL_BIND bind{};
  switch (parameter.kind) {
    case Parameter::Kind::unbound:
      bind.buffer_type = MYSQL_TYPE_NULL;
      break;
    case Parameter::Kind::text:
      length = parameter.text.size();
      bind.buffer_type = MYSQL_TYPE_STRING;
      // The client only reads an input buffer.
      bind.buffer = const_cast<char*>(parameter.text.data());
      bind.buffer_length = length;
      bind.length = &length;
      break;
    case Parameter::Kind::integer:
      bind.buffer_type = MYSQL_TYPE_LONGLONG;
      bind.buffer = const_cast<std::int64_t*>(&parameter.integer);
      break;
  }
  return bind;
}

// The server's ids of the statements open on one connection. A prepare
// reply that names an id already in use was damaged on its way: each run of
// the statement would run another one.
class Statement_ids {
 public:
  bool claim(unsigned long id) {
    if (std::find(ids_.begin(), ids_.end(), id) != ids_.end()) return false;
    ids_.push_back(id);
    return true;
  }
  void release(unsigned long id) {
    const auto found = std::find(ids_.begin(), ids_.end(), id);
    if (found != ids_.end()) ids_.erase(found);
  }

 private:
  // A connection holds a few dozen statements at most.
  std::vector<unsigned long> ids_;
};

// How a statement reaches the server the first time it runs.
enum class First_run {
  direct,            // prepared and run in one request (MariaDB 10.2 and later)
  prepare_then_run,  // two requests (MySQL servers)
};

class Mysql_statement final : public Backend_statement {
 public:
  // Nothing is sent yet: the text goes to the server with the first run.
  Mysql_statement(MYSQL_STMT* statement, std::string_view text, First_run first_run,
                  Connection& connection, Statement_ids& ids, Server_waits& waits)
      : statement_(statement),
        connection_(connection),
        ids_(ids),
        waits_(waits),
        text_(text),
        parameter_count_(Count_placeholders(text)),
        first_run_(first_run) {}
  ~Mysql_statement() override {
    if (prepared_) ids_.release(statement_->stmt_id);
    mysql_stmt_close(statement_);
  }

  int parameter_count() const override { return parameter_count_; }

  bool run(std::span<const Parameter> parameters, int column_count) override {
    finish();
    if (!(prepared_ ? execute(parameters) : prepare_and_execute(parameters))) return false;
    // Buffered on the client: the connection is free again for the next
    // statement while this result is still being read.
    if (!waits_.wait_for([&] { return mysql_stmt_store_result(statement_) == 0; })) {
      return failed("read");
    }
    if (!Answer_ended(statement_->mysql)) {
      return distrusted("read", "the server sent more than the statement's answer");
    }
    const unsigned field_count = mysql_stmt_field_count(statement_);
    if (field_count < static_cast<unsigned>(column_count)) {
      finish();
      return false;
    }
    column_count_ = static_cast<unsigned>(column_count);
    return bind_results(field_count) || failed("bind");
  }

  Cursor_step fetch(std::vector<std::string>& columns) override {
    const int fetched = mysql_stmt_fetch(statement_);
    if (fetched == MYSQL_NO_DATA) return Cursor_step::end;
    if (fetched != 0 && fetched != MYSQL_DATA_TRUNCATED) {
      failed("fetch");
      return Cursor_step::failed;
    }
    columns.resize(column_count_);
    for (unsigned column = 0; column < column_count_; ++column) {
      Result_column& result = results_[column];
      if (result.is_null) return Cursor_step::unreadable_row;
      if (result.length <= kColumnBufferBytes) {
        columns[column].assign(result.buffer.data(), result.length);
      } else if (!fetch_whole(column, columns[column])) {
        failed("fetch");
        return Cursor_step::failed;
      }
    }
    return Cursor_step::row;
  }

  void finish() override {
    if (prepared_) mysql_stmt_free_result(statement_);
  }

 private:
  struct Result_column {
    std::array<char, kColumnBufferBytes> buffer{};
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool truncated = 0;
  };

  // Logs the failure; one of the connection itself loses the connection, as
  // does giving the request up.
  bool failed(std::string_view step) {
    if (waits_.given_up()) {
      connection_.lose();
      return false;
    }
    Report_failed(statement_, step);
    Lose_on(connection_, mysql_stmt_errno(statement_));
    return false;
  }

  // The server's answer does not fit the statement the client sent: nothing
  // more on the connection can be trusted.
  bool distrusted(std::string_view step, std::string_view why) {
    diagnostics::Report({"mysql", Place_of(statement_), step, 0, why});
    connection_.lose_trust();
    return false;
  }

  // The first run's prepare was answered: the statement has its server id.
  bool numbered() {
    if (!ids_.claim(statement_->stmt_id)) {
      return distrusted("prepare", "the server numbered the statement with an id already in use");
    }
    prepared_ = true;
    return true;
  }

  // The descriptions of the values, pointing into the Statement's own copy;
  // they need to live only until the execute has sent them.
  struct Bound_values {
    std::vector<unsigned long> lengths;
    std::vector<MYSQL_BIND> binds;

    explicit Bound_values(std::span<const Parameter> parameters)
        : lengths(parameters.size()), binds(parameters.size()) {
      for (std::size_t index = 0; index < parameters.size(); ++index) {
        binds[index] = Describe(parameters[index], lengths[index]);
      }
    }
  };

  bool bind(Bound_values& values) {
    return values.binds.empty() || mysql_stmt_bind_param(statement_, values.binds.data()) == 0;
  }

  bool execute(std::span<const Parameter> parameters) {
    Bound_values values(parameters);
    if (!bind(values) || !waits_.wait_for([&] { return mysql_stmt_execute(statement_) == 0; })) {
      return failed("execute");
    }
    return true;
  }

  // The first run: the values must be bound before the server has counted
  // the text's marks, so the client is told how many there are; it fails
  // the run when the server counts otherwise.
  bool prepare_and_execute(std::span<const Parameter> parameters) {
    if (first_run_ == First_run::prepare_then_run) {
      if (!waits_.wait_for(
              [&] { return mysql_stmt_prepare(statement_, text_.data(), text_.size()) == 0; })) {
        return failed("prepare");
      }
      if (mysql_stmt_param_count(statement_) != static_cast<unsigned long>(parameter_count_)) {
        return distrusted("prepare", "the server counted the statement's values otherwise");
      }
      return numbered() && execute(parameters);
    }
    unsigned int count = static_cast<unsigned int>(parameter_count_);
    Bound_values values(parameters);
    if (mysql_stmt_attr_set(statement_, STMT_ATTR_PREBIND_PARAMS, &count) != 0 || !bind(values)) {
      return failed("prepare");
    }
    if (!waits_.wait_for([&] {
          return mariadb_stmt_execute_direct(statement_, text_.data(), text_.size()) == 0;
        })) {
      // The statement is numbered by the server's answer to the prepare:
      // without one, the prepare is what failed.
      return failed(Server_numbered() ? "execute" : "prepare");
    }
    return numbered();
  }

  bool Server_numbered() const { return statement_->stmt_id != static_cast<unsigned long>(-1); }

  // Every column as text, whatever its type: integers arrive as digits.
  bool bind_results(unsigned field_count) {
    if (field_count == 0) return true;
    results_.resize(field_count);
    result_binds_.assign(field_count, MYSQL_BIND{});
    for (unsigned column = 0; column < field_count; ++column) {
      Result_column& result = results_[column];
      MYSQL_BIND& bind = result_binds_[column];
      bind.buffer_type = MYSQL_TYPE_STRING;
      bind.buffer = result.buffer.data();
      bind.buffer_length = kColumnBufferBytes;
      bind.length = &result.length;
      bind.is_null = &result.is_null;
      bind.error = &result.truncated;
    }
    return mysql_stmt_bind_result(statement_, result_binds_.data()) == 0;
  }

  // A column that did not fit the buffer, read again whole.
  bool fetch_whole(unsigned column, std::string& value) {
    unsigned long length = results_[column].length;
    value.resize(length);
    MYSQL_BIND bind{};
    bind.buffer_type = MYSQL_TYPE_STRING;
    bind.buffer = value.data();
    bind.buffer_length = length;
    bind.length = &length;
    if (mysql_stmt_fetch_column(statement_, &bind, column, 0) != 0) return false;
    return length == value.size();
  }

  MYSQL_STMT* statement_;
  Connection& connection_;
  Statement_ids& ids_;
  Server_waits& waits_;
  const std::string text_;
  const int parameter_count_;
  const First_run first_run_;
  bool prepared_ = false;
  unsigned column_count_ = 0;
  // Stable addresses while bound: results_ is only resized before binding.
  std::vector<Result_column> results_;
  std::vector<MYSQL_BIND> result_binds_;
};

// MariaDB servers since 10.2 take a prepare and its first run in one
// request; the client says so by the server's extended capabilities.
bool Direct_execution(MYSQL* mysql) {
  unsigned long capabilities = 0;
  unsigned long extended = 0;
  if (mariadb_get_infov(mysql, MARIADB_CONNECTION_SERVER_CAPABILITIES, &capabilities) != 0 ||
      mariadb_get_infov(mysql, MARIADB_CONNECTION_EXTENDED_SERVER_CAPABILITIES, &extended) != 0) {
    return false;
  }
  return (capabilities & CLIENT_MYSQL) == 0 &&
         (extended & (MARIADB_CLIENT_STMT_BULK_OPERATIONS >> 32)) != 0;
}

class Mysql_connection final : public Connection {
 public:
  Mysql_connection(Mysql_address address, bool prepare_apart)
      : address_(std::move(address)), prepare_apart_(prepare_apart), waits_(address_) {}
  ~Mysql_connection() override {
    drop_statements();
    close_backend();
  }

 protected:
  bool open() override {
    if (Holds_nul(address_)) return false;
    // First: the key check below would otherwise start OpenSSL with its
    // configuration file.
    if (!library_ready && !Start_library()) return false;
    const std::optional<Tls_options> tls = Tls_options_of_environment(address_);
    if (!tls) return false;
    mysql_ = mysql_init(nullptr);
    if (mysql_ == nullptr) return false;
    const unsigned wait_seconds = Wait_seconds();
    Set_client_options(mysql_, std::min(kConnectTimeoutSeconds, wait_seconds), wait_seconds);
    if (!Set_tls_options(mysql_, *tls)) {
      Report(address_, "tls-options", mysql_);
      close_backend();
      return false;
    }
    const char* database = address_.database.empty() ? nullptr : address_.database.c_str();
    if (mysql_real_connect(mysql_, address_.host.c_str(), address_.user.c_str(),
                           address_.password.c_str(), database, address_.port, nullptr,
                           CLIENT_MULTI_STATEMENTS) == nullptr) {
      Report(address_, "connect", mysql_);
      // A login whose packets came out of order or damaged may well pass on
      // a fresh connection; a refused one would not.
      if (Classify_mysql_error(mysql_errno(mysql_)) == Mysql_failure::stream) lose_trust();
      close_backend();
      return false;
    }
    waits_.attach(mysql_, wait_seconds);
    first_run_ = !prepare_apart_ && Direct_execution(mysql_) ? First_run::direct
                                                             : First_run::prepare_then_run;
    // A server that refuses the snapshot (one without read-only
    // transactions, say) still answers every query, each in a transaction of
    // its own: the run reads on, and in_snapshot() then says no, so nothing
    // is answered from memory.
    snapshot_started_ = start_session();
    if (!snapshot_started_) {
      if (lost()) return false;
      if (!waits_.given_up()) Report(address_, "snapshot", mysql_);
      // Lost as soon as it opened: nothing more can be read on it.
      if (waits_.given_up() || Lose_on(*this, mysql_errno(mysql_))) return false;
    }
    return true;
  }

  // Sends nothing: the text travels with the statement's first run.
  std::unique_ptr<Backend_statement> prepare(std::string_view text) override {
    MYSQL_STMT* statement = mysql_stmt_init(mysql_);
    if (statement == nullptr) {
      Report(address_, "prepare", mysql_);
      lose();  // the client is out of memory
      return nullptr;
    }
    return std::make_unique<Mysql_statement>(statement, text, first_run_, *this, statement_ids_,
                                             waits_);
  }

  bool remote() const override { return true; }
  Dialect dialect() const override { return Dialect::mysql; }

  bool in_snapshot() const override {
    if (!snapshot_started_ || mysql_ == nullptr) return false;
    unsigned int status = 0;
    if (mariadb_get_infov(mysql_, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return false;
    return (status & SERVER_STATUS_IN_TRANS) != 0;
  }

  // The request's statements are closed first, so that no statement id a
  // damaged prepare reply gave can steer a later request; closing waits for
  // no answer, and with direct execution the next request's first run of
  // each statement prepares it in the same request as before. The next
  // snapshot is begun at once, in the same request as the end of this one:
  // its view of the data is taken at its first read, in the next request,
  // which so waits for no extra answer.
  // A server that answers the next snapshot's start but says no transaction
  // is open is not in the state the next request would rely on: the
  // connection is not kept.
  bool renew_snapshot() override {
    drop_statements();
    // The answer to an execute sent with a prepare that failed, if it has
    // not come yet: the server may never send it, so it is not waited for.
    if (!settle_owed_answer()) return false;
    snapshot_started_ = Run_all(kRenewSnapshot, sizeof kRenewSnapshot - 1);
    if (!snapshot_started_ && !lost() && !waits_.given_up()) Report(address_, "snapshot", mysql_);
    return in_snapshot();
  }

  // A server that closed the connection meanwhile (restarted, or its idle
  // time-out passed) has left the end of the stream, or a last error packet,
  // on the socket: anything to read now means it is gone. So has one that
  // sent more than the last request asked, whose bytes the client may hold
  // already: the next command would take them as its answer. Asks the
  // server nothing.
  bool link_still_there() override {
    return mariadb_unread_bytes(mysql_) == 0 && Look_at_socket(mysql_) == Socket_state::quiet;
  }

  // Before the reply: one look at the socket, no request to the server. An
  // answer still owed is read if it has come (its bytes are not stray); one
  // that has not is left, and renew_snapshot does not keep the connection.
  void look_for_stray_bytes() override {
    if (mariadb_answer_owed(mysql_) && !settle_owed_answer()) {
      if (mysql_get_socket(mysql_) < 0) stray("the answer owed to a failed prepare's execute");
      return;
    }
    if (mariadb_unread_bytes(mysql_) != 0 || Look_at_socket(mysql_) == Socket_state::bytes) {
      stray("the server sent more than the request asked");
    }
  }

  void close_backend() override {
    if (mysql_ != nullptr) mysql_close(mysql_);
    mysql_ = nullptr;
    waits_.detach();
    snapshot_started_ = false;
  }

 private:
  // Nothing from the host: OpenSSL reads no configuration file (one could
  // name modules to load), and the library no service database.
  static bool Start_library() {
    if (OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) return false;
    mysql_port = kLibraryDefaultPort;
    if (mysql_library_init(0, nullptr, nullptr) != 0) return false;
    library_ready = true;
    return true;
  }

  // The session's settings and the snapshot, in one request; every result
  // is read so that the connection is ready for the next.
  bool start_session() { return Run_all(kStartSession, sizeof kStartSession - 1); }

  bool Run_all(const char* statements, unsigned long length) {
    const bool answered = waits_.wait_for([&] {
      if (mysql_real_query(mysql_, statements, length) != 0) return false;
      int more = 0;
      do {
        if (MYSQL_RES* result = mysql_store_result(mysql_)) mysql_free_result(result);
        more = mysql_next_result(mysql_);
      } while (more == 0);
      return more == -1;
    });
    if (!answered) return false;
    if (Answer_ended(mysql_)) return true;
    stray("the server sent more than the session's answers");
    return false;
  }

  // Reads the owed answer once it has come; false while it has not, or when
  // it was not the error due (the connection is then closed).
  bool settle_owed_answer() {
    if (!mariadb_answer_owed(mysql_)) return true;
    if (mariadb_unread_bytes(mysql_) == 0 && Look_at_socket(mysql_) != Socket_state::bytes) {
      return false;
    }
    return waits_.wait_for([&] { return mariadb_read_owed_answer(mysql_) == 0; });
  }

  // A stream that said more than it was asked: nothing read on it can be
  // trusted.
  void stray(std::string_view why) {
    diagnostics::Report({"mysql", Place(address_), "read", 0, why});
    lose_trust();
  }

  Mysql_address address_;
  bool prepare_apart_;
  MYSQL* mysql_ = nullptr;
  Statement_ids statement_ids_;
  Server_waits waits_;
  First_run first_run_ = First_run::prepare_then_run;
  bool snapshot_started_ = false;
};

}  // namespace

std::unique_ptr<Connection> Make_connection(const Mysql_address& address,
                                            const Connection_options& options) {
  return std::make_unique<Mysql_connection>(address, options.prepare_mysql_statements_apart);
}

void End_mysql_library() {
  if (!library_ready) return;
  mysql_library_end();
  library_ready = false;
}

}  // namespace sql
