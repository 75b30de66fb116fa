// The SQLite back end's own behaviour: the file it creates, the file it
// leaves alone, names that are not plain paths, and a failed open that stays
// failed for the run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "sql/sql.h"
#include "sql/testing.h"
#include "support/scratch_dir.h"
#include "support/wiki_db.h"

namespace {

std::string Bytes_of(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Sql_sqlite : public testing::Test {
 protected:
  std::unique_ptr<Wiki_db> Wiki_with_pages(const std::string& name) const {
    std::unique_ptr<Wiki_db> wiki = Wiki_db::Sqlite((dir_ / name).string());
    for (const char* title : {"a", "b", "c"}) {
      wiki->insert("data", {{"title", title}, {"data", std::string("text ") + title}});
    }
    return wiki;
  }

  const Scratch_dir scratch_;
  const std::filesystem::path dir_ = scratch_.path();
};

TEST_F(Sql_sqlite, AMissingFileIsCreatedEmptyAndEveryPrepareFails) {
  const std::filesystem::path file = dir_ / "missing.db";
  sql::Handle handle = sql::Handle::Open(sql::Data_source::Sqlite(file.string()));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(handle.prepare("select title from data"));
  EXPECT_FALSE(handle.prepare("select data from other where name = 'language'"));
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
}

TEST_F(Sql_sqlite, ReadingLeavesTheFileByteForByteAsItWas) {
  Wiki_with_pages("wiki");
  const std::filesystem::path file = dir_ / "wiki.db";
  const std::string before = Bytes_of(file);
  {
    sql::Handle handle = sql::Handle::Open(sql::Data_source::Sqlite(file.string()));
    std::optional<sql::Statement> list = handle.prepare("select title from data order by title");
    ASSERT_TRUE(list);
    std::optional<sql::Cursor> cursor = list->query(1);
    ASSERT_TRUE(cursor);
    std::vector<std::string> title;
    while (cursor->next(title) == sql::Cursor_step::row) {
      std::optional<sql::Statement> text = handle.prepare("select data from data where title = ?");
      ASSERT_TRUE(text);
      text->bind_text(1, title[0]);
      EXPECT_EQ(text->query_row(1).status, sql::Row_status::row);
    }
  }
  sql::testing::Close_idle_connections();  // as the end of the run would
  EXPECT_EQ(Bytes_of(file), before);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "wiki.db-journal"));
}

TEST_F(Sql_sqlite, TextsThatWouldWriteAreRefused) {
  Wiki_with_pages("wiki");
  const std::filesystem::path file = dir_ / "wiki.db";
  const std::string before = Bytes_of(file);
  sql::Handle handle = sql::Handle::Open(sql::Data_source::Sqlite(file.string()));
  EXPECT_FALSE(handle.prepare("insert into data (title, data) values ('x', 'y')"));
  EXPECT_FALSE(handle.prepare("delete from data"));
  EXPECT_FALSE(handle.prepare("create table more (x)"));
  sql::testing::Close_idle_connections();
  EXPECT_EQ(Bytes_of(file), before);
}

TEST_F(Sql_sqlite, NamesAreFileNamesInTheWorkingDirectory) {
  const std::filesystem::path old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  for (const char* name : {"file:wiki.db?mode=memory", ":memory:"}) {
    sql::Handle handle = sql::Handle::Open(sql::Data_source::Sqlite(name));
    EXPECT_FALSE(handle.prepare("select title from data")) << name;
    EXPECT_TRUE(std::filesystem::exists(dir_ / name)) << name;
  }
  // A name cut short at a NUL byte would open another file.
  sql::Handle cut = sql::Handle::Open(sql::Data_source::Sqlite(std::string("cut\0.db", 7)));
  EXPECT_FALSE(cut.prepare("select 1"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "cut"));
  std::filesystem::current_path(old_cwd);
}

TEST_F(Sql_sqlite, ACursorTellsAFailureFromTheEnd) {
  Wiki_with_pages("wiki");
  sql::Handle handle = sql::Handle::Open(sql::Data_source::Sqlite((dir_ / "wiki.db").string()));
  // The second row overflows while the cursor moves to it.
  std::optional<sql::Statement> statement = handle.prepare(
      "select abs(v) from (select 1 as v union all select -9223372036854775807 - 1)");
  ASSERT_TRUE(statement);
  std::optional<sql::Cursor> cursor = statement->query(1);
  ASSERT_TRUE(cursor);
  std::vector<std::string> columns;
  ASSERT_EQ(cursor->next(columns), sql::Cursor_step::row);
  EXPECT_EQ(columns, std::vector<std::string>{"1"});
  EXPECT_EQ(cursor->next(columns), sql::Cursor_step::failed);
  EXPECT_EQ(cursor->next(columns), sql::Cursor_step::end);
  EXPECT_EQ(statement->query_row(1).status, sql::Row_status::row);
}

TEST_F(Sql_sqlite, AFileThatFailedToOpenStaysFailedForTheRun) {
  Wiki_with_pages("ready");
  const std::filesystem::path file = dir_ / "later" / "wiki.db";
  const sql::Data_source source = sql::Data_source::Sqlite(file.string());
  EXPECT_FALSE(sql::Handle::Open(source).prepare("select title from data"));

  // The file appears in the meantime; this run does not try again.
  std::filesystem::create_directory(dir_ / "later");
  std::filesystem::copy_file(dir_ / "ready.db", file);
  EXPECT_FALSE(sql::Handle::Open(source).prepare("select title from data"));

  sql::testing::Close_idle_connections();  // the next run
  EXPECT_TRUE(sql::Handle::Open(source).prepare("select title from data"));
}

}  // namespace
