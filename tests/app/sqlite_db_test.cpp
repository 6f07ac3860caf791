/*
 * Tests of the SqliteDb connection and SqliteStatement: opening only existing files unless
 * creation is asked for, owner-only modes for new files, binding and reading columns by name,
 * error codes, the busy timeout, and statements that outlive close. The fixture builds a database
 * from the schema with make_database and opens it, so its tests work on real tables such as "user"
 * and "transaction". Failures surface as Step::Error, with the SQLite code and message kept on the
 * statement.
 */
#include "app/sqlite_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "app_test_util.h"

namespace korvex {
namespace {

class SqliteDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() / "pexor.DB";
    ASSERT_TRUE(test::make_database(path_));
    ASSERT_TRUE(db_.open(path_));
  }
  test::TempDir dir_;
  std::filesystem::path path_;
  SqliteDb db_;
};

TEST(SqliteDbOpen, MissingFileIsNotCreated) {
  test::TempDir dir;
  SqliteDb db;
  const auto path = dir.path() / "pexor.DB";
  // The default open mode does not create the file.
  EXPECT_FALSE(db.open(path));
  EXPECT_FALSE(db.is_open());
  EXPECT_FALSE(std::filesystem::exists(path));
  // The failed open's code stays on the connection.
  EXPECT_EQ(db.error_code(), SQLITE_CANTOPEN);
  EXPECT_FALSE(db.error_message().empty());
  // Statements on the closed connection fail with the open's error.
  SqliteStatement st = db.prepare("SELECT 1");
  EXPECT_EQ(st.step(), SqliteStatement::Step::Error);
  EXPECT_EQ(st.error_code(), SQLITE_CANTOPEN);
  EXPECT_EQ(st.error_message(), db.error_message());
}

// Whatever the umask, a new database and its journal are its owner's only.
TEST(SqliteDbOpen, CreatedFileIsReadableByItsOwnerOnly) {
  test::TempDir dir;
  const auto path = dir.path() / "pexor.DB";
  // Umask 022 alone would leave a new file 0644, so a 0600 result shows the mode is set by open
  // itself; the old umask is restored before any assertion can return early.
  const mode_t old_umask = ::umask(022);
  SqliteDb db;
  const bool opened = db.open(path, SqliteDb::OpenMode::CreateReadWrite) &&
                      db.exec_script("CREATE TABLE t(x); INSERT INTO t VALUES (1);");
  ::umask(old_umask);
  ASSERT_TRUE(opened) << db.error_message();
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  SqliteStatement row = db.prepare("SELECT x FROM t");
  // Reading the row back shows the file was written, not only created.
  EXPECT_EQ(row.step(), SqliteStatement::Step::Row);
}

TEST(SqliteDbOpen, NeverOpenedConnectionFailsCleanly) {
  SqliteDb db;
  SqliteStatement st = db.prepare("SELECT 1");
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.step(), SqliteStatement::Step::Error);
  EXPECT_FALSE(st.error_message().empty());
  // Reading a column from a failed statement gives an empty string.
  EXPECT_EQ(st.text("x"), "");
}

TEST_F(SqliteDbTest, BoundValuesAreStoredLiterallyAndReadByName) {
  // Quotes, a statement separator, a comment marker, a newline and a non-ASCII character; bound
  // values are never parsed as SQL.
  const std::string hostile = "x'); DROP TABLE \"user\"; --\"\n名";
  SqliteStatement ins = db_.prepare(R"(INSERT INTO "user" ("name", "apikey") VALUES (?, ?))");
  // An empty string_view for apikey reads back as an empty string below.
  ins.bind(1, hostile).bind(2, std::string_view());
  ASSERT_TRUE(ins.run()) << ins.error_message();
  const int64_t id = db_.last_insert_rowid();

  SqliteStatement q = db_.prepare(R"(SELECT * FROM "user" WHERE "id" = ?)");
  q.bind(1, id);
  ASSERT_EQ(q.step(), SqliteStatement::Step::Row);
  EXPECT_EQ(q.text("name"), hostile);
  EXPECT_EQ(q.text("apikey"), "");
  EXPECT_EQ(q.text("documentary"), "");  // schema default
  EXPECT_EQ(q.integer("id"), id);
  // Unknown column names read as "" or 0.0 instead of failing.
  EXPECT_EQ(q.text("no_such_column"), "");
  EXPECT_EQ(q.real("no_such_column"), 0.0);
  // Only one row exists, so the second step reports Done.
  EXPECT_EQ(q.step(), SqliteStatement::Step::Done);
}

