#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "Connection.hpp"
#include "ConnectionPool.hpp"
#include "DatabaseSupport.hpp"
#include "PreparedStatement.hpp"
#include "ResultSet.hpp"
#include "SQLException.hpp"
#include "TestSupport.hpp"

using namespace dunnel;
using dunnel::test::TemporaryDirectory;
using yurn::test::messageOf;

namespace {

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = dunnel::test::startedPool(directory_.sqliteURL("test.db"), 1, 4);
    connection_ = pool_->getConnectionOrException();
    connection_->execute(
        "CREATE TABLE item (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, size INTEGER);"
        "CREATE TABLE part (item INTEGER NOT NULL REFERENCES item(id));"
        "CREATE TABLE value (x)");
  }
  void TearDown() override { connection_.close(); }

  long long count(const char *table) {
    ResultSet &r = connection_->executeQuery("SELECT count(*) FROM %s", table);
    EXPECT_TRUE(r.next());
    return r.getLLong(1);
  }

  TemporaryDirectory directory_;
  std::unique_ptr<ConnectionPool> pool_;
  PooledConnection connection_;
};

TEST_F(ConnectionTest, BindsEveryTypeAndReadsItBack) {
  static const char bytes[] = {'a', 0, 'b', '\xff'};
  struct Case {
    const char *name;
    std::function<void(PreparedStatement &)> bind;
    std::function<void(ResultSet &)> check;
  } cases[] = {
      {"text", [](PreparedStatement &p) { p.setString(1, "O'Brien; DROP TABLE item --"); },
       [](ResultSet &r) { EXPECT_STREQ(r.getString(1), "O'Brien; DROP TABLE item --"); }},
      {"empty text", [](PreparedStatement &p) { p.setString(1, ""); },
       [](ResultSet &r) {
         EXPECT_FALSE(r.isnull(1));
         EXPECT_STREQ(r.getString(1), "");
       }},
      {"NULL text", [](PreparedStatement &p) { p.setString(1, nullptr); },
       [](ResultSet &r) {
         EXPECT_TRUE(r.isnull(1));
         EXPECT_EQ(r.getString(1), nullptr);
         EXPECT_EQ(r.getInt(1), 0);
         EXPECT_EQ(r.getDouble(1), 0.0);
       }},
      {"int minimum", [](PreparedStatement &p) { p.setInt(1, INT_MIN); },
       [](ResultSet &r) { EXPECT_EQ(r.getInt(1), INT_MIN); }},
      {"int maximum", [](PreparedStatement &p) { p.setInt(1, INT_MAX); },
       [](ResultSet &r) {
         EXPECT_EQ(r.getInt(1), INT_MAX);
         EXPECT_STREQ(r.getString(1), "2147483647");
       }},
      {"int64 beyond 2^53", [](PreparedStatement &p) { p.setLLong(1, (1LL << 53) + 1); },
       [](ResultSet &r) { EXPECT_EQ(r.getLLong(1), (1LL << 53) + 1); }},
      {"int64 extremes", [](PreparedStatement &p) { p.setLLong(1, INT64_MIN); },
       [](ResultSet &r) { EXPECT_EQ(r.getLLong(1), INT64_MIN); }},
      {"double kept to the last bit", [](PreparedStatement &p) { p.setDouble(1, 0.1 + 0.2); },
       [](ResultSet &r) { EXPECT_EQ(r.getDouble(1), 0.1 + 0.2); }},
      {"double huge", [](PreparedStatement &p) { p.setDouble(1, -1e300); },
       [](ResultSet &r) { EXPECT_EQ(r.getDouble(1), -1e300); }},
      {"blob with zero bytes", [](PreparedStatement &p) { p.setBlob(1, bytes, sizeof bytes); },
       [](ResultSet &r) {
         int size = -1;
         const void *blob = r.getBlob(1, size);
         ASSERT_EQ(size, static_cast<int>(sizeof bytes));
         EXPECT_EQ(memcmp(blob, bytes, sizeof bytes), 0);
       }},
      {"empty blob", [](PreparedStatement &p) { p.setBlob(1, bytes, 0); },
       [](ResultSet &r) {
         int size = -1;
         EXPECT_NE(r.getBlob(1, size), nullptr);
         EXPECT_EQ(size, 0);
         EXPECT_FALSE(r.isnull(1));
       }},
      {"NULL blob", [](PreparedStatement &p) { p.setBlob(1, nullptr, 0); },
       [](ResultSet &r) {
         int size = -1;
         EXPECT_EQ(r.getBlob(1, size), nullptr);
         EXPECT_EQ(size, 0);
         EXPECT_TRUE(r.isnull(1));
       }},
  };
  PreparedStatement &insert = connection_->prepareStatement("INSERT INTO value VALUES (?)");
  PreparedStatement &select = connection_->prepareStatement("SELECT x FROM value");
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    connection_->execute("DELETE FROM value");
    c.bind(insert);
    insert.execute();
    ResultSet &r = select.executeQuery();
    ASSERT_TRUE(r.next());
    c.check(r);
    EXPECT_FALSE(r.next());
  }
}

