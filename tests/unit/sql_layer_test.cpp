// The SQL layer on both back ends, through DB_connect as the routes use it:
// the three outcomes of a single-row read, cursors, parameters, long texts,
// several statements at once and statements reused within a run.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/request_decoder.h"
#include "route/tool/db_connect.h"
#include "sql/sql.h"
#include "support/db_set_forms.h"
#include "support/wiki_db.h"

namespace {

using Parameter = std::variant<std::string, std::int64_t>;

// Runs every test once for each back end named by the parameter. Row and Rows open a handle of
// their own, but all handles of a test read in the same run_, so what one call leaves in the run
// can affect the next; several tests below depend on that.
class Sql_layer : public testing::TestWithParam<std::string> {
 protected:
  // gtest builds a new fixture for each test, so the wiki is made here each time, its name formed
  // from the running test's own.
  void SetUp() override { wiki_ = Make_test_wiki(GetParam(), "sql_" + Current_test_name()); }

  // The leading :: is needed: inside the class a plain Open would find this member, which takes no
  // arguments.
  Db_handle Open() { return ::Open(*run_, *wiki_); }

  // Positions count from 1 in list order, and the type held by each value picks the call: {"a", 3}
  // as text and integer binds text at 1 and a number at 2. An empty list binds nothing.
  static void Bind(sql::Statement& statement, const std::vector<Parameter>& parameters) {
    int position = 1;
    for (const Parameter& parameter : parameters) {
      if (const auto* text = std::get_if<std::string>(&parameter)) {
        statement.bind_text(position++, *text);
      } else {
        statement.bind_int64(position++, std::get<std::int64_t>(parameter));
      }
    }
  }

  // A text that does not prepare is reported as a failed row, so callers see one status whether
  // preparing or running went wrong. Handle and statement end with the call, so a second call with
  // the same query prepares it again within the same run.
  sql::Single_row Row(const std::string& query, const std::vector<Parameter>& parameters,
                      int columns = 1) {
    Db_handle db = Open();
    std::optional<sql::Statement> statement = db.prepare(query);
    if (!statement) return sql::Single_row::Failed();
    Bind(*statement, parameters);
    return statement->query_row(columns);
  }

  // Every row of a query, or none when it does not run; "!" marks an
  // unreadable row and "(failed)" a failure, after which reading stops.
  std::optional<std::vector<std::string>> Rows(const std::string& query,
                                               const std::vector<Parameter>& parameters) {
    // Declared before the statement and the cursor, so it is destroyed after them on every return
    // path.
    Db_handle db = Open();
    std::optional<sql::Statement> statement = db.prepare(query);
    if (!statement) return std::nullopt;
    Bind(*statement, parameters);
    std::optional<sql::Cursor> cursor = statement->query(1);
    if (!cursor) return std::nullopt;
    std::vector<std::string> rows;
    std::vector<std::string> columns;
    // Only a return leaves this loop; the break in the row case just ends the switch and leads to
    // the next step.
    for (;;) {
      switch (cursor->next(columns)) {
        case sql::Cursor_step::row:
          // The value is copied out because the same vector is handed to the following next call.
          rows.push_back(columns[0]);
          break;
        case sql::Cursor_step::end:
          return rows;
        case sql::Cursor_step::unreadable_row:
          rows.push_back("!");
          return rows;
        case sql::Cursor_step::failed:
          rows.push_back("(failed)");
          return rows;
      }
    }
  }

  // A missing value is stored as NULL and "" as an empty text; the tests rely on the two being
  // read differently.
  void Add_page(const std::string& title, const std::optional<std::string>& data) const {
    wiki_->insert("data", {{"title", title}, {"data", data}});
  }

