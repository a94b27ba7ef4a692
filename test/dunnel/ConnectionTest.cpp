#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Connection.hpp"
#include "ConnectionPool.hpp"
#include "DatabaseProxy.hpp"
#include "DatabaseSupport.hpp"
#include "PortSupport.hpp"
#include "PreparedStatement.hpp"
#include "ResultSet.hpp"
#include "SQLException.hpp"
#include "TestSupport.hpp"

using namespace dunnel;
using dunnel::test::bytesOf;
using dunnel::test::Dialect;
using dunnel::test::ScratchDatabase;
using dunnel::test::textOf;
using testing::HasSubstr;
using yurn::test::messageOf;

namespace {

// The tables every test starts with, in each dialect: items with generated
// ids, parts that must name an item, integers, and one column of each type.
const char *schema(Dialect dialect) {
  return pick(
      dialect,
      "CREATE TABLE item (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, size INTEGER);"
      "CREATE TABLE part (item INTEGER NOT NULL REFERENCES item(id));"
      "CREATE TABLE num (x INTEGER);"
      "CREATE TABLE typed (t TEXT, i INTEGER, d REAL, b BLOB)",
      "CREATE TABLE item (id BIGSERIAL PRIMARY KEY, name TEXT NOT NULL UNIQUE, size BIGINT);"
      "CREATE TABLE part (item BIGINT NOT NULL REFERENCES item(id));"
      "CREATE TABLE num (x BIGINT);"
      "CREATE TABLE typed (t TEXT, i BIGINT, d DOUBLE PRECISION, b BYTEA)",
      "CREATE TABLE item (id BIGINT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(100) NOT NULL UNIQUE,"
      " size BIGINT) ENGINE=InnoDB;"
      "CREATE TABLE part (item BIGINT NOT NULL, FOREIGN KEY (item) REFERENCES item(id))"
      " ENGINE=InnoDB;"
      "CREATE TABLE num (x BIGINT) ENGINE=InnoDB;"
      "CREATE TABLE typed (t TEXT, i BIGINT, d DOUBLE, b LONGBLOB) ENGINE=InnoDB");
}

class ConnectionTest : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    if (!dunnel::test::isConfigured(GetParam())) GTEST_SKIP() << "no server configured";
    pool_ = dunnel::test::startedPool(database_.url(), 1, 4);
    connection_ = pool_->getConnectionOrException();
    connection_->execute(schema(GetParam()));
  }
  void TearDown() override {
    if (connection_) connection_.close();
  }

  long long count(const char *table) {
    ResultSet &r = connection_->executeQueryFormat("SELECT count(*) FROM %s", table);
    EXPECT_TRUE(r.next());
    return r.getLLong(1);
  }
  std::string foreignKeyFailure() {
    return pick<std::string>(
        "FOREIGN KEY constraint failed",
        "insert or update on table \"part\" violates foreign key constraint \"part_item_fkey\"",
        "Cannot add or update a child row: a foreign key constraint fails (`" + database_.name() +
            "`.`part`, CONSTRAINT `part_ibfk_1` FOREIGN KEY (`item`) REFERENCES `item` (`id`))");
  }
  // The lock bound con's session has, as the database shows it.
  std::string lockWaitOf(Connection &con) {
    ResultSet &r = con.executeQuery(
        pick<const char *>("", "SHOW lock_timeout", "SELECT @@SESSION.innodb_lock_wait_timeout"));
    EXPECT_TRUE(r.next());
    return std::string(r.getString(1).value_or(""));
  }
  // What the database shows for a bound, as the drivers send it: MySQL's
  // the nearest whole second.
  std::string shownLockWait(std::chrono::milliseconds bound) {
    const long long ms = bound.count();
    if (GetParam() != Dialect::PostgreSQL) return std::to_string((ms + 500) / 1000);
    return ms % 1000 ? std::to_string(ms) + "ms" : std::to_string(ms / 1000) + "s";
  }
  template <typename T>
  T pick(T sqlite, T postgresql, T mysql) {
    return dunnel::test::pick(GetParam(), sqlite, postgresql, mysql);
  }

  ScratchDatabase database_{GetParam()};
  std::unique_ptr<ConnectionPool> pool_;
  PooledConnection connection_;
};