TEST_F(SqliteDbTest, NumbersReadFromTextAndEmptyColumns) {
  SqliteStatement ins = db_.prepare(R"(INSERT INTO "transaction" ("jiaoyi", "profit", "commission") VALUES (?, ?, ?))");
  // profit is bound as the text "-12.5" and real() converts it; commission is bound as a double.
  ins.bind(1, std::string_view("BTC-USDT-SWAP")).bind(2, std::string_view("-12.5")).bind(3, 0.25);
  ASSERT_TRUE(ins.run());
  SqliteStatement q = db_.prepare(R"(SELECT * FROM "transaction")");
  ASSERT_EQ(q.step(), SqliteStatement::Step::Row);
  EXPECT_EQ(q.real("profit"), -12.5);
  EXPECT_EQ(q.real("commission"), 0.25);
  // Unset columns read as 0.0 through real() and "" through text().
  EXPECT_EQ(q.real("signal"), 0.0);
  EXPECT_EQ(q.text("index"), "");
}

TEST_F(SqliteDbTest, ErrorsCarryCodeAndMessage) {
  // The error shows at prepare: ok() is false before any step.
  SqliteStatement bad = db_.prepare("SELECT * FROM no_table");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.step(), SqliteStatement::Step::Error);
  EXPECT_EQ(bad.error_code(), SQLITE_ERROR);
  EXPECT_NE(bad.error_message().find("no_table"), std::string::npos);

  SqliteStatement out_of_range = db_.prepare("SELECT ?");
  // A one-parameter statement has no parameter 2; the bind error sticks, and step then fails.
  out_of_range.bind(2, int64_t{1});
  EXPECT_FALSE(out_of_range.ok());
  EXPECT_EQ(out_of_range.error_code(), SQLITE_RANGE);
  EXPECT_EQ(out_of_range.step(), SqliteStatement::Step::Error);
}

TEST_F(SqliteDbTest, LockedDatabaseFailsWithBusyAfterTimeout) {
  SqliteDb other;
  ASSERT_TRUE(other.open(path_));
  // The other connection takes an exclusive lock on the same file.
  ASSERT_TRUE(other.exec_script("BEGIN EXCLUSIVE"));
  // A zero timeout makes the read fail with BUSY at once instead of waiting.
  db_.set_busy_timeout(std::chrono::milliseconds(0));
  SqliteStatement q = db_.prepare(R"(SELECT * FROM "user")");
  EXPECT_EQ(q.step(), SqliteStatement::Step::Error);
  EXPECT_EQ(q.error_code(), SQLITE_BUSY);
  // The lock is released before the test ends.
  ASSERT_TRUE(other.exec_script("COMMIT"));
}

TEST_F(SqliteDbTest, CloseWithLiveStatementIsSafe) {
  SqliteStatement q = db_.prepare(R"(SELECT * FROM "user")");
  db_.close();
  EXPECT_FALSE(db_.is_open());
  // The fixture's user table is empty, so the live statement reaches Done.
  EXPECT_EQ(q.step(), SqliteStatement::Step::Done);  // the connection lives until q is gone
  // New statements fail once closed, even while q still runs.
  EXPECT_EQ(db_.prepare("SELECT 1").step(), SqliteStatement::Step::Error);
}

// A statement kept prepared comes back unbound and from its start, however
// its last use ended; one still held when the connection closes is
// finalised with it, not given back.
TEST_F(SqliteDbTest, ACachedStatementComesBackFreshAndOutlivesItsConnection) {
  // With the second parameter NULL every row matches; binding 'x' leaves only name = 'b'.
  const std::string sql = R"(SELECT "name" FROM "user" WHERE "name" = ? OR ? IS NULL ORDER BY "id")";
  ASSERT_TRUE(db_.exec_script(R"(INSERT INTO "user" ("name") VALUES ('a'), ('b'))"));
  {
    SqliteStatement first = db_.prepare_cached(sql);
    first.bind(1, std::string("b")).bind(2, std::string("x"));
    ASSERT_EQ(first.step(), SqliteStatement::Step::Row);
    EXPECT_EQ(first.text("name"), "b");
  }  // left in the middle of its rows, with its values bound
  {
    // The same SQL returns the kept statement; leftover bindings would give 'b', a leftover
    // position would give Done.
    SqliteStatement again = db_.prepare_cached(sql);
    // Unbound: both parameters are NULL, every row matches, from the first.
    ASSERT_EQ(again.step(), SqliteStatement::Step::Row);
    EXPECT_EQ(again.text("name"), "a");
  }
  // held is still out when close runs, so it is not handed back.
  SqliteStatement held = db_.prepare_cached(sql);
  db_.close();
  EXPECT_EQ(held.step(), SqliteStatement::Step::Row);  // the connection lives until it is gone
}

}  // namespace
}  // namespace korvex
