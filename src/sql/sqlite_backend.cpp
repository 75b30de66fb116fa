// The SQLite back end: a database file opened at the first prepare, read
// inside one deferred transaction so that the whole run sees one snapshot.
// A request given up (its deadline) stops the engine's work on the file:
// the step in progress is interrupted, and no step runs after it.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/diagnostics.h"
#include "platform/file_identity.h"
#include "platform/request_guard.h"
#include "sql/connection.h"

namespace sql {
namespace {

constexpr int kBusyTimeoutMs = 5000;
// How many of the engine's instructions run between two looks at whether
// the request was given up: a few microseconds' work.
constexpr int kInstructionsBetweenLooks = 1000;

// Whether a text bound to "column = ?" stays that text, by SQLite's rules for
// a column's affinity from its declared type: yes for TEXT affinity, and for
// BLOB (none); no for INTEGER, REAL and NUMERIC, which turn "1" and "1.0"
// into one number.
bool Text_stays_text(const char* declared_type) {
  std::string type = declared_type != nullptr ? declared_type : "";
  for (char& c : type) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const auto has = [&](std::string_view part) { return type.find(part) != std::string::npos; };
  if (has("int")) return false;
  return has("char") || has("clob") || has("text") || has("blob") || type.empty();
}

// SQLite reads a name that starts with "file:" as a URI (this build has URI
// names on by default) and ":memory:" as no file at all; a leading "./" keeps
// them plain file names in the working directory.
std::string Plain_file_name(const std::string& path) {
  if (path.rfind("file:", 0) == 0 || path == ":memory:") return "./" + path;
  return path;
}

bool Missing(const std::string& file_name) {
  struct stat status {};
  return ::stat(file_name.c_str(), &status) != 0 && errno == ENOENT;
}

// SQLite's own allocator, wrapped so that running out of memory inside SQLite
// ends the request as it does in the program's code (through the new-handler
// that the request set up) instead of cutting a list short.
sqlite3_mem_methods library_allocator{};

void Out_of_memory() {
  if (const std::new_handler handler = std::get_new_handler()) handler();
}

void* Allocate(int bytes) {
  void* memory = library_allocator.xMalloc(bytes);
  if (memory == nullptr) Out_of_memory();
  return memory;
}

void* Reallocate(void* old, int bytes) {
  void* memory = library_allocator.xRealloc(old, bytes);
  if (memory == nullptr) Out_of_memory();
  return memory;
}

void Wrap_library_allocator() {
  if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &library_allocator) != SQLITE_OK) return;
  sqlite3_mem_methods wrapped = library_allocator;
  wrapped.xMalloc = Allocate;
  wrapped.xRealloc = Reallocate;
  sqlite3_config(SQLITE_CONFIG_MALLOC, &wrapped);
}

// The program has one thread, so SQLite's mutexes and memory statistics only
// cost time. The settings must come before the library's first use; in a
// program that used SQLite before (a test, say) they are refused, harmlessly.
void Configure_library_once() {
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_SINGLETHREAD);
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    // No bulk allocation of pages ahead (twenty by default, each one touched
    // to link it in): a request reads a few pages, each allocated as it is met.
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    Wrap_library_allocator();
    return true;
  }();
  (void)configured;
}

// For the operator's log: what failed, with the library's code and message.
void Report(sqlite3* db, std::string_view file, std::string_view step) {
  const char* name = file.empty() && db != nullptr ? sqlite3_db_filename(db, "main") : nullptr;
  diagnostics::Report({"sqlite", name != nullptr ? name : file, step, sqlite3_extended_errcode(db),
                       sqlite3_errmsg(db)});
}

// Failures of the file and its storage rather than of the query: an I/O
// error, a damaged file or one that is no database, a full disk, no memory,
// a file (a journal, say) that would not open, or a writer that held the
// lock past the busy time-out; and work stopped because the request was
// given up. A query that meets one tells nothing about the data.
bool Is_storage_error(int code) {
  switch (code & 0xff) {  // the primary code of an extended one
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FULL:
    case SQLITE_NOMEM:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_BUSY:
    case SQLITE_INTERRUPT:
      return true;
    default:
      return false;
  }
}

// Interrupts the engine's work on the connection. sqlite3_interrupt only
// sets a flag, so a signal handler may call it.
void Interrupt(void* db) noexcept { sqlite3_interrupt(static_cast<sqlite3*>(db)); }

