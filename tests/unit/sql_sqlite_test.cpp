// The SQLite back end's own behaviour: the file it creates, the file it
// leaves alone, names that are not plain paths, a failed open that stays
// failed for the run, and an I/O error that loses the file for the run.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "entry/run_request.h"
#include "route/request.h"
#include "route/routes.h"
#include "sql/sql.h"
#include "support/scratch_dir.h"
#include "support/stdout_capture.h"
#include "support/wiki_db.h"

namespace {

// Drives the sql layer against real SQLite files in a scratch directory and checks both what comes
// back and what is left on disk. Wiki_db writes the fixture files; a test then opens a handle on
// the connections of a Request, which stands for one run, and prepares statements on it. Failures
// are remembered per run, so a test that needs a fresh start replaces its Request. The last test
// runs a whole route, with its reply written through kStdout.
const Reply_writer kStdout(STDOUT_FILENO, Reply_framing::bare, Early_end_reply::nothing);

std::string Bytes_of(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Sql_sqlite : public testing::Test {
 protected:
  // The name comes without its extension: "wiki" gives wiki.db. Callers that drop the result
  // destroy the Wiki_db at the end of that statement, before they look at the file.
  std::unique_ptr<Wiki_db> Wiki_with_pages(const std::string& name) const {
    std::unique_ptr<Wiki_db> wiki = Wiki_db::Sqlite((dir_ / name).string());
    for (const char* title : {"a", "b", "c"}) {
      wiki->insert("data", {{"title", title}, {"data", std::string("text ") + title}});
    }
    return wiki;
  }

  // Declared before dir_, which is initialised from it.
  const Scratch_dir scratch_;
  const std::filesystem::path dir_ = scratch_.path();
};

TEST_F(Sql_sqlite, AMissingFileIsCreatedEmptyAndEveryPrepareFails) {
  const std::filesystem::path file = dir_ / "missing.db";
  Request run;
  sql::Handle handle =
      sql::Handle::Open(run.connections(), sql::Data_source::Sqlite(file.string()));
  // Opening a handle touches no file; the first prepare does.
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(handle.prepare("select title from data"));
  EXPECT_FALSE(handle.prepare("select data from other where name = 'language'"));
  ASSERT_TRUE(std::filesystem::exists(file));
  // SQLite writes its header with the first change, so a database that was only opened has no
  // bytes.
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
}

TEST_F(Sql_sqlite, ReadingLeavesTheFileByteForByteAsItWas) {
  Wiki_with_pages("wiki");
  const std::filesystem::path file = dir_ / "wiki.db";
  const std::string before = Bytes_of(file);
  {
    Request run;
    sql::Handle handle =
        sql::Handle::Open(run.connections(), sql::Data_source::Sqlite(file.string()));
    std::optional<sql::Statement> list = handle.prepare("select title from data order by title");
    ASSERT_TRUE(list);
    std::optional<sql::Cursor> cursor = list->query(1);
    ASSERT_TRUE(cursor);
    std::vector<std::string> title;
    while (cursor->next(title) == sql::Cursor_step::row) {
      // A second statement runs on the same handle while the outer cursor is still in the middle
      // of its rows.
      std::optional<sql::Statement> text = handle.prepare("select data from data where title = ?");
      ASSERT_TRUE(text);
      text->bind_text(1, title[0]);
      EXPECT_EQ(text->query_row(1).status, sql::Row_status::row);
    }
  }
  EXPECT_EQ(Bytes_of(file), before);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "wiki.db-journal"));
}

TEST_F(Sql_sqlite, TextsThatWouldWriteAreRefused) {
  Wiki_with_pages("wiki");
  const std::filesystem::path file = dir_ / "wiki.db";
  const std::string before = Bytes_of(file);
  {
    Request run;
    sql::Handle handle =
        sql::Handle::Open(run.connections(), sql::Data_source::Sqlite(file.string()));
    EXPECT_FALSE(handle.prepare("insert into data (title, data) values ('x', 'y')"));
    EXPECT_FALSE(handle.prepare("delete from data"));
    EXPECT_FALSE(handle.prepare("create table more (x)"));
  }
  EXPECT_EQ(Bytes_of(file), before);
}