  // Declared before run_, so the run is destroyed first, while the wiki it reads from still
  // exists.
  std::unique_ptr<Wiki_db> wiki_;
  // The run the handles read in; each test writes its data before it reads.
  std::optional<Request> run_{std::in_place};
};

TEST_P(Sql_layer, SingleRowTellsRowNoRowAndFailureApart) {
  Add_page("Apple", "red");
  Add_page("Empty", "");
  Add_page("Nothing", std::nullopt);

  const sql::Single_row found = Row("select title, data from data where title = ?", {"Apple"}, 2);
  EXPECT_EQ(found.status, sql::Row_status::row);
  EXPECT_EQ(found.columns, (std::vector<std::string>{"Apple", "red"}));

  // An empty text is a found row with one empty column. It must not be confused with the NULL
  // below, which fails, or with a missing title.
  const sql::Single_row empty = Row("select data from data where title = ?", {"Empty"});
  EXPECT_EQ(empty.status, sql::Row_status::row);
  EXPECT_EQ(empty.columns, std::vector<std::string>{""});

  // "Pear" has no page, so there is no row; "Nothing" has a page whose data is NULL, and that
  // counts as a failure.
  EXPECT_EQ(Row("select data from data where title = ?", {"Pear"}).status, sql::Row_status::no_row);
  EXPECT_EQ(Row("select data from data where title = ?", {"Nothing"}).status,
            sql::Row_status::failed);
  // Asking for more columns than the query has is a failure, not a short row.
  EXPECT_EQ(Row("select data from data where title = ?", {"Apple"}, 2).status,
            sql::Row_status::failed);
}

TEST_P(Sql_layer, TheEmptyTextIsBoundAsTextNotNull) {
  Add_page("", "untitled");
  Db_handle db = Open();
  // Both views have length 0, but the first has a null data pointer. If that were bound as NULL,
  // "title = NULL" would match nothing and the status would be no_row.
  for (const std::string_view empty : {std::string_view(), std::string_view("")}) {
    std::optional<sql::Statement> statement = db.prepare("select data from data where title = ?");
    ASSERT_TRUE(statement);
    statement->bind_text(1, empty);
    const sql::Single_row row = statement->query_row(1);
    EXPECT_EQ(row.status, sql::Row_status::row);
    EXPECT_EQ(row.columns, std::vector<std::string>{"untitled"});
  }
}

TEST_P(Sql_layer, NumbersAreReadAsTheirDecimalDigits) {
  for (const char* title : {"a", "b", "c"}) Add_page(title, "x");
  // Two titles, "a" and "b", pass the filter: the count is 2, 2 - 5 gives -3, and each title is
  // one character long. The negative number shows that the sign is kept.
  const sql::Single_row row =
      Row("select count(*), count(*) - 5, length(title) from data where title <> ?", {"c"}, 3);
  ASSERT_EQ(row.status, sql::Row_status::row);
  EXPECT_EQ(row.columns, (std::vector<std::string>{"2", "-3", "1"}));
}

TEST_P(Sql_layer, LongAndMultibyteTextsComeBackWhole) {
  // Around the client's first read buffer of 256 bytes, and far beyond it.
  for (const std::size_t size : {0, 255, 256, 257, 100 * 1024}) {
    std::string text;
    // The letters repeat every 26 bytes, which does not divide 256, so a 256-byte block put in the
    // wrong place shows up as wrong letters even when the total size is right.
    for (std::size_t i = 0; i < size; ++i) text += static_cast<char>('a' + i % 26);
    Add_page("plain " + std::to_string(size), text);
  }
  std::string multibyte;
  // Each round adds 16 bytes of one-, three- and four-byte characters, 320,000 bytes in all.
  for (int i = 0; i < 20000; ++i) multibyte += "위키 ✓ 😀 ";
  Add_page("multibyte", multibyte);

  for (const std::size_t size : {0, 255, 256, 257, 100 * 1024}) {
    const sql::Single_row row =
        Row("select data from data where title = ?", {"plain " + std::to_string(size)});
    ASSERT_EQ(row.status, sql::Row_status::row) << size;
    EXPECT_EQ(row.columns[0].size(), size);
    // Bounded by the size that came back, not the size expected, because the check above lets the
    // test go on after a mismatch.
    for (std::size_t i = 0; i < row.columns[0].size(); ++i) {
      ASSERT_EQ(row.columns[0][i], static_cast<char>('a' + i % 26)) << size << " at " << i;
    }
  }
  EXPECT_EQ(Rows("select data from data where title = ?", {"multibyte"}),
            std::vector<std::string>{multibyte});
}

TEST_P(Sql_layer, CursorReadsEveryRowInOrderThenStaysAtTheEnd) {
  for (const char* title : {"c", "a", "b"}) Add_page(title, "x");
  EXPECT_EQ(Rows("select title from data order by title", {}),
            (std::vector<std::string>{"a", "b", "c"}));
  // An empty list is not the same as std::nullopt: the query ran and found nothing, whereas a
  // query that could not run would make this comparison fail.
  EXPECT_EQ(Rows("select title from data where title = ?", {"z"}), std::vector<std::string>{});

  Db_handle db = Open();
  std::optional<sql::Statement> statement = db.prepare("select title from data");
  ASSERT_TRUE(statement);
  std::optional<sql::Cursor> cursor = statement->query(1);
  ASSERT_TRUE(cursor);
  std::vector<std::string> columns;
  // No order is asked for, as only the number of steps matters: three rows, then the end, which a
  // further call must report again.
  for (int row = 0; row < 3; ++row) ASSERT_EQ(cursor->next(columns), sql::Cursor_step::row);
  EXPECT_EQ(cursor->next(columns), sql::Cursor_step::end);
  EXPECT_EQ(cursor->next(columns), sql::Cursor_step::end);
}

TEST_P(Sql_layer, ACursorStopsAtARowHoldingNull) {
  Add_page("a", "x");
  Add_page("b", std::nullopt);
  Add_page("c", "x");
  // Page "c" is never reached. Rows itself returns at the "!" mark, so this proves that the NULL
  // row is reported as unreadable, not what a further next call would give.
  EXPECT_EQ(Rows("select data from data order by title", {}), (std::vector<std::string>{"x", "!"}));
}

TEST_P(Sql_layer, OtherStatementsRunWhileACursorIsOpen) {
  for (const char* title : {"a", "b", "c", "d"}) Add_page(title, std::string("text of ") + title);
  Db_handle db = Open();
  std::optional<sql::Statement> list = db.prepare("select title from data order by title");
  ASSERT_TRUE(list);
  std::optional<sql::Cursor> titles = list->query(1);
  ASSERT_TRUE(titles);

  std::vector<std::string> read;
  std::vector<std::string> title;
  // The outer cursor still has its result open during every lookup, so an open result must not
  // block other statements of the run. The loop also stops on a failure; the comparison of all
  // four texts afterwards is what catches an early stop.
  while (titles->next(title) == sql::Cursor_step::row) {
    // A second handle on the same data source, as a lookup would open.
    Db_handle lookup_db = Open();
    std::optional<sql::Statement> lookup =
        lookup_db.prepare("select data from data where title = ?");
    ASSERT_TRUE(lookup);
    lookup->bind_text(1, title[0]);
    const sql::Single_row text = lookup->query_row(1);
    ASSERT_EQ(text.status, sql::Row_status::row);
    read.push_back(text.columns[0]);
  }
  EXPECT_EQ(read, (std::vector<std::string>{"text of a", "text of b", "text of c", "text of d"}));
}

TEST_P(Sql_layer, IntegersBindAsNumbersForLimits) {
  for (const char* title : {"a", "b", "c", "d", "e"}) Add_page(title, "x");
  const std::string page = "select title from data order by title limit ?, 50";
  // The bound number is the offset and 50 the row count: skipping 3 of the five titles leaves "d"
  // and "e", and skipping 5 leaves none.
  EXPECT_EQ(Rows(page, {std::int64_t{3}}), (std::vector<std::string>{"d", "e"}));
  EXPECT_EQ(Rows(page, {std::int64_t{5}}), std::vector<std::string>{});
  const std::string first = "select title from data order by title desc limit ?";
  EXPECT_EQ(Rows(first, {std::int64_t{2}}), (std::vector<std::string>{"e", "d"}));
  // The largest 64-bit value must pass through unharmed and act as no limit at all, giving all
  // five rows.
  EXPECT_EQ(Rows(first, {std::int64_t{INT64_MAX}})->size(), 5u);
}

// SQLite prepares at once; a MySQL server gets the text with the first run,
// in the same request, so there the statement comes and its runs fail.
TEST_P(Sql_layer, TextsThatDoNotPrepareNeverRun) {
  Add_page("a", "x");
  Db_handle db = Open();
  for (const char* text : {"select title from missing_table", "select missing_column from data",
                           "selec title from data"}) {
    std::optional<sql::Statement> statement = db.prepare(text);
    // No statement is a correct outcome for either back end; getting one is accepted only for
    // "mysql", and then both ways of running it must fail.
    if (!statement) continue;
    EXPECT_EQ(GetParam(), "mysql") << text;
    EXPECT_EQ(statement->query_row(1).status, sql::Row_status::failed) << text;
    EXPECT_FALSE(statement->query(1)) << text;
  }
  // The connection is still good for the next text.
  std::optional<sql::Statement> good = db.prepare("select title from data");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->query_row(1).status, sql::Row_status::row);
}