// The engine's look between instructions: the interrupt alone misses a
// statement that starts just after it, as the engine clears the flag when
// no statement runs.
int Stop_if_given_up(void*) { return Request_given_up() ? 1 : 0; }

// One step of the engine, which a request given up stops.
int Step(sqlite3_stmt* statement) {
  const Database_wait wait(&Interrupt, sqlite3_db_handle(statement));
  return sqlite3_step(statement);
}

class Sqlite_statement final : public Backend_statement {
 public:
  Sqlite_statement(sqlite3_stmt* statement, Connection& connection)
      : statement_(statement), connection_(connection) {}
  ~Sqlite_statement() override { sqlite3_finalize(statement_); }

  int parameter_count() const override { return sqlite3_bind_parameter_count(statement_); }

  // Takes the first step at once, so that a statement that cannot run
  // gives no cursor; fetch() then starts from that step.
  bool run(std::span<const Parameter> parameters, int column_count) override {
    finish();
    if (sqlite3_column_count(statement_) < column_count) return false;
    column_count_ = column_count;
    sqlite3_clear_bindings(statement_);  // unbound positions run as NULL
    for (std::size_t index = 0; index < parameters.size(); ++index) {
      if (!bind(static_cast<int>(index) + 1, parameters[index])) return false;
    }
    const int step = Step(statement_);
    if (step != SQLITE_ROW && step != SQLITE_DONE) {
      step_failed();
      sqlite3_reset(statement_);
      return false;
    }
    pending_step_ = step;
    return true;
  }

  Cursor_step fetch(std::vector<std::string>& columns) override {
    // Stepping past the end would start the query over.
    if (at_end_) return Cursor_step::end;
    const int step = pending_step_ != 0 ? pending_step_ : Step(statement_);
    pending_step_ = 0;
    if (step != SQLITE_ROW) at_end_ = true;
    if (step == SQLITE_DONE) return Cursor_step::end;
    if (step != SQLITE_ROW) {
      step_failed();
      return Cursor_step::failed;
    }
    columns.resize(column_count_);
    for (int column = 0; column < column_count_; ++column) {
      if (sqlite3_column_type(statement_, column) == SQLITE_NULL) {
        return Cursor_step::unreadable_row;
      }
      const unsigned char* text = sqlite3_column_text(statement_, column);
      if (text == nullptr) return Cursor_step::failed;  // out of memory
      const int length = sqlite3_column_bytes(statement_, column);
      columns[column].assign(reinterpret_cast<const char*>(text), length);
    }
    return Cursor_step::row;
  }

  void finish() override {
    sqlite3_reset(statement_);
    pending_step_ = 0;
    at_end_ = false;
  }

 private:
  // Logs the failure; one of the file itself loses the connection.
  void step_failed() {
    sqlite3* db = sqlite3_db_handle(statement_);
    Report(db, "", "step");
    if (Is_storage_error(sqlite3_extended_errcode(db))) connection_.lose();
  }

  // A copy of the value, so that the Statement may bind anew while a cursor
  // of this run is still being read.
  bool bind(int position, const Parameter& parameter) {
    switch (parameter.kind) {
      case Parameter::Kind::unbound:
        return true;
      case Parameter::Kind::text: {
        const std::string& text = parameter.text;
        if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
        // c_str() is never null: a null pointer would bind NULL, not "".
        return sqlite3_bind_text(statement_, position, text.c_str(), static_cast<int>(text.size()),
                                 SQLITE_TRANSIENT) == SQLITE_OK;
      }
      case Parameter::Kind::integer:
        return sqlite3_bind_int64(statement_, position, parameter.integer) == SQLITE_OK;
    }
    return false;
  }

  sqlite3_stmt* statement_;
  Connection& connection_;
  int column_count_ = 0;
  int pending_step_ = 0;  // the step run() took and fetch() has not used
  bool at_end_ = false;
};

class Sqlite_connection final : public Connection {
 public:
  Sqlite_connection(std::string path, bool read_only)
      : path_(std::move(path)), read_only_(read_only) {}
  ~Sqlite_connection() override {
    drop_statements();
    close_backend();
  }