TEST_F(Sql_sqlite, NamesAreFileNamesInTheWorkingDirectory) {
  // The working directory belongs to the whole process, so it is put back at the end; an ASSERT in
  // between would return before that.
  const std::filesystem::path old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  Request run;
  // SQLite itself can read both names as in-memory databases, which leave no file; a file under
  // the literal name shows that neither was taken that way.
  for (const char* name : {"file:wiki.db?mode=memory", ":memory:"}) {
    sql::Handle handle = sql::Handle::Open(run.connections(), sql::Data_source::Sqlite(name));
    EXPECT_FALSE(handle.prepare("select title from data")) << name;
    EXPECT_TRUE(std::filesystem::exists(dir_ / name)) << name;
  }
  // A name cut short at a NUL byte would open another file.
  sql::Handle cut =
      sql::Handle::Open(run.connections(), sql::Data_source::Sqlite(std::string("cut\0.db", 7)));
  // The length of 7 keeps the NUL and the .db after it in the name. The query needs no table, so a
  // missing one cannot explain the failure.
  EXPECT_FALSE(cut.prepare("select 1"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "cut"));
  std::filesystem::current_path(old_cwd);
}

TEST_F(Sql_sqlite, ACursorTellsAFailureFromTheEnd) {
  Wiki_with_pages("wiki");
  Request run;
  sql::Handle handle =
      sql::Handle::Open(run.connections(), sql::Data_source::Sqlite((dir_ / "wiki.db").string()));
  // The second row overflows while the cursor moves to it.
  std::optional<sql::Statement> statement = handle.prepare(
      "select abs(v) from (select 1 as v union all select -9223372036854775807 - 1)");
  ASSERT_TRUE(statement);
  std::optional<sql::Cursor> cursor = statement->query(1);
  ASSERT_TRUE(cursor);
  std::vector<std::string> columns;
  ASSERT_EQ(cursor->next(columns), sql::Cursor_step::row);
  EXPECT_EQ(columns, std::vector<std::string>{"1"});
  // The failure is reported once and the next call gives end, so a caller must act on it when it
  // sees it.
  EXPECT_EQ(cursor->next(columns), sql::Cursor_step::failed);
  EXPECT_EQ(cursor->next(columns), sql::Cursor_step::end);
  EXPECT_EQ(statement->query_row(1).status, sql::Row_status::row);
}

TEST_F(Sql_sqlite, AFileThatFailedToOpenStaysFailedForTheRun) {
  Wiki_with_pages("ready");
  const std::filesystem::path file = dir_ / "later" / "wiki.db";
  const sql::Data_source source = sql::Data_source::Sqlite(file.string());
  std::optional<Request> run(std::in_place);
  // The directory is missing too, so SQLite cannot create the file as it does when only the file
  // is missing.
  EXPECT_FALSE(sql::Handle::Open(run->connections(), source).prepare("select title from data"));

  // The file appears in the meantime; this run does not try again.
  std::filesystem::create_directory(dir_ / "later");
  std::filesystem::copy_file(dir_ / "ready.db", file);
  // This is a new handle, so the failure must be kept by the run's connections.
  EXPECT_FALSE(sql::Handle::Open(run->connections(), source).prepare("select title from data"));

  run.emplace();  // the next run
  EXPECT_TRUE(sql::Handle::Open(run->connections(), source).prepare("select title from data"));
}

// The operating system's file access as SQLite's default, except that reads
// of the chosen pages of a database file fail as a failing disk's would.
class Failing_disk {
 public:
  // Registers itself as SQLite's default, so databases opened by default while the object lives go
  // through Open. instance_ is set before that, since Open and Read depend on it.
  explicit Failing_disk(Sqlite_pages pages) : pages_(std::move(pages)) {
    real_ = sqlite3_vfs_find(nullptr);
    // Copying the whole structure keeps the real szOsFile, which tells SQLite how much room the
    // real xOpen needs for its file object.
    vfs_ = *real_;
    vfs_.zName = "failing_disk";
    vfs_.xOpen = Open;
    instance_ = this;
    sqlite3_vfs_register(&vfs_, 1);
  }
  Failing_disk(const Failing_disk&) = delete;
  Failing_disk& operator=(const Failing_disk&) = delete;
  ~Failing_disk() {
    sqlite3_vfs_unregister(&vfs_);
    // Unregistering the default leaves the choice of a new one to SQLite, so the real one is named
    // explicitly.
    sqlite3_vfs_register(real_, 1);
    instance_ = nullptr;
  }