// Failures of a query, unlike a lost connection or file, leave the run's
// reply to the route: no row, a NULL, a text that does not prepare.
TEST_P(Sql_layer, AFailedQueryIsNoLostConnection) {
  Add_page("a", std::nullopt);
  Db_handle db = Open();
  // MariaDB prepares a text together with its first run: the failure shows there.
  std::optional<sql::Statement> missing = db.prepare("select title from missing_table");
  if (missing) {
    // A statement that did come back must report the missing table as a failed query, like the
    // NULL below.
    EXPECT_EQ(missing->query_row(1).status, sql::Row_status::failed);
  }
  EXPECT_EQ(Row("select data from data where title = ?", {"a"}).status, sql::Row_status::failed);
  EXPECT_EQ(Row("select data from data where title = ?", {"b"}).status, sql::Row_status::no_row);
  EXPECT_EQ(Rows("select data from data", {}), std::vector<std::string>{"!"});
  // Checked after every kind of failure above has happened in this run. The read that follows
  // succeeds because it takes the title, which is not NULL, from the same row.
  EXPECT_FALSE(run_->connections().transport_failed());
  EXPECT_EQ(Row("select title from data", {}).status, sql::Row_status::row);
}

TEST_P(Sql_layer, BindingAPositionTheTextLacksFailsTheQuery) {
  Add_page("a", "x");
  Db_handle db = Open();
  const std::string query = "select data from data where title = ?";
  // Remembered first, so that a failed binding cannot be answered from memory.
  ASSERT_EQ(Row(query, {"a"}).status, sql::Row_status::row);
  // The text has one parameter, so 2 lies past the end and 0 and -1 before the start.
  for (const int wrong : {2, 0, -1}) {
    std::optional<sql::Statement> statement = db.prepare(query);
    ASSERT_TRUE(statement);
    statement->bind_text(1, "a");
    // Position 1 is already bound correctly, so the bad call alone must spoil the statement. The
    // error surfaces when the query runs, not here.
    statement->bind_text(wrong, "a");
    EXPECT_EQ(statement->query_row(1).status, sql::Row_status::failed) << wrong;
    // The same check through the other pair of calls: an integer binding, run as a cursor.
    std::optional<sql::Statement> numbered = db.prepare(query);
    ASSERT_TRUE(numbered);
    numbered->bind_text(1, "a");
    numbered->bind_int64(wrong, 1);
    EXPECT_FALSE(numbered->query(1)) << wrong;
  }
}