INSTANTIATE_TEST_SUITE_P(Databases, ConnectionTest,
                         ::testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

TEST_P(ConnectionTest, BindsEveryTypeAndReadsItBack) {
  static const std::string blob("a\0b\xff", 4);
  struct Case {
    const char *name;
    const char *column;
    std::function<void(PreparedStatement &)> bind;
    std::function<void(ResultSet &)> check;
  } cases[] = {
      {"text", "t", [](PreparedStatement &p) { p.setString(1, "O'Brien; DROP TABLE item --"); },
       [](ResultSet &r) { EXPECT_EQ(r.getString(1), "O'Brien; DROP TABLE item --"); }},
      // Backslashes are plain characters and four-byte UTF-8 is kept everywhere.
      {"text with backslashes and UTF-8", "t",
       [](PreparedStatement &p) {
         p.setString(1, "a\\' OR 1=1 -- \\\\ \xF0\x9F\x98\x80 \xC3\xA9");
       },
       [](ResultSet &r) {
         EXPECT_EQ(r.getString(1), "a\\' OR 1=1 -- \\\\ \xF0\x9F\x98\x80 \xC3\xA9");
       }},
      // Numbers bind to text columns too.
      {"int64 into text", "t", [](PreparedStatement &p) { p.setLLong(1, 1LL << 40); },
       [](ResultSet &r) { EXPECT_EQ(r.getString(1), "1099511627776"); }},
      {"empty text", "t", [](PreparedStatement &p) { p.setString(1, ""); },
       [](ResultSet &r) {
         EXPECT_FALSE(r.isNull(1));
         EXPECT_EQ(r.getString(1), "");
       }},
      {"NULL text", "t", [](PreparedStatement &p) { p.setString(1, nullptr); },
       [](ResultSet &r) {
         EXPECT_TRUE(r.isNull(1));
         EXPECT_EQ(r.getString(1), std::nullopt);
         EXPECT_EQ(r.getInt(1), 0);
         EXPECT_EQ(r.getDouble(1), 0.0);
       }},
      {"NULL number", "i", [](PreparedStatement &p) { p.setNull(1); },
       [](ResultSet &r) {
         EXPECT_TRUE(r.isNull(1));
         EXPECT_EQ(r.getLLong(1), 0);
       }},
      {"int minimum", "i", [](PreparedStatement &p) { p.setInt(1, INT_MIN); },
       [](ResultSet &r) { EXPECT_EQ(r.getInt(1), INT_MIN); }},
      {"int maximum", "i", [](PreparedStatement &p) { p.setInt(1, INT_MAX); },
       [](ResultSet &r) {
         EXPECT_EQ(r.getInt(1), INT_MAX);
         EXPECT_EQ(r.getString(1), "2147483647");
       }},
      {"int64 beyond 2^53", "i", [](PreparedStatement &p) { p.setLLong(1, (1LL << 53) + 1); },
       [](ResultSet &r) { EXPECT_EQ(r.getLLong(1), (1LL << 53) + 1); }},
      {"int64 extremes", "i", [](PreparedStatement &p) { p.setLLong(1, INT64_MIN); },
       [](ResultSet &r) { EXPECT_EQ(r.getLLong(1), INT64_MIN); }},
      {"double kept to the last bit", "d", [](PreparedStatement &p) { p.setDouble(1, 0.1 + 0.2); },
       [](ResultSet &r) { EXPECT_EQ(r.getDouble(1), 0.1 + 0.2); }},
      {"double huge", "d", [](PreparedStatement &p) { p.setDouble(1, -1e300); },
       [](ResultSet &r) { EXPECT_EQ(r.getDouble(1), -1e300); }},
      {"blob with zero bytes", "b", [](PreparedStatement &p) { p.setBlob(1, bytesOf(blob)); },
       [](ResultSet &r) { EXPECT_EQ(textOf(r.getBlob(1)), blob); }},
      {"empty blob", "b", [](PreparedStatement &p) { p.setBlob(1, {}); },
       [](ResultSet &r) {
         EXPECT_EQ(textOf(r.getBlob(1)), "");
         EXPECT_FALSE(r.isNull(1));
       }},
      {"NULL blob", "b", [](PreparedStatement &p) { p.setNull(1); },
       [](ResultSet &r) {
         EXPECT_EQ(r.getBlob(1), std::nullopt);
         EXPECT_TRUE(r.isNull(1));
       }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    connection_->execute("DELETE FROM typed");
    PreparedStatement &insert =
        connection_->prepareStatementFormat("INSERT INTO typed (%s) VALUES (?)", c.column);
    PreparedStatement &select =
        connection_->prepareStatementFormat("SELECT %s FROM typed", c.column);
    c.bind(insert);
    insert.execute();
    ResultSet &r = select.executeQuery();
    ASSERT_TRUE(r.next());
    c.check(r);
    EXPECT_FALSE(r.next());
  }
}

TEST_P(ConnectionTest, IdsBeyond32BitsSurviveInsertAndLookup) {
  long long big = (1LL << 31) + 1;
  PreparedStatement &insert = connection_->prepareStatement("INSERT INTO item VALUES (?, ?, ?)");
  insert.setLLong(1, big);
  insert.setString(2, "first");
  insert.setLLong(3, 1LL << 40);
  insert.execute();
  // The next id follows on from the largest one, but for PostgreSQL's sequence.
  if (GetParam() == Dialect::PostgreSQL)
    connection_->execute("INSERT INTO item (id, name) VALUES (?, 'second')", big + 1);
  else
    connection_->execute("INSERT INTO item (name) VALUES ('second')");

  PreparedStatement &select =
      connection_->prepareStatement("SELECT id, size FROM item WHERE id >= ? ORDER BY id");
  select.setLLong(1, big);
  ResultSet &r = select.executeQuery();
  ASSERT_TRUE(r.next());
  EXPECT_EQ(r.getLLong(1), big);
  EXPECT_EQ(r.getLLong("size"), 1LL << 40);
  EXPECT_EQ(messageOf<SQLException>([&] { r.getInt(2); }), "For input string 1099511627776");
  ASSERT_TRUE(r.next());
  EXPECT_EQ(r.getLLong("ID"), big + 1);
  EXPECT_TRUE(r.isNull(2));
  EXPECT_FALSE(r.next());
}

TEST_P(ConnectionTest, NumbersAreReadFromText) {
  ResultSet &r = connection_->executeQuery("SELECT '42', ' 2.5', 'abc', 7");
  ASSERT_TRUE(r.next());
  EXPECT_EQ(r.getInt(1), 42);
  EXPECT_EQ(r.getDouble(2), 2.5);
  EXPECT_EQ(messageOf<SQLException>([&] { r.getInt(3); }), "For input string abc");
  EXPECT_EQ(r.getDouble(4), 7.0);
}

TEST_P(ConnectionTest, FormatsAreExpandedPrintfStyle) {
  connection_->executeFormat("INSERT INTO item (name, size) VALUES ('%s', %d)", "a%b", 5);
  ResultSet &r = connection_->executeQueryFormat("SELECT size FROM item WHERE name LIKE 'a%%'");
  ASSERT_TRUE(r.next());
  EXPECT_EQ(r.getInt(1), 5);
  PreparedStatement &p =
      connection_->prepareStatementFormat("SELECT %s FROM item WHERE size = ?", "name");
  p.setInt(1, 5);
  ResultSet &named = p.executeQuery();
  ASSERT_TRUE(named.next());
  EXPECT_EQ(named.getString("name"), "a%b");
}

TEST_P(ConnectionTest, RowsChangedCountsTheLastStatement) {
  struct Case {
    const char *sql;
    long long changed;
  } cases[] = {
      {"INSERT INTO item (name, size) VALUES ('a', 1), ('b', 2), ('c', 2)", 3},
      // Statements that change no rows count none, whatever ran before.
      {"CREATE TABLE other (x INTEGER)", 0},
      {"UPDATE item SET size = 3 WHERE size = 2", 2},
      {"SELECT * FROM item", 0},
      {"UPDATE item SET size = 4 WHERE size = 99", 0},
      {"DELETE FROM item WHERE name <> 'a'; DELETE FROM item", 1},
  };
  for (auto &c : cases) {
    connection_->execute(c.sql);
    EXPECT_EQ(connection_->rowsChanged(), c.changed) << c.sql;
  }
  connection_->execute("INSERT INTO item (name, size) VALUES ('x', 1), ('y', 1)");
  PreparedStatement &update = connection_->prepareStatement("UPDATE item SET size = ?");
  update.setInt(1, 9);
  update.execute();
  EXPECT_EQ(connection_->rowsChanged(), 2);
  EXPECT_EQ(update.rowsChanged(), 2);
  connection_->execute("DELETE FROM item WHERE name = ?", "x");
  EXPECT_EQ(connection_->rowsChanged(), 1);
  EXPECT_EQ(update.rowsChanged(), 2);
}

TEST_P(ConnectionTest, DatabaseErrorsCarryTheDatabasesText) {
  connection_->execute("INSERT INTO item (id, name) VALUES (100, 'taken')");
  std::string missing = "Table '" + database_.name() + ".missing' doesn't exist";
  std::string unique =
      pick<std::string>("UNIQUE constraint failed: item.name",
                        "duplicate key value violates unique constraint \"item_name_key\"",
                        "Duplicate entry 'taken' for key 'name'");
  struct Case {
    std::function<void()> run;
    std::string message;
  } cases[] = {
      {[&] { connection_->execute("INSERT INTO missing VALUES (1)"); },
       pick<std::string>("no such table: missing", "relation \"missing\" does not exist", missing)},
      {[&] { connection_->execute("SELEC 1"); },
       pick<std::string>("near \"SELEC\": syntax error", "syntax error at or near \"SELEC\"",
                         "You have an error in your SQL syntax; check the manual that corresponds "
                         "to your MariaDB server version for the right syntax to use near 'SELEC "
                         "1' at line 1")},
      {[&] { connection_->execute("INSERT INTO item (name) VALUES ('taken')"); }, unique},
      {[&] { connection_->execute("INSERT INTO item (size) VALUES (1)"); },
       pick<std::string>(
           "NOT NULL constraint failed: item.name",
           "null value in column \"name\" of relation \"item\" violates not-null constraint",
           "Field 'name' doesn't have a default value")},
      // Foreign keys are enforced.
      {[&] { connection_->execute("INSERT INTO part VALUES (99)"); }, foreignKeyFailure()},
      {[&] { connection_->prepareStatement("SELECT nope FROM item"); },
       pick<std::string>("no such column: nope", "column \"nope\" does not exist",
                         "Unknown column 'nope' in 'SELECT'")},
      {[&] { connection_->executeQuery("SELECT * FROM missing"); },
       pick<std::string>("no such table: missing", "relation \"missing\" does not exist", missing)},
      {[&] { connection_->commit(); }, "cannot commit - no transaction is active"},
      {[&] { connection_->executeQuery("SELECT abs(-9223372036854775807 - 1)"); },
       pick<std::string>("integer overflow", "bigint out of range",
                         "BIGINT value is out of range in 'abs(-9223372036854775807 - 1)'")},
      {[&] {
         PreparedStatement &p = connection_->prepareStatement("INSERT INTO item (name) VALUES (?)");
         p.setString(1, "taken");
         p.execute();
       },
       unique},
  };
  for (auto &c : cases) EXPECT_EQ(messageOf<SQLException>(c.run), c.message);
  // A failed statement leaves the connection usable.
  EXPECT_EQ(count("item"), 1);
}

TEST_P(ConnectionTest, MisusedIndexesAndNamesRaiseSQLException) {
  PreparedStatement &p = connection_->prepareStatement("SELECT ?, ? AS second");
  ResultSet &r = p.executeQuery();
  const char *none = nullptr;
  struct Case {
    std::function<void()> run;
    const char *message;
  } cases[] = {
      {[&] { p.setInt(0, 1); }, "Parameter index 0 is out of range (1..2)"},
      {[&] { p.setString(3, "x"); }, "Parameter index 3 is out of range (1..2)"},
      {[&] { r.getString(1); }, "No current row"},
      {[&] {
         r.next();
         r.getString(3);
       },
       "Column index 3 is out of range (1..2)"},
      {[&] { r.getInt(0); }, "Column index 0 is out of range (1..2)"},
      {[&] { r.getString("third"); }, "Column 'third' not found"},
      {[&] { connection_->prepareStatement(" -- nothing"); }, "Empty SQL statement"},
  };
  for (auto &c : cases) EXPECT_EQ(messageOf<SQLException>(c.run), c.message);
  EXPECT_THAT(messageOf([&] { connection_->executeFormat(none); }), HasSubstr("format"));
}

TEST_P(ConnectionTest, RollbackUndoesTheTransactionAFailingStatementInterrupted) {
  connection_->beginTransaction();
  connection_->execute("INSERT INTO item (name) VALUES ('kept only in the transaction')");
  EXPECT_EQ(messageOf<SQLException>([&] { connection_->execute("INSERT INTO part VALUES (99)"); }),
            foreignKeyFailure());
  connection_->rollback();
  EXPECT_EQ(count("item"), 0);

  connection_->beginTransaction();
  connection_->execute("INSERT INTO item (name) VALUES ('committed')");
  connection_->commit();
  EXPECT_EQ(count("item"), 1);
  EXPECT_EQ(messageOf<SQLException>([&] { connection_->rollback(); }),
            "cannot rollback - no transaction is active");
}

// The rollback after a failure undoes what the transaction holds, and where
// the database has ended the transaction already, which a rollback refuses,
// raises nothing: the failure being handled stays the one its caller sees.
// The connection goes on either way.
TEST_P(ConnectionTest, ARollbackAfterAFailureUndoesTheTransactionAndDropsARefusal) {
  struct Case {
    const char *name;
    bool ended;  // the transaction is no longer open at the rollback
  };
  const Case cases[] = {{"open", false}, {"ended", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const long long before = count("item");
    connection_->beginTransaction();
    connection_->execute("INSERT INTO item (name) VALUES (?)", std::string(c.name) + " in it");
    if (c.ended) {
      connection_->commit();
      ASSERT_EQ(messageOf<SQLException>([&] { connection_->rollback(); }),
                "cannot rollback - no transaction is active");
    } else {
      EXPECT_EQ(
          messageOf<SQLException>([&] { connection_->execute("INSERT INTO part VALUES (99)"); }),
          foreignKeyFailure());
    }
    EXPECT_NO_THROW(connection_->rollbackAfterFailure());
    EXPECT_EQ(count("item"), before + (c.ended ? 1 : 0));
    EXPECT_FALSE(connection_->inTransaction());
    connection_->beginTransaction();
    connection_->execute("INSERT INTO item (name) VALUES (?)", std::string(c.name) + " after");
    connection_->commit();
    EXPECT_EQ(count("item"), before + (c.ended ? 2 : 1));
  }
}

TEST_P(ConnectionTest, RebindingAStatementEndsItsOldResult) {
  connection_->execute("INSERT INTO num VALUES (1), (2), (3)");
  PreparedStatement &p = connection_->prepareStatement("SELECT x FROM num WHERE x > ? ORDER BY x");
  p.setInt(1, 0);
  ResultSet &r = p.executeQuery();
  ASSERT_TRUE(r.next());
  EXPECT_EQ(r.getInt(1), 1);
  // The old rows end rather than start over from the new value.
  p.setInt(1, 1);
  EXPECT_FALSE(r.next());
  ResultSet &again = p.executeQuery();
  ASSERT_TRUE(again.next());
  EXPECT_EQ(again.getInt(1), 2);
  // Running it again ends an unfinished result too.
  p.execute();
  EXPECT_FALSE(again.next());
}

TEST_P(ConnectionTest, ClearEndsTheConnectionsResult) {
  connection_->execute("INSERT INTO num VALUES (1), (2)");
  ResultSet &r = connection_->executeQuery("SELECT x FROM num");
  ASSERT_TRUE(r.next());
  connection_->prepareStatement("SELECT 1");
  connection_->clear();
  EXPECT_FALSE(r.next());
  EXPECT_EQ(messageOf<SQLException>([&] { r.getInt(1); }), "No current row");
  // The connection works on.
  EXPECT_EQ(count("num"), 2);
}

TEST_P(ConnectionTest, AQueryResultSurvivesWritesOnTheSameConnection) {
  connection_->execute("INSERT INTO num VALUES (1), (2), (3)");
  ResultSet &r = connection_->executeQuery("SELECT x FROM num ORDER BY x");
  int seen = 0;
  while (r.next()) {
    connection_->executeFormat("INSERT INTO item (name) VALUES ('%d')", r.getInt(1));
    seen++;
  }
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(count("item"), 3);
}

// Unread rows hold a read on SQLite: a write beside them failed at once with
// "database is locked" once another session had committed meanwhile.
TEST_P(ConnectionTest, UnreadRowsLetTheConnectionWriteAfterAnotherSessionWrote) {
  connection_->execute("INSERT INTO num VALUES (1), (2), (3)");
  ResultSet &all = connection_->executeQuery("SELECT x, x * 10 AS tens FROM num ORDER BY x");
  PreparedStatement &above = connection_->prepareStatement("SELECT x FROM num WHERE x >= ?");
  above.setInt(1, 3);
  ResultSet &last = above.executeQuery();
  ASSERT_TRUE(all.next());
  auto otherWrites = [&](int x) {
    PooledConnection other = pool_->getConnectionOrException();
    other->execute("INSERT INTO item (name) VALUES (?)", std::to_string(x));
  };
  otherWrites(1);
  connection_->execute("INSERT INTO num VALUES (4)");
  otherWrites(2);
  ResultSet &again = above.executeQuery();
  otherWrites(3);
  connection_->beginTransaction();
  connection_->execute("INSERT INTO num VALUES (5)");
  connection_->commit();
  // Each result goes on from where it was, with its columns.
  EXPECT_EQ(all.getInt(1), 1);
  EXPECT_EQ(all.getInt("tens"), 10);
  std::vector<int> rest;
  while (all.next()) rest.push_back(all.getInt(1));
  EXPECT_EQ(rest, (std::vector<int>{2, 3}));
  EXPECT_EQ(all.getColumnName(2), "tens");
  EXPECT_EQ(&again, &last);
  ASSERT_TRUE(again.next());
  EXPECT_GE(again.getInt(1), 3);
  EXPECT_EQ(count("item"), 3);
  EXPECT_EQ(count("num"), 5);
}

// Rows kept in memory for a write beside them keep a later row's failure
// for that row: the write is done, and the result gives the rows before it,
// then fails where it would have failed.
TEST_P(ConnectionTest, ARowThatFailsWhileKeptFailsItsResultNotTheWriteBesideIt) {
  if (GetParam() != Dialect::SQLite) GTEST_SKIP() << "the servers refuse such a query whole";
  connection_->execute("INSERT INTO num VALUES (1), (-9223372036854775807 - 1)");
  PreparedStatement &absolute =
      connection_->prepareStatement("SELECT abs(x) FROM num ORDER BY rowid");
  ResultSet &r = absolute.executeQuery();
  ASSERT_TRUE(r.next());
  EXPECT_NO_THROW(connection_->execute("INSERT INTO item (name) VALUES ('kept')"));
  EXPECT_EQ(r.getInt(1), 1);
  EXPECT_EQ(messageOf<SQLException>([&] { r.next(); }), "integer overflow");
  EXPECT_FALSE(r.next());
  EXPECT_EQ(count("item"), 1);
}

TEST_P(ConnectionTest, ColumnsAreKnownByIndexAndName) {
  ResultSet &r = connection_->executeQuery("SELECT 1 AS one, 'two' AS Two");
  EXPECT_EQ(r.getColumnCount(), 2);
  // PostgreSQL folds unquoted names to lower case.
  EXPECT_EQ(r.getColumnName(2), pick("Two", "two", "Two"));
  ASSERT_TRUE(r.next());
  EXPECT_EQ(r.getInt("ONE"), 1);
  EXPECT_EQ(r.getString("two"), "two");
  EXPECT_EQ(textOf(r.getBlob("two")), "two");
}

// A driver may let the rows go at their end; the columns stay known.
TEST_P(ConnectionTest, ColumnsAreKnownAfterTheLastRow) {
  connection_->execute("INSERT INTO num VALUES (1), (2)");
  ResultSet &r = connection_->executeQuery("SELECT x, x + 1 AS y FROM num ORDER BY x");
  int rows = 0;
  while (r.next()) rows++;
  EXPECT_EQ(rows, 2);
  EXPECT_FALSE(r.next());
  EXPECT_EQ(r.getColumnCount(), 2);
  EXPECT_EQ(r.getColumnName(2), "y");
  EXPECT_EQ(r.findColumn("Y"), 2);
  EXPECT_EQ(messageOf<SQLException>([&] { r.getInt("y"); }), "No current row");
}

TEST_P(ConnectionTest, BoundValuesRoundTripAndInjectNothing) {
  // Quotes, statement ends, comments and the marks of parameters and formats,
  // each of which would change the statement were it put into the text.
  const char *values[] = {
      "O'Brien",     "x'); DROP TABLE item; --",
      "' OR '1'='1", "a\\'; DELETE FROM item; -- \\",
      "?, ? ?",      "$1 $$ $2",
      "%s %d %%",    "\"quoted\" `ticks` /* ? */ # ?",
  };
  for (const char *value : values)
    connection_->execute("INSERT INTO item (name, size) VALUES (?, ?)", value, strlen(value));
  EXPECT_EQ(connection_->rowsChanged(), 1);
  for (const char *value : values) {
    ResultSet &r =
        connection_->executeQuery("SELECT name, size FROM item WHERE name = ?", std::string(value));
    ASSERT_TRUE(r.next()) << value;
    EXPECT_EQ(r.getString("name"), value);
    EXPECT_EQ(r.getLLong("size"), static_cast<long long>(strlen(value)));
    EXPECT_FALSE(r.next());
  }
  EXPECT_EQ(count("item"), static_cast<long long>(std::size(values)));
  // Compared as a whole, a value matches no row it would match as SQL.
  EXPECT_FALSE(
      connection_->executeQuery("SELECT id FROM item WHERE name = ?", "x' OR 'a'='a").next());
}

TEST_P(ConnectionTest, NullBindsAndReadsBackAsNullopt) {
  std::optional<std::string> noText;
  const char *noPointer = nullptr;
  connection_->execute("INSERT INTO typed (t, i, d, b) VALUES (?, ?, ?, ?)", std::nullopt, nullptr,
                       noText, noPointer);
  // An optional with a value binds the value.
  std::optional<long long> some = 7;
  connection_->execute("INSERT INTO typed (t, i) VALUES (?, ?)", std::optional<std::string>("x"),
                       some);
  ResultSet &r = connection_->executeQuery("SELECT t, i, d, b FROM typed ORDER BY i");
  bool nullRow = false;
  while (r.next()) {
    if (!r.isNull("i")) {
      EXPECT_EQ(r.getString("t"), "x");
      EXPECT_EQ(r.getText(1), "x");
      EXPECT_EQ(r.getLLong("i"), 7);
      continue;
    }
    nullRow = true;
    for (int column = 1; column <= 4; column++) {
      SCOPED_TRACE(column);
      EXPECT_TRUE(r.isNull(column));
      EXPECT_EQ(r.getString(column), std::nullopt);
      EXPECT_EQ(r.getText(column), std::nullopt);
      EXPECT_EQ(textOf(r.getBlob(column)), std::nullopt);
      EXPECT_EQ(r.getLLong(column), 0);
      EXPECT_EQ(r.getDouble(column), 0.0);
    }
    EXPECT_EQ(r.getString("t"), std::nullopt);
    EXPECT_EQ(textOf(r.getBlob("B")), std::nullopt);
  }
  EXPECT_TRUE(nullRow);
}

TEST_P(ConnectionTest, TypedGettersReadByIndexAndByName) {
  const std::string blob("\0;'?\0\xff", 6);
  unsigned short shortNumber = 65535;
  connection_->execute("INSERT INTO typed (t, i, d, b) VALUES (?, ?, ?, ?)", "-12 apples",
                       -(1LL << 40), 0.25f, bytesOf(blob));
  connection_->execute("INSERT INTO num (x) VALUES (?)", shortNumber);
  ResultSet &r = connection_->executeQuery(
      "SELECT t, i, d, b, (SELECT x FROM num) AS x FROM typed WHERE i = ?", -(1LL << 40));
  ASSERT_TRUE(r.next());
  EXPECT_EQ(r.findColumn("D"), 3);
  EXPECT_EQ(r.getString(1), "-12 apples");
  EXPECT_EQ(r.getString("t"), "-12 apples");
  EXPECT_EQ(r.getInt(1), -12);
  EXPECT_EQ(r.getInt("t"), -12);
  EXPECT_EQ(r.getLLong(2), -(1LL << 40));
  EXPECT_EQ(r.getLLong("i"), -(1LL << 40));
  EXPECT_EQ(r.getDouble(3), 0.25);
  EXPECT_EQ(r.getDouble("d"), 0.25);
  EXPECT_EQ(textOf(r.getBlob(4)), blob);
  EXPECT_EQ(textOf(r.getBlob("b")), blob);
  EXPECT_FALSE(r.isNull(4));
  EXPECT_FALSE(r.isNull("b"));
  EXPECT_EQ(r.getInt(5), 65535);
  EXPECT_EQ(r.getInt("x"), 65535);
  EXPECT_FALSE(r.next());
}

TEST_P(ConnectionTest, UnknownColumnsRaiseSQLExceptionFromEveryGetter) {
  ResultSet &r = connection_->executeQuery("SELECT 1 AS one, 'x' AS two");
  ASSERT_TRUE(r.next());
  std::function<void(int)> byIndex[] = {
      [&](int c) { r.isNull(c); },        [&](int c) { r.getString(c); },
      [&](int c) { r.getInt(c); },        [&](int c) { r.getLLong(c); },
      [&](int c) { r.getDouble(c); },     [&](int c) { r.getBlob(c); },
      [&](int c) { r.getColumnName(c); },
  };
  for (auto &get : byIndex)
    for (int column : {0, 3, -1})
      EXPECT_EQ(messageOf<SQLException>([&] { get(column); }),
                "Column index " + std::to_string(column) + " is out of range (1..2)");
  std::function<void(std::string_view)> byName[] = {
      [&](std::string_view c) { r.isNull(c); },     [&](std::string_view c) { r.getString(c); },
      [&](std::string_view c) { r.getInt(c); },     [&](std::string_view c) { r.getLLong(c); },
      [&](std::string_view c) { r.getDouble(c); },  [&](std::string_view c) { r.getBlob(c); },
      [&](std::string_view c) { r.findColumn(c); },
  };
  // A name is a column's whole name, neither a part of one nor more.
  for (auto &get : byName)
    for (std::string_view name : {"three", "on", "ones", ""})
      EXPECT_EQ(messageOf<SQLException>([&] { get(name); }),
                "Column '" + std::string(name) + "' not found");
}

TEST_P(ConnectionTest, ValuesMustMatchTheParametersInNumberAndRange) {
  struct Case {
    std::function<void()> run;
    const char *message;
  } cases[] = {
      {[&] { connection_->execute("INSERT INTO num VALUES (?)", 1, 2); },
       "Wrong number of values for the statement's parameters (2 for 1)"},
      {[&] { connection_->executeQuery("SELECT x FROM num WHERE x BETWEEN ? AND ?", 1); },
       "Wrong number of values for the statement's parameters (1 for 2)"},
      {[&] { connection_->execute("INSERT INTO num VALUES (?)", ~0ULL); },
       "The number 18446744073709551615 is beyond the 64-bit integers a database stores"},
  };
  for (auto &c : cases) EXPECT_EQ(messageOf<SQLException>(c.run), c.message);
  EXPECT_EQ(count("num"), 0);
}

TEST_P(ConnectionTest, AQueryWithValuesKeepsItsRowsUntilTheNextQuery) {
  connection_->execute("INSERT INTO num VALUES (1), (2), (3)");
  ResultSet &r = connection_->executeQuery("SELECT x FROM num WHERE x >= ? ORDER BY x", 2);
  std::vector<long long> seen;
  while (r.next()) {
    seen.push_back(r.getLLong(1));
    connection_->execute("INSERT INTO item (name) VALUES (?)", std::to_string(seen.back()));
  }
  EXPECT_EQ(seen, (std::vector<long long>{2, 3}));
  ResultSet &again = connection_->executeQuery("SELECT x FROM num WHERE x < ?", 2);
  EXPECT_EQ(&again, &r);
  ASSERT_TRUE(again.next());
  EXPECT_EQ(again.getInt(1), 1);
  EXPECT_EQ(count("item"), 2);
  EXPECT_FALSE(r.next());
}

}  // namespace

TEST_P(ConnectionTest, AFailedStatementLeavesTheTransactionGoingOn) {
  connection_->beginTransaction();
  connection_->execute("INSERT INTO item (name) VALUES ('before')");
  EXPECT_EQ(messageOf<SQLException>([&] { connection_->execute("INSERT INTO part VALUES (99)"); }),
            foreignKeyFailure());
  PreparedStatement &insert = connection_->prepareStatement("INSERT INTO item (name) VALUES (?)");
  insert.setString(1, "before");
  EXPECT_THROW(insert.execute(), SQLException);
  EXPECT_THROW(connection_->prepareStatement("SELECT nope FROM item"), SQLException);
  insert.setString(1, "after");
  insert.execute();
  connection_->commit();
  EXPECT_EQ(count("item"), 2);
}

// A transaction the database ended at a failed statement, as MySQL does at
// a deadlock and SQLite at RAISE(ROLLBACK), runs nothing more: the
// statements after it committed each on its own outside any transaction,
// and a commit said only "cannot commit - no transaction is active". The
// next transaction goes on as usual. PostgreSQL undoes the statement alone.
TEST_P(ConnectionTest, AfterTheDatabaseEndedATransactionNothingRunsUntilItsRollback) {
  if (GetParam() == Dialect::PostgreSQL)
    GTEST_SKIP() << "a failed statement ends no transaction begun here";
  const std::string ended = "The transaction was rolled back by the database";
  connection_->execute("INSERT INTO item (name) VALUES ('a'), ('b')");
  connection_->beginTransaction();
  connection_->execute("INSERT INTO item (name) VALUES ('before')");
  if (GetParam() == Dialect::SQLite) {
    connection_->execute(
        "CREATE TEMP TRIGGER ends BEFORE INSERT ON part BEGIN SELECT RAISE(ROLLBACK, 'ended'); "
        "END");
    EXPECT_EQ(messageOf<SQLException>([&] { connection_->execute("INSERT INTO part VALUES (1)"); }),
              "ended");
  } else {
    // A deadlock: each waits for the row the other holds, and the server
    // undoes the lighter of the two, this one.
    PooledConnection other = pool_->getConnectionOrException();
    other->beginTransaction();
    other->execute("INSERT INTO typed (i) VALUES (1), (2), (3), (4), (5), (6), (7), (8)");
    other->execute("UPDATE item SET size=2 WHERE name='b'");
    connection_->execute("UPDATE item SET size=1 WHERE name='a'");
    auto waiting = std::async(std::launch::async, [&] {
      return messageOf<SQLException>(
          [&] { connection_->execute("UPDATE item SET size=1 WHERE name='b'"); });
    });
    PooledConnection watch = pool_->getConnectionOrException();
    EXPECT_TRUE(yurn::test::eventually([&] {
      ResultSet &r = watch->executeQuery(
          "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB=DATABASE() AND INFO LIKE "
          "'UPDATE item SET size=1 WHERE name=''b'''");
      return r.next() && r.getLLong(1) > 0;
    }));
    other->execute("UPDATE item SET size=2 WHERE name='a'");
    other->rollback();
    EXPECT_THAT(waiting.get(), HasSubstr("Deadlock"));
  }
  EXPECT_FALSE(connection_->inTransaction());
  EXPECT_EQ(messageOf<SQLException>(
                [&] { connection_->execute("INSERT INTO item (name) VALUES ('after')"); }),
            ended);
  PreparedStatement &insert = connection_->prepareStatement("INSERT INTO item (name) VALUES (?)");
  insert.setString(1, "prepared");
  EXPECT_EQ(messageOf<SQLException>([&] { insert.execute(); }), ended);
  EXPECT_EQ(messageOf<SQLException>([&] { connection_->executeQuery("SELECT 1"); }), ended);
  EXPECT_EQ(messageOf<SQLException>([&] { connection_->commit(); }), ended);
  // Ended by the commit: statements run again, each on its own.
  EXPECT_EQ(count("item"), 2);
  EXPECT_EQ(count("item WHERE size IS NOT NULL"), 0);
  connection_->beginTransaction();
  connection_->execute("INSERT INTO item (name) VALUES ('next')");
  connection_->commit();
  EXPECT_EQ(count("item"), 3);
}

// A bound on the wait for a row another session holds fails the waiting
// statement alone, and ends with the connection's use: the pool hands the
// session out again waiting as the database has it.
TEST_P(ConnectionTest, ALockWaitBoundFailsTheWaitingStatementUntilTheConnectionGoesBack) {
  if (GetParam() == Dialect::SQLite) GTEST_SKIP() << "every wait is bounded by the busy time-out";
  auto current = [&](Connection &con) { return lockWaitOf(con); };
  connection_->execute("INSERT INTO item (name) VALUES ('a'), ('b')");
  const std::string unbound = current(*connection_);
  connection_.close();
  PooledConnection other = pool_->getConnectionOrException();
  other->beginTransaction();
  other->execute("UPDATE item SET size=1 WHERE name='a'");
  {
    PooledConnection con = pool_->getConnectionOrException();
    con->setLockWait(std::chrono::milliseconds(200));
    EXPECT_NE(current(*con), unbound);
    con->beginTransaction();
    con->execute("UPDATE item SET size=3 WHERE name='b'");
    EXPECT_THAT(
        messageOf<SQLException>([&] { con->execute("UPDATE item SET size=4 WHERE name='a'"); }),
        HasSubstr(pick<const char *>("", "lock timeout", "Lock wait timeout")));
    // Only the waiting statement is undone.
    con->commit();
  }
  other->rollback();
  other.close();
  std::vector<PooledConnection> all;
  while (PooledConnection con = pool_->getConnection()) {
    EXPECT_EQ(current(*con), unbound);
    all.push_back(std::move(con));
  }
  EXPECT_EQ(all.size(), 4u);
  all.clear();
  connection_ = pool_->getConnectionOrException();
  EXPECT_EQ(count("item WHERE size=3"), 1);
  EXPECT_EQ(count("item WHERE size IS NOT NULL"), 1);
}

// A session keeps its lock bound from one use to the next: a user setting
// the bound it has sends nothing, and a user setting none gets the
// database's own back before its first statement, never the last user's.
// A bound set in a transaction that rolls back is not trusted after it.
TEST_P(ConnectionTest, ALockWaitBoundIsSentOnlyWhenTheSessionLacksItAndNeverOutlivesItsUse) {
  if (GetParam() == Dialect::SQLite) GTEST_SKIP() << "every wait is bounded by the busy time-out";
  using std::chrono::milliseconds;
  const bool postgresql = GetParam() == Dialect::PostgreSQL;
  dunnel::test::DatabaseProxy proxy(database_.url(), yurn::test::listenPort());
  ASSERT_NE(proxy.port(), 0);
  // One session, so that every use meets what the last left.
  std::unique_ptr<ConnectionPool> pool = dunnel::test::startedPool(proxy.url(), 1, 1);
  auto current = [&](Connection &con) { return lockWaitOf(con); };
  auto shown = [&](milliseconds bound) { return shownLockWait(bound); };
  std::string unbound;
  {
    PooledConnection con = pool->getConnectionOrException();
    unbound = current(*con);
  }
  proxy.countSent(postgresql ? "SET lock_timeout" : "SET SESSION innodb_lock_wait_timeout");

  const milliseconds kNone{0};
  struct Use {
    milliseconds bound;  // kNone: the user sets none
    // A bound the user sets first in a transaction it rolls back (kNone: none),
    // which begins as the database has it.
    milliseconds rolledBack;
    int sent;
  } uses[] = {{milliseconds(10000), kNone, 1},
              {milliseconds(10000), kNone, 0},
              {milliseconds(10000), kNone, 0},
              {kNone, kNone, 1},
              {kNone, kNone, 0},
              {milliseconds(2000), kNone, 1},
              // Under half a second: none on MySQL, and a second from 500 ms.
              {milliseconds(300), kNone, 1},
              {milliseconds(700), kNone, 1},
              {milliseconds(10000), kNone, 1},
              {milliseconds(10000), milliseconds(2000), 3},
              {milliseconds(10000), kNone, 0},
              {kNone, kNone, 1}};
  int sent = 0;
  for (const Use &use : uses) {
    SCOPED_TRACE(testing::Message() << "use " << (&use - uses) << ", bound " << use.bound.count());
    {
      PooledConnection con = pool->getConnectionOrException();
      if (use.rolledBack != kNone) {
        con->beginTransaction();
        con->setLockWait(use.rolledBack);
        // Held for the rest of the transaction without being sent again.
        for (int i = 0; i < 2; i++) EXPECT_EQ(current(*con), shown(use.rolledBack));
        con->rollback();
      }
      if (use.bound != kNone) con->setLockWait(use.bound);
      EXPECT_EQ(current(*con), use.bound == kNone ? unbound : shown(use.bound));
    }
    EXPECT_EQ(proxy.sent() - sent, use.sent);
    sent = proxy.sent();
  }
}

// A statement refused because another session held its row past the bound
// is told apart from every other failure, so that a writer may wait for the
// row elsewhere and write again rather than give up. SQLite has no row to
// hold: its one write lock is the whole database's. On MySQL, whose bound
// is in whole seconds, a bound under half a second waits none: the held row
// is refused at once, and told apart the same.
TEST_P(ConnectionTest, ARefusalForAHeldRowIsToldApartFromOtherFailures) {
  if (GetParam() == Dialect::SQLite) GTEST_SKIP() << "one write lock for the whole database";
  using std::chrono::milliseconds;
  connection_->execute("INSERT INTO item (name) VALUES ('a'), ('b'), ('c')");
  connection_.close();
  PooledConnection other = pool_->getConnectionOrException();
  other->beginTransaction();
  other->execute("UPDATE item SET size=1 WHERE name='a'");
  PooledConnection con = pool_->getConnectionOrException();
  const struct {
    const char *name;
    milliseconds bound;
    std::function<void()> run;
    bool refused;
  } cases[] = {
      {"a held row", milliseconds(200),
       [&] { con->execute("UPDATE item SET size=2 WHERE name='a'"); }, true},
      {"a held row, prepared", milliseconds(200),
       [&] {
         PreparedStatement &update = con->prepareStatement("UPDATE item SET size=? WHERE name=?");
         update.setInt(1, 2);
         update.setString(2, "a");
         update.execute();
       },
       true},
      {"a held row, the least bound", milliseconds(1),
       [&] { con->execute("UPDATE item SET size=2 WHERE name='a'"); }, true},
      {"a held row, a bound of a second", milliseconds(1000),
       [&] { con->execute("UPDATE item SET size=2 WHERE name='a'"); }, true},
      {"a duplicate", milliseconds(200),
       [&] { con->execute("UPDATE item SET name='c' WHERE name='b'"); }, false},
      {"no such table", milliseconds(200), [&] { con->execute("UPDATE nothing SET size=2"); },
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    con->setLockWait(c.bound);
    EXPECT_EQ(shownLockWait(c.bound), lockWaitOf(*con));
    EXPECT_THROW(c.run(), SQLException);
    EXPECT_EQ(c.refused, con->lockRefused());
  }
  // A statement that passes clears it.
  EXPECT_THROW(cases[0].run(), SQLException);
  con->execute("UPDATE item SET size=3 WHERE name='b'");
  EXPECT_FALSE(con->lockRefused());
  other->rollback();
}

TEST_P(ConnectionTest, AWholeTransactionIsRolledBackWholeAndTheNextUndoesAStatementAlone) {
  connection_->beginTransaction(Connection::OnFailure::UndoAll);
  connection_->execute("INSERT INTO item (name) VALUES ('lost')");
  EXPECT_EQ(messageOf<SQLException>([&] { connection_->execute("INSERT INTO part VALUES (99)"); }),
            foreignKeyFailure());
  connection_->rollback();
  EXPECT_EQ(count("item"), 0);
  connection_->beginTransaction(Connection::OnFailure::UndoAll);
  connection_->execute("INSERT INTO item (name) VALUES ('kept')");
  connection_->commit();
  connection_->beginTransaction();
  EXPECT_THROW(connection_->execute("INSERT INTO part VALUES (99)"), SQLException);
  connection_->execute("INSERT INTO item (name) VALUES ('after')");
  connection_->commit();
  EXPECT_EQ(count("item"), 2);
}

TEST_P(ConnectionTest, StatementsOfTheSameTextAreApartWithinAUseAndFreshAfterIt) {
  connection_->execute("INSERT INTO num VALUES (1), (2), (3)");
  const char *sql = "SELECT x FROM num WHERE x >= ? ORDER BY x";
  PreparedStatement &a = connection_->prepareStatement(sql);
  PreparedStatement &b = connection_->prepareStatement(sql);
  EXPECT_NE(&a, &b);
  a.setInt(1, 1);
  b.setInt(1, 3);
  ResultSet &first = a.executeQuery();
  ResultSet &third = b.executeQuery();
  ASSERT_TRUE(first.next());
  ASSERT_TRUE(third.next());
  EXPECT_EQ(first.getInt(1), 1);
  EXPECT_EQ(third.getInt(1), 3);
  ASSERT_TRUE(first.next());
  EXPECT_EQ(first.getInt(1), 2);
  // Rows left unread end with the use: nothing of them holds the table.
  connection_->clear();
  connection_->execute("DELETE FROM num WHERE x = 3");
  for (int use = 0; use < 2; use++) {
    PreparedStatement &again = connection_->prepareStatement(sql);
    again.setInt(1, 2);
    ResultSet &rows = again.executeQuery();
    ASSERT_TRUE(rows.next());
    EXPECT_EQ(rows.getInt(1), 2);
    EXPECT_FALSE(rows.next());
    connection_->clear();
  }
  EXPECT_EQ(count("num"), 2);
}

TEST_P(ConnectionTest, AStatementPlannedAtEachRunBindsRunsAndFailsAsAKeptOne) {
  static const std::string blob("a\0b\xff", 4);
  for (Connection::Plan plan : {Connection::Plan::Kept, Connection::Plan::EachRun}) {
    SCOPED_TRACE(plan == Connection::Plan::Kept ? "kept" : "each run");
    connection_->execute("DELETE FROM typed");
    PreparedStatement &insert =
        connection_->prepareStatement("INSERT INTO typed (t, i, d, b) VALUES (?, ?, ?, ?)", plan);
    EXPECT_EQ(insert.getParameterCount(), 4);
    insert.setString(1, "O'Brien; --");
    insert.setLLong(2, 1LL << 40);
    insert.setDouble(3, 0.1 + 0.2);
    insert.setBlob(4, bytesOf(blob));
    insert.execute();
    EXPECT_EQ(insert.rowsChanged(), 1);
    // The values stay bound from one run to the next.
    insert.setNull(1);
    insert.setLLong(2, 7);
    insert.execute();
    PreparedStatement &select =
        connection_->prepareStatement("SELECT t, i, d, b FROM typed WHERE i >= ? ORDER BY i", plan);
    for (long long from : {0LL, 8LL}) {
      select.setLLong(1, from);
      ResultSet &r = select.executeQuery();
      if (from == 0) {
        ASSERT_TRUE(r.next());
        EXPECT_TRUE(r.isNull(1));
        EXPECT_EQ(r.getLLong(2), 7);
      }
      ASSERT_TRUE(r.next());
      EXPECT_EQ(r.getString(1), "O'Brien; --");
      EXPECT_EQ(r.getLLong(2), 1LL << 40);
      EXPECT_EQ(r.getDouble(3), 0.1 + 0.2);
      EXPECT_EQ(textOf(r.getBlob(4)), blob);
      EXPECT_FALSE(r.next());
    }
    // A fault raises, at the prepare or the run, and a transaction goes on.
    connection_->beginTransaction();
    connection_->execute("INSERT INTO num VALUES (1)");
    EXPECT_THROW(
        connection_->prepareStatement("SELECT nope FROM num WHERE x = ?", plan).executeQuery(),
        SQLException);
    PreparedStatement &part = connection_->prepareStatement("INSERT INTO part VALUES (?)", plan);
    part.setInt(1, 99);
    EXPECT_EQ(messageOf<SQLException>([&] { part.execute(); }), foreignKeyFailure());
    connection_->commit();
    EXPECT_EQ(count("num"), 1);
    connection_->execute("DELETE FROM num");
    connection_->clear();
  }
}

// PostgreSQL plans a statement it keeps for every value after five runs;
// one planned at each run leaves nothing on the session, and the two of the
// same text are never handed out for one another.
TEST_P(ConnectionTest, OnlyAKeptStatementStaysOnTheSessionAndItsPlanWithIt) {
  if (GetParam() != Dialect::PostgreSQL) GTEST_SKIP() << "only PostgreSQL keeps such plans";
  const char *sql = "SELECT x FROM num WHERE x >= ?";
  auto runs = [&](Connection::Plan plan, int times) {
    for (int run = 0; run < times; run++) {
      PreparedStatement &statement = connection_->prepareStatement(sql, plan);
      statement.setInt(1, run);
      statement.executeQuery();
      connection_->clear();
    }
  };
  // Runs of sql the session keeps: those planned for their values, and
  // those by the plan for every value.
  auto kept = [&] {
    ResultSet &r = connection_->executeQuery(
        "SELECT custom_plans, generic_plans FROM pg_prepared_statements WHERE statement = ?",
        "SELECT x FROM num WHERE x >= $1");
    std::vector<std::pair<long long, long long>> plans;
    while (r.next()) plans.emplace_back(r.getLLong(1), r.getLLong(2));
    return plans;
  };
  runs(Connection::Plan::EachRun, 8);
  EXPECT_THAT(kept(), testing::IsEmpty());
  runs(Connection::Plan::Kept, 8);
  EXPECT_THAT(kept(), testing::ElementsAre(std::pair(5LL, 3LL)));
  runs(Connection::Plan::EachRun, 8);
  EXPECT_THAT(kept(), testing::ElementsAre(std::pair(5LL, 3LL)));
}

TEST_P(ConnectionTest, ACommitTheServerTurnsIntoARollbackRaises) {
  if (GetParam() != Dialect::PostgreSQL)
    GTEST_SKIP() << "only PostgreSQL ends a failed transaction so";
  // A transaction begun and failed within one text runs under no savepoint.
  EXPECT_EQ(messageOf<SQLException>([&] {
              connection_->execute("BEGIN; INSERT INTO item (name) VALUES ('lost'); SELECT 1/0");
            }),
            "division by zero");
  EXPECT_EQ(messageOf<SQLException>([&] { connection_->commit(); }),
            "The transaction was rolled back, not committed");
  EXPECT_EQ(count("item"), 0);
}

// A commit that breaks the connection before the database answers is lost:
// commitLost() says so, and another connection learns from the
// transaction's id (PostgreSQL's; the others have none) whether it
// committed, the answer lost on its way back, or not, the commit lost on its
// way there. A commit the database turns into a rollback is not lost, and
// SQLite, which commits in the process, loses none.
TEST_P(ConnectionTest, ALostCommitIsToldFromARefusedOneAndItsOutcomeLearntElsewhere) {
  using Loss = dunnel::test::DatabaseProxy::Loss;
  const bool postgresql = GetParam() == Dialect::PostgreSQL;
  connection_->beginTransaction();
  EXPECT_EQ(connection_->transactionId().has_value(), postgresql);
  connection_->rollback();
  if (postgresql) {
    // A transaction begun and failed within one text runs under no savepoint.
    EXPECT_THROW(
        connection_->execute("BEGIN; INSERT INTO item (name) VALUES ('refused'); SELECT 1/0"),
        SQLException);
    EXPECT_THROW(connection_->commit(), SQLException);
    EXPECT_FALSE(connection_->commitLost());
  }
  if (GetParam() == Dialect::SQLite) return;

  struct Case {
    Loss loss;
    long long kept;
    Connection::Outcome outcome;
  } cases[] = {{Loss::Answer, 1, Connection::Outcome::Committed},
               {Loss::Request, 0, Connection::Outcome::RolledBack}};
  for (const Case &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.loss));
    connection_->execute("DELETE FROM item");
    dunnel::test::DatabaseProxy proxy(database_.url(), yurn::test::listenPort());
    ASSERT_NE(proxy.port(), 0);
    std::unique_ptr<ConnectionPool> pool = dunnel::test::startedPool(proxy.url(), 1, 1);
    PooledConnection lost = pool->getConnectionOrException();
    lost->beginTransaction();
    lost->execute("INSERT INTO item (name) VALUES ('lost')");
    const std::optional<long long> id = lost->transactionId();
    proxy.loseNextCommit(c.loss);
    EXPECT_THROW(lost->commit(), SQLException);
    EXPECT_TRUE(proxy.lost());
    EXPECT_TRUE(lost->commitLost());
    lost.close();
    if (postgresql) {
      ASSERT_TRUE(id);
      EXPECT_EQ(connection_->outcomeOf(*id, std::chrono::seconds(30)), c.outcome);
    }
    // MySQL undoes a transaction whose session ended once it sees the end.
    EXPECT_TRUE(yurn::test::eventually([&] { return count("item") == c.kept; }));
  }
}

TEST_P(ConnectionTest, MySQLSessionsTakeBackslashesLiterallyAndSpeakUTF8MB4) {
  if (GetParam() != Dialect::MySQL) GTEST_SKIP() << "MySQL sessions only";
  ResultSet &r = connection_->executeQuery(
      "SELECT FIND_IN_SET('NO_BACKSLASH_ESCAPES', @@SESSION.sql_mode) > 0, "
      "@@SESSION.character_set_client, 'a\\'");
  ASSERT_TRUE(r.next());
  EXPECT_EQ(r.getInt(1), 1);
  EXPECT_EQ(r.getString(2), "utf8mb4");
  EXPECT_EQ(r.getString(3), "a\\");
}