 protected:
  bool open() override {
    // The C interface ends a name at its first NUL byte, which would open
    // another file than the one named.
    if (path_.find('\0') != std::string::npos) {
      diagnostics::Report({"sqlite", path_, "open", 0, "the file name holds a NUL byte"});
      return false;
    }
    Configure_library_once();
    const std::string file_name = Plain_file_name(path_);
    const bool created = !read_only_ && Missing(file_name);
    const int access =
        read_only_ ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    const int opened =
        sqlite3_open_v2(file_name.c_str(), &db_, access | SQLITE_OPEN_NOMUTEX, nullptr);
    if (opened != SQLITE_OK) {
      Report(db_, path_, "open");
      close_backend();
      return false;
    }
    // As the wiki server expects, a missing file is created, empty: then the
    // settings or the working directory are most likely wrong.
    if (created) {
      diagnostics::Report({"sqlite", path_, "open", 0,
                           "the file did not exist and was created empty: check \"name\" and "
                           "the working directory"});
    }
    // A reader never checkpoints a WAL into the file, not even when it closes
    // last: the file stays byte for byte what the wiki server wrote.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    sqlite3_progress_handler(db_, kInstructionsBetweenLooks, Stop_if_given_up, nullptr);
    file_identity_ = Identity_of(file_name);
    begin_snapshot();
    return true;
  }

  // Ends the read transaction and drops the pages read: the next request
  // reads the file as a fresh run would, even pages changed behind SQLite's
  // back (a damaged disk, a copy over the file). The next transaction is
  // deferred, so nothing is locked while the co-process waits for its next
  // request, and the wiki's writer can checkpoint meanwhile.
  bool renew_snapshot() override {
    exact_keys_.clear();  // the next request reads the schema afresh
    indexed_keys_.clear();
    if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_db_release_memory(db_);
    if (sqlite3_get_autocommit(db_) == 0) return false;
    begin_snapshot();
    return true;
  }

  // Still the file at the path: one that was replaced (a restore, a rename
  // over it) or deleted is opened anew, as a fresh run would open it.
  bool link_still_there() override {
    const std::optional<File_identity> now = Identity_of(Plain_file_name(path_));
    return now && file_identity_ && now->same_file(*file_identity_);
  }