TEST_P(Sql_layer, AStatementAnswersForTheValuesBoundAtEachRun) {
  for (const char* title : {"a", "b"}) Add_page(title, std::string("text of ") + title);
  Db_handle db = Open();
  std::optional<sql::Statement> statement = db.prepare("select data from data where title = ?");
  ASSERT_TRUE(statement);
  // The order matters: "a" comes back after "b", so an answer kept from the run just before would
  // be wrong, and "b" follows a run that found no row.
  for (const char* title : {"a", "b", "a", "c", "b"}) {
    statement->bind_text(1, title);
    const sql::Single_row row = statement->query_row(1);
    if (title[0] == 'c') {
      EXPECT_EQ(row.status, sql::Row_status::no_row);
    } else {
      EXPECT_EQ(row.columns, std::vector<std::string>{std::string("text of ") + title});
    }
  }
  // The same statement, its last answer remembered, still reads as a cursor.
  std::optional<sql::Cursor> cursor = statement->query(1);
  ASSERT_TRUE(cursor);
  std::vector<std::string> columns;
  ASSERT_EQ(cursor->next(columns), sql::Cursor_step::row);
  // Nothing was bound again, so the cursor answers for "b", the value of the last loop round.
  EXPECT_EQ(columns, std::vector<std::string>{"text of b"});
  EXPECT_EQ(cursor->next(columns), sql::Cursor_step::end);
}

TEST_P(Sql_layer, AReusedStatementStartsWithoutTheOldResultOrBindings) {
  for (const char* title : {"a1", "a2", "a3", "b1", "b2"}) Add_page(title, title);
  const std::string query = "select title from data where title like ? order by title";
  Db_handle db = Open();
  {
    // The block ends with "a2" and "a3" unread and "a%" still bound, so that the next use of the
    // same text would reveal either if it were carried over.
    std::optional<sql::Statement> statement = db.prepare(query);
    ASSERT_TRUE(statement);
    statement->bind_text(1, "a%");
    std::optional<sql::Cursor> cursor = statement->query(1);
    ASSERT_TRUE(cursor);
    std::vector<std::string> columns;
    ASSERT_EQ(cursor->next(columns), sql::Cursor_step::row);  // rows left unread
  }
  EXPECT_EQ(Rows(query, {"b%"}), (std::vector<std::string>{"b1", "b2"}));
  // No parameter bound this time: the old "a%" must not linger.
  EXPECT_EQ(Rows(query, {}), std::vector<std::string>{});

  const std::string single = "select data from data where title = ?";
  EXPECT_EQ(Row(single, {"a2"}).columns, std::vector<std::string>{"a2"});
  EXPECT_EQ(Row(single, {"b1"}).columns, std::vector<std::string>{"b1"});
  // An unbound title matches no page. The result must be no_row, neither a failure nor the row
  // just read for "b1".
  EXPECT_EQ(Row(single, {}).status, sql::Row_status::no_row);
}