TEST_F(ConnectionTest, IdsBeyond32BitsSurviveInsertAndLookup) {
  long long big = (1LL << 31) + 1;
  PreparedStatement &insert = connection_->prepareStatement("INSERT INTO item VALUES (?, ?, ?)");
  insert.setLLong(1, big);
  insert.setString(2, "first");
  insert.setLLong(3, 1LL << 40);
  insert.execute();
  // The next id follows on from the largest one.
  connection_->execute("INSERT INTO item (name) VALUES ('second')");

  PreparedStatement &select =
      connection_->prepareStatement("SELECT id, size FROM item WHERE id >= ? ORDER BY id");
  select.setLLong(1, big);
  ResultSet &r = select.executeQuery();
  ASSERT_TRUE(r.next());
  EXPECT_EQ(r.getLLong(1), big);
  EXPECT_EQ(r.getLLongByName("size"), 1LL << 40);
  EXPECT_EQ(messageOf<SQLException>([&] { r.getInt(2); }), "For input string 1099511627776");
  ASSERT_TRUE(r.next());
  EXPECT_EQ(r.getLLongByName("ID"), big + 1);
  EXPECT_TRUE(r.isnull(2));
  EXPECT_FALSE(r.next());
}

TEST_F(ConnectionTest, NumbersAreReadFromText) {
  ResultSet &r = connection_->executeQuery("SELECT '42', ' 2.5', 'abc', 7");
  ASSERT_TRUE(r.next());
  EXPECT_EQ(r.getInt(1), 42);
  EXPECT_EQ(r.getDouble(2), 2.5);
  EXPECT_EQ(messageOf<SQLException>([&] { r.getInt(3); }), "For input string abc");
  EXPECT_EQ(r.getDouble(4), 7.0);
}

TEST_F(ConnectionTest, FormatsAreExpandedPrintfStyle) {
  connection_->execute("INSERT INTO item (name, size) VALUES ('%s', %d)", "a%b", 5);
  ResultSet &r = connection_->executeQuery("SELECT size FROM item WHERE name LIKE 'a%%'");
  ASSERT_TRUE(r.next());
  EXPECT_EQ(r.getInt(1), 5);
  PreparedStatement &p =
      connection_->prepareStatement("SELECT %s FROM item WHERE size = ?", "name");
  p.setInt(1, 5);
  ResultSet &named = p.executeQuery();
  ASSERT_TRUE(named.next());
  EXPECT_STREQ(named.getStringByName("name"), "a%b");
}

TEST_F(ConnectionTest, RowsChangedCountsTheLastStatement) {
  struct Case {
    const char *sql;
    long long changed;
  } cases[] = {
      {"INSERT INTO item (name, size) VALUES ('a', 1), ('b', 2), ('c', 2)", 3},
      // Statements that change no rows count none, whatever ran before.
      {"CREATE TABLE other (x)", 0},
      {"UPDATE item SET size = 3 WHERE size = 2", 2},
      {"SELECT * FROM item", 0},
      {"UPDATE item SET size = 4 WHERE size = 99", 0},
      {"DELETE FROM item WHERE name <> 'a'; DELETE FROM item", 1},
  };
  for (auto &c : cases) {
    connection_->execute("%s", c.sql);
    EXPECT_EQ(connection_->rowsChanged(), c.changed) << c.sql;
  }
  connection_->execute("INSERT INTO item (name, size) VALUES ('x', 1), ('y', 1)");
  PreparedStatement &update = connection_->prepareStatement("UPDATE item SET size = ?");
  update.setInt(1, 9);
  update.execute();
  EXPECT_EQ(connection_->rowsChanged(), 2);
}

