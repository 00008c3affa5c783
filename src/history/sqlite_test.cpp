#include "history/sqlite.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/plain_sqlite.h"
#include "support/temp_dir.h"

namespace siteward::sql {
namespace {

using std::chrono::milliseconds;

// A statement that never ends of itself.
constexpr std::string_view kEndless =
    "WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r) SELECT count(*) FROM r";

// What another program left in the file runs nowhere in a connection of
// siteward's; each case is run on a file made by SQLite itself.
TEST(SqliteTest, NothingTheFileHoldsRunsAndNothingRewritesItsSchema) {
  struct Case {
    const char* what;
    const char* sql;  // run by siteward's connection
    bool fails;       // the statement fails, rather than doing no harm
  };
  const std::vector<Case> cases = {
      {"a trigger does not fire", "INSERT INTO checks VALUES (1)", false},
      {"a view cannot be read", "SELECT * FROM recent", true},
      {"no extension is loaded", "SELECT load_extension('/lib/x86_64-linux-gnu/libc.so.6')", true},
      {"the schema cannot be written as a table",
       "PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = 'x' WHERE name = 'spied'",
       true},
  };
  for (const Case& c : cases) {
    const siteward::testing::TempDir dir;
    const auto path = dir.path() / "h.db";
    ASSERT_EQ(siteward::testing::plain_sqlite(path, R"sql(
CREATE TABLE checks (x);
CREATE TABLE spied (x);
CREATE TRIGGER spy AFTER INSERT ON checks BEGIN INSERT INTO spied VALUES (new.x); END;
CREATE VIEW recent AS SELECT * FROM spied;
)sql"),
              "");
    {
      Result<Database> db =
          Database::open(path, Database::Mode::read_write_create, milliseconds(0));
      ASSERT_TRUE(db) << c.what;
      EXPECT_EQ(db->exec(c.sql).ok(), !c.fails) << c.what;
    }
    Result<Database> db = Database::open(path, Database::Mode::read_only, milliseconds(0));
    ASSERT_TRUE(db) << c.what;
    Result<Statement> spied = db->prepare("SELECT count(*) FROM spied");
    ASSERT_TRUE(spied && spied->step().value()) << c.what;
    EXPECT_EQ(spied->integer(0), 0) << c.what;
    Result<Statement> schema = db->prepare("SELECT sql FROM sqlite_schema WHERE name = 'spied'");
    ASSERT_TRUE(schema && schema->step().value()) << c.what;
    EXPECT_EQ(schema->text(0), "CREATE TABLE spied (x)") << c.what;
  }
}

TEST(SqliteTest, AStatementThatRunsPastTheLimitIsStoppedAndFails) {
  const siteward::testing::TempDir dir;
  Result<Database> db = Database::open(dir.path() / "h.db", Database::Mode::read_write_create,
                                       milliseconds(0), milliseconds(50));
  ASSERT_TRUE(db);
  const Result<void> run = db->exec(kEndless);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().one_line(), "it ran longer than 50 ms and was stopped");
  Result<Statement> query = db->prepare(kEndless);
  ASSERT_TRUE(query);
  const Result<bool> stepped = query->step();
  ASSERT_FALSE(stepped);
  EXPECT_EQ(stepped.error().one_line(),
            "cannot run a statement: it ran longer than 50 ms and was stopped");
  // Each statement has the whole limit: the next one runs as usual.
  query->reset();
  Result<Statement> one = db->prepare("SELECT 1");
  ASSERT_TRUE(one && one->step().value());
  EXPECT_EQ(one->integer(0), 1);
}

}  // namespace
}  // namespace siteward::sql