TEST_P(Sql_layer, RememberedRowsNeverMixUpTheirParameters) {
  // The same bytes split differently between the two parameters.
  wiki_->set_user("a", "bc", "first");
  wiki_->set_user("ab", "c", "second");
  wiki_->set_user("a:", "bc", "third");
  const std::string query = "select data from user_set where id = ? and name = ?";
  // The second round repeats the queries, so answers remembered from the first must agree with it.
  // A key made by joining the values would mix them up: "a" with "bc", "ab" with "c" and "abc"
  // with "" all give "abc", and a ":" between them would still confuse "a:" with other splits.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(Row(query, {"a", "bc"}).columns, std::vector<std::string>{"first"});
    EXPECT_EQ(Row(query, {"ab", "c"}).columns, std::vector<std::string>{"second"});
    EXPECT_EQ(Row(query, {"a:", "bc"}).columns, std::vector<std::string>{"third"});
    EXPECT_EQ(Row(query, {"abc", ""}).status, sql::Row_status::no_row);
  }
}

TEST_P(Sql_layer, FiftyStatementsOfOneTextAreOpenAtOnce) {
  for (int id = 0; id < 50; ++id) {
    wiki_->insert("history", {{"id", std::to_string(id)},
                              {"title", "Page"},
                              {"data", "revision " + std::to_string(id)}});
  }
  const std::string query = "select data from history where id = ? and title = ?";
  Db_handle db = Open();
  // The second round binds the ids in reverse, so statement 0 must then give revision 49; a
  // statement reused with its old values or result would give revision 0.
  for (int round = 0; round < 2; ++round) {
    // Declared before the cursors, so that even when an ASSERT returns early the cursors are
    // destroyed first, as the loops at the end of the round also do.
    std::vector<sql::Statement> statements;
    std::vector<sql::Cursor> cursors;
    for (int id = 0; id < 50; ++id) {
      std::optional<sql::Statement> statement = db.prepare(query);
      ASSERT_TRUE(statement) << id;
      statement->bind_text(1, std::to_string(round == 0 ? id : 49 - id));
      statement->bind_text(2, "Page");
      // The vector grows without reserved space, so statements already bound are moved along the
      // way and must keep their bindings.
      statements.push_back(std::move(*statement));
    }
    // Cursors are opened only once the vector of statements is complete, so no statement moves
    // while a cursor on it is open.
    for (sql::Statement& statement : statements) {
      std::optional<sql::Cursor> cursor = statement.query(1);
      ASSERT_TRUE(cursor);
      cursors.push_back(std::move(*cursor));
    }
    std::vector<std::string> columns;
    for (int id = 0; id < 50; ++id) {
      // Reading starts after all fifty cursors are open, so each must hold its own result: one
      // row, then the end.
      ASSERT_EQ(cursors[id].next(columns), sql::Cursor_step::row);
      EXPECT_EQ(columns[0], "revision " + std::to_string(round == 0 ? id : 49 - id));
      EXPECT_EQ(cursors[id].next(columns), sql::Cursor_step::end);
    }
    while (!cursors.empty()) cursors.pop_back();
    while (!statements.empty()) statements.pop_back();
  }
}

TEST_P(Sql_layer, TheRewrittenQueriesRun) {
  Add_page("Apple", "Sweet FRUIT");
  // Gives the "not like" filter a page to drop. "Apple" is then the only candidate, which makes
  // the random order below predictable.
  Add_page("user:Ann", "x");
  // Written for SQLite; the handle rewrites them for a "mysql" wiki.
  EXPECT_EQ(
      Rows("select title from data where title not like 'user:%' order by random() limit 1", {}),
      std::vector<std::string>{"Apple"});
  // The pattern is lower case and the stored text has "FRUIT", so the page is found only if case
  // is still ignored after the rewriting.
  EXPECT_EQ(Rows("select title from data where data collate nocase like ? "
                 "order by title limit ?, 50",
                 {"%fruit%", std::int64_t{0}}),
            std::vector<std::string>{"Apple"});
}

// gtest runs a TEST_P only for the values an instantiation supplies, so the back-end names that
// GetParam returns come from here.
INSTANTIATE_FOR_BOTH_BACKENDS(Sql_layer);

}  // namespace