  std::unique_ptr<Backend_statement> prepare(std::string_view text) override {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return nullptr;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, text.data(), static_cast<int>(text.size()), &statement, nullptr) !=
            SQLITE_OK ||
        statement == nullptr) {
      Report(db_, path_, "prepare");
      if (Is_storage_error(sqlite3_extended_errcode(db_))) lose();
      sqlite3_finalize(statement);
      return nullptr;
    }
    // The program only reads; a text that would write is refused.
    if (!sqlite3_stmt_readonly(statement)) {
      diagnostics::Report({"sqlite", path_, "prepare", 0, "a statement that would write"});
      sqlite3_finalize(statement);
      return nullptr;
    }
    return std::make_unique<Sqlite_statement>(statement, *this);
  }

  // A query costs no request: the file is read in this process.
  bool remote() const override { return false; }
  Dialect dialect() const override { return Dialect::sqlite; }

  // A binary collation on a column whose affinity leaves texts alone, in a
  // file that stores its texts as UTF-8 (in UTF-16, different invalid UTF-8
  // keys could convert to one text).
  bool key_compares_by_bytes(std::string_view table, std::string_view column) override {
    if (db_ == nullptr || !Stores_utf8()) return false;
    std::string key(table);
    key += '\0';
    key += column;
    if (const auto known = exact_keys_.find(key); known != exact_keys_.end()) return known->second;
    const std::string table_name(table);
    const std::string column_name(column);
    const char* declared_type = nullptr;
    const char* collation = nullptr;
    const bool exact = sqlite3_table_column_metadata(
                           db_, nullptr, table_name.c_str(), column_name.c_str(), &declared_type,
                           &collation, nullptr, nullptr, nullptr) == SQLITE_OK &&
                       collation != nullptr && sqlite3_stricmp(collation, "BINARY") == 0 &&
                       Text_stays_text(declared_type);
    exact_keys_.emplace(std::move(key), exact);
    return exact;
  }

  // An index that covers every row (no partial one) and leads with the
  // columns, each compared as the column compares it: the planner can probe
  // it for the columns' values.
  bool keys_indexed(std::string_view table, std::span<const std::string_view> columns) override {
    if (db_ == nullptr || columns.empty()) return false;
    std::string key(table);
    for (const std::string_view column : columns) {
      key += '\0';
      key += column;
    }
    if (const auto known = indexed_keys_.find(key); known != indexed_keys_.end()) {
      return known->second;
    }
    const bool indexed = Leading_index_exists(std::string(table), columns);
    indexed_keys_.emplace(std::move(key), indexed);
    return indexed;
  }

  bool in_snapshot() const override { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

  void close_backend() override {
    // Any statement still held elsewhere keeps the file open until it is
    // finalised; the open read transaction ends with the connection.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    stores_utf8_.reset();
    exact_keys_.clear();
    indexed_keys_.clear();
  }

 private:
  // Deferred: nothing is locked until the first read takes the snapshot.
  // Should BEGIN fail (out of memory, say), every query still answers, each
  // in a transaction of its own; in_snapshot() then says no, so nothing is
  // answered from memory.
  void begin_snapshot() { sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr); }

  // A statement of the schema's pragmas, finalised when it goes.
  struct Schema_statement {
    sqlite3_stmt* statement = nullptr;
    ~Schema_statement() { sqlite3_finalize(statement); }
  };

  static std::string Text_column(sqlite3_stmt* statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    return text != nullptr ? reinterpret_cast<const char*>(text) : "";
  }

  // The collation `column` of `table` compares by; empty when unknown.
  std::string Column_collation(const std::string& table, std::string_view column) {
    const std::string column_name(column);
    const char* collation = nullptr;
    if (sqlite3_table_column_metadata(db_, nullptr, table.c_str(), column_name.c_str(), nullptr,
                                      &collation, nullptr, nullptr, nullptr) != SQLITE_OK ||
        collation == nullptr) {
      return "";
    }
    return collation;
  }

  bool Leading_index_exists(const std::string& table, std::span<const std::string_view> columns) {
    Schema_statement indexes;
    if (sqlite3_prepare_v2(db_, "select name from pragma_index_list(?1) where partial = 0", -1,
                           &indexes.statement, nullptr) != SQLITE_OK ||
        sqlite3_bind_text(indexes.statement, 1, table.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK) {
      return false;
    }
    while (sqlite3_step(indexes.statement) == SQLITE_ROW) {
      if (Index_leads_with(table, Text_column(indexes.statement, 0), columns)) return true;
    }
    return false;
  }

  bool Index_leads_with(const std::string& table, const std::string& index,
                        std::span<const std::string_view> columns) {
    Schema_statement parts;
    if (sqlite3_prepare_v2(db_,
                           "select name, coll from pragma_index_xinfo(?1) where key = 1 order by "
                           "seqno",
                           -1, &parts.statement, nullptr) != SQLITE_OK ||
        sqlite3_bind_text(parts.statement, 1, index.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK) {
      return false;
    }
    std::vector<std::string_view> left(columns.begin(), columns.end());
    while (!left.empty() && sqlite3_step(parts.statement) == SQLITE_ROW) {
      // An expression's part has no name, and matches no column.
      const std::string name = Text_column(parts.statement, 0);
      const auto found = std::find(left.begin(), left.end(), name);
      if (found == left.end()) return false;
      if (sqlite3_stricmp(Text_column(parts.statement, 1).c_str(),
                          Column_collation(table, name).c_str()) != 0) {
        return false;
      }
      left.erase(found);
    }
    return left.empty();
  }

  bool Stores_utf8() {
    if (!stores_utf8_) {
      sqlite3_stmt* statement = nullptr;
      bool utf8 = false;
      if (sqlite3_prepare_v2(db_, "pragma encoding", -1, &statement, nullptr) == SQLITE_OK &&
          sqlite3_step(statement) == SQLITE_ROW) {
        const unsigned char* encoding = sqlite3_column_text(statement, 0);
        utf8 = encoding != nullptr &&
               std::string_view(reinterpret_cast<const char*>(encoding)) == "UTF-8";
      }
      sqlite3_finalize(statement);
      stores_utf8_ = utf8;
    }
    return *stores_utf8_;
  }

  std::string path_;
  bool read_only_;
  sqlite3* db_ = nullptr;
  std::optional<bool> stores_utf8_;
  // Table and column, NUL between them: whether the key compares by bytes.
  std::unordered_map<std::string, bool> exact_keys_;
  // Table and columns, NUL before each column: whether an index leads with
  // them.
  std::unordered_map<std::string, bool> indexed_keys_;
  std::optional<File_identity> file_identity_;
};

}  // namespace

std::unique_ptr<Connection> Make_connection(const Sqlite_file& file,
                                            const Connection_options& options) {
  return std::make_unique<Sqlite_connection>(file.path, options.sqlite_read_only);
}

}  // namespace sql