TEST_F(ConnectionTest, DatabaseErrorsCarryTheDatabasesText) {
  connection_->execute("INSERT INTO item (id, name) VALUES (1, 'taken')");
  struct Case {
    std::function<void()> run;
    const char *message;
  } cases[] = {
      {[&] { connection_->execute("INSERT INTO missing VALUES (1)"); }, "no such table: missing"},
      {[&] { connection_->execute("SELEC 1"); }, "near \"SELEC\": syntax error"},
      {[&] { connection_->execute("INSERT INTO item (name) VALUES ('taken')"); },
       "UNIQUE constraint failed: item.name"},
      {[&] { connection_->execute("INSERT INTO item (size) VALUES (1)"); },
       "NOT NULL constraint failed: item.name"},
      // Foreign keys are enforced.
      {[&] { connection_->execute("INSERT INTO part VALUES (99)"); },
       "FOREIGN KEY constraint failed"},
      {[&] { connection_->prepareStatement("SELECT nope FROM item"); }, "no such column: nope"},
      {[&] { connection_->executeQuery("SELECT * FROM missing"); }, "no such table: missing"},
      {[&] { connection_->commit(); }, "cannot commit - no transaction is active"},
      {[&] { connection_->executeQuery("SELECT abs(-9223372036854775807 - 1)"); },
       "integer overflow"},
      {[&] {
         PreparedStatement &p = connection_->prepareStatement("INSERT INTO item (name) VALUES (?)");
         p.setString(1, "taken");
         p.execute();
       },
       "UNIQUE constraint failed: item.name"},
  };
  for (auto &c : cases) EXPECT_EQ(messageOf<SQLException>(c.run), c.message);
  // A failed statement leaves the connection usable.
  EXPECT_EQ(count("item"), 1);
}

TEST_F(ConnectionTest, MisusedIndexesAndNamesRaiseSQLException) {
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
      {[&] { r.getStringByName("third"); }, "Column 'third' not found"},
      {[&] { connection_->prepareStatement(" -- nothing"); }, "Empty SQL statement"},
  };
  for (auto &c : cases) EXPECT_EQ(messageOf<SQLException>(c.run), c.message);
  EXPECT_EQ(messageOf([&] { connection_->execute(none); }), "format");
  EXPECT_EQ(messageOf([&] { r.getStringByName(nullptr); }), "columnName");
  EXPECT_EQ(messageOf([&] { p.setBlob(1, "x", -1); }), "size >= 0");
}

TEST_F(ConnectionTest, RollbackUndoesTheTransactionAFailingStatementInterrupted) {
  connection_->beginTransaction();
  connection_->execute("INSERT INTO item (name) VALUES ('kept only in the transaction')");
  EXPECT_EQ(messageOf<SQLException>([&] { connection_->execute("INSERT INTO part VALUES (99)"); }),
            "FOREIGN KEY constraint failed");
  connection_->rollback();
  EXPECT_EQ(count("item"), 0);

  connection_->beginTransaction();
  connection_->execute("INSERT INTO item (name) VALUES ('committed')");
  connection_->commit();
  EXPECT_EQ(count("item"), 1);
  EXPECT_EQ(messageOf<SQLException>([&] { connection_->rollback(); }),
            "cannot rollback - no transaction is active");
}

TEST_F(ConnectionTest, RebindingAStatementEndsItsOldResult) {
  connection_->execute("INSERT INTO value VALUES (1), (2), (3)");
  PreparedStatement &p =
      connection_->prepareStatement("SELECT x FROM value WHERE x > ? ORDER BY x");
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

TEST_F(ConnectionTest, ClearEndsTheConnectionsResult) {
  connection_->execute("INSERT INTO value VALUES (1), (2)");
  ResultSet &r = connection_->executeQuery("SELECT x FROM value");
  ASSERT_TRUE(r.next());
  connection_->prepareStatement("SELECT 1");
  connection_->clear();
  EXPECT_FALSE(r.next());
  EXPECT_EQ(messageOf<SQLException>([&] { r.getInt(1); }), "No current row");
  // The connection works on.
  EXPECT_EQ(count("value"), 2);
}

TEST_F(ConnectionTest, AQueryResultSurvivesWritesOnTheSameConnection) {
  connection_->execute("INSERT INTO value VALUES (1), (2), (3)");
  ResultSet &r = connection_->executeQuery("SELECT x FROM value ORDER BY x");
  int seen = 0;
  while (r.next()) {
    connection_->execute("INSERT INTO item (name) VALUES ('%d')", r.getInt(1));
    seen++;
  }
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(count("item"), 3);
}

TEST_F(ConnectionTest, ColumnsAreKnownByIndexAndName) {
  ResultSet &r = connection_->executeQuery("SELECT 1 AS one, 'two' AS Two");
  EXPECT_EQ(r.getColumnCount(), 2);
  EXPECT_STREQ(r.getColumnName(2), "Two");
  ASSERT_TRUE(r.next());
  EXPECT_EQ(r.getIntByName("ONE"), 1);
  EXPECT_STREQ(r.getStringByName("two"), "two");
  int size = 0;
  EXPECT_EQ(memcmp(r.getBlobByName("two", size), "two", 3), 0);
  EXPECT_EQ(size, 3);
}

}  // namespace