 private:
  // The real file, with its read method swapped for ours.
  static int Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    const int opened = instance_->real_->xOpen(instance_->real_, name, file, flags, out_flags);
    // Only a main database file is changed; journals and temporary files keep the real methods.
    if (opened == SQLITE_OK && file->pMethods != nullptr && (flags & SQLITE_OPEN_MAIN_DB) != 0) {
      instance_->real_methods_ = file->pMethods;
      // The real table is const and may serve other files, so a copy is altered and this file is
      // pointed at it.
      instance_->methods_ = *file->pMethods;
      instance_->methods_.xRead = Read;
      file->pMethods = &instance_->methods_;
    }
    return opened;
  }

  static int Read(sqlite3_file* file, void* buffer, int bytes, sqlite3_int64 offset) {
    const Sqlite_pages& pages = instance_->pages_;
    // SQLite counts pages from 1: with 4096-byte pages, offset 8192 falls in page 3.
    const long long page = offset / pages.page_size + 1;
    if (std::find(pages.numbers.begin(), pages.numbers.end(), page) != pages.numbers.end()) {
      return SQLITE_IOERR_READ;
    }
    return instance_->real_methods_->xRead(file, buffer, bytes, offset);
  }

  // The static callbacks reach the object through this pointer; it holds one object, so two must
  // not be alive at once.
  static inline Failing_disk* instance_ = nullptr;
  Sqlite_pages pages_;
  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  const sqlite3_io_methods* real_methods_ = nullptr;
  sqlite3_io_methods methods_{};
};

// The route's own query reads sound pages; the requester's lookup meets a
// failing one. The posts read before that are no answer: the route writes
// nothing, and every later read fails at once, on any table.
TEST_F(Sql_sqlite, AnIoErrorLosesTheFileForTheRun) {
  const std::filesystem::path file = dir_ / "wiki.db";
  std::string db_set;
  {
    std::unique_ptr<Wiki_db> wiki = Wiki_db::Sqlite((dir_ / "wiki").string());
    for (const char* id : {"1", "2", "3"}) {
      wiki->insert("topic", {{"code", "1"},
                             {"id", id},
                             {"data", "text"},
                             {"date", "2026"},
                             {"ip", "Alice"},
                             {"block", ""},
                             {"top", ""}});
    }
    wiki->set_user("Alice", "acl", "admin");
    db_set = wiki->db_set_json();
  }
  const Call_arg topic{db_set, R"({"topic_num":"1","ip":"Alice"})"};
  std::optional<Request> run(std::in_place);
  // The sound file is read first, so the empty reply below comes from the failed read and not from
  // the set-up.
  EXPECT_NE(Stdout_of([&] {
              Write_reply(*run, kStdout, 0, Run_route(*Find_route("api_topic"), topic, *run));
            }).find(R"("id":"3")"),
            std::string::npos);
  EXPECT_FALSE(run->connections().transport_failed());
  run.emplace();

  {
    // The page numbers are worked out as an argument, before the constructor makes the failing
    // access the default.
    const Failing_disk disk(Sqlite_table_pages(file.string(), "user_set"));
    EXPECT_EQ(Stdout_of([&] {
                Write_reply(*run, kStdout, 0, Run_route(*Find_route("api_topic"), topic, *run));
              }),
              "");
    EXPECT_TRUE(run->connections().transport_failed());
    sql::Handle handle =
        sql::Handle::Open(run->connections(), sql::Data_source::Sqlite(file.string()));
    // The failing pages were chosen for user_set, so a refusal on topic comes from what the run
    // remembers.
    EXPECT_FALSE(handle.prepare("select id from topic"));
  }
  run.emplace();  // the next run reads again
  EXPECT_FALSE(run->connections().transport_failed());
  EXPECT_TRUE(sql::Handle::Open(run->connections(), sql::Data_source::Sqlite(file.string()))
                  .prepare("select id from topic"));
}

}  // namespace
