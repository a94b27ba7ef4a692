// Multi-row inserts on each database: rows of every type go in across
// statements and read back the same; a row the database refuses stays out
// alone, outside a transaction and inside one that undoes a statement.

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "BatchInsert.hpp"
#include "Connection.hpp"
#include "ConnectionPool.hpp"
#include "DatabaseSupport.hpp"
#include "ResultSet.hpp"
#include "SQLException.hpp"
#include "TestSupport.hpp"

using namespace dunnel;
using dunnel::test::bytesOf;
using dunnel::test::Dialect;
using dunnel::test::ScratchDatabase;
using dunnel::test::textOf;

namespace {

const char *schema(Dialect dialect) {
  return dunnel::test::pick(
      dialect, "CREATE TABLE entry (id INTEGER PRIMARY KEY, t TEXT, d REAL, b BLOB, n INTEGER)",
      "CREATE TABLE entry (id BIGINT PRIMARY KEY, t TEXT, d DOUBLE PRECISION, b BYTEA, n BIGINT)",
      "CREATE TABLE entry (id BIGINT PRIMARY KEY, t TEXT, d DOUBLE, b LONGBLOB, n BIGINT) "
      "ENGINE=InnoDB");
}

class BatchInsertTest : public testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    if (!dunnel::test::isConfigured(GetParam())) GTEST_SKIP() << "no server configured";
    pool_ = dunnel::test::startedPool(database_.url(), 1, 2);
    con_ = pool_->getConnectionOrException();
    con_->execute(schema(GetParam()));
  }
  void TearDown() override {
    if (con_) con_.close();
  }

  // The ids in the table, ascending.
  std::vector<long long> ids() {
    std::vector<long long> seen;
    ResultSet &r = con_->executeQuery("SELECT id FROM entry ORDER BY id");
    while (r.next()) seen.push_back(r.getLLong(1));
    return seen;
  }

  ScratchDatabase database_{GetParam()};
  std::unique_ptr<ConnectionPool> pool_;
  PooledConnection con_;
};

INSTANTIATE_TEST_SUITE_P(Databases, BatchInsertTest, testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

TEST_P(BatchInsertTest, RowsOfEveryTypeGoInAcrossStatements) {
  static const std::string blob("a\0b\xff", 4);
  // Three rows a statement: ten rows take four, the last of one row.
  BatchInsert batch("entry", "id, t, d, b, n", 5, 3);
  for (int i = 1; i <= 10; i++) {
    std::string text = "row '" + std::to_string(i) + "'; --";
    if (i % 2)
      batch.add({i, text, i + 0.5, bytesOf(blob), i * 1000000000000LL});
    else
      batch.add({i, nullptr, nullptr, nullptr, nullptr});
  }
  EXPECT_EQ(10u, batch.size());
  EXPECT_EQ(std::vector<bool>(10, true), batch.execute(*con_));
  ResultSet &r = con_->executeQuery("SELECT id, t, d, b, n FROM entry ORDER BY id");
  for (int i = 1; i <= 10; i++) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(r.next());
    EXPECT_EQ(i, r.getLLong(1));
    if (i % 2) {
      EXPECT_EQ("row '" + std::to_string(i) + "'; --", r.getString(2));
      EXPECT_DOUBLE_EQ(i + 0.5, r.getDouble(3));
      EXPECT_EQ(blob, textOf(r.getBlob(4)));
      EXPECT_EQ(i * 1000000000000LL, r.getLLong(5));
    } else {
      for (int column = 2; column <= 5; column++) EXPECT_TRUE(r.isNull(column)) << column;
    }
  }
  EXPECT_FALSE(r.next());
  batch.clear();
  EXPECT_TRUE(batch.empty());
  EXPECT_TRUE(batch.execute(*con_).empty());
}

// Row 5 takes an id the table holds: the statement of rows 4 to 6 goes
// again a row at a time, and every other row is in. Each failed statement
// is told, that of the three rows and row 5's.
TEST_P(BatchInsertTest, ARefusedRowStaysOutAlone) {
  for (bool transaction : {false, true}) {
    SCOPED_TRACE(transaction ? "in a transaction" : "each statement on its own");
    con_->execute("DELETE FROM entry");
    con_->execute("INSERT INTO entry (id, t) VALUES (5, 'squatter')");
    BatchInsert batch("entry", "id, t", 2, 3);
    for (int i = 1; i <= 8; i++) batch.add({i == 5 ? 5 : 10 + i, "new"});
    std::vector<std::size_t> refused;
    std::vector<std::string> messages;
    int failed = 0;
    if (transaction) con_->beginTransaction(Connection::OnFailure::UndoStatement);
    std::vector<bool> in = batch.execute(
        *con_,
        [&](std::size_t row) {
          refused.push_back(row);
          try {
            throw;
          } catch (const SQLException &e) {
            messages.push_back(e.message());
          }
        },
        [&] { failed++; });
    if (transaction) con_->commit();
    EXPECT_EQ(2, failed);
    EXPECT_EQ(std::vector<bool>({true, true, true, true, false, true, true, true}), in);
    EXPECT_EQ(std::vector<std::size_t>{4}, refused);
    ASSERT_EQ(1u, messages.size());
    EXPECT_FALSE(messages[0].empty());
    EXPECT_EQ(std::vector<long long>({5, 11, 12, 13, 14, 16, 17, 18}), ids());
  }
}

TEST_P(BatchInsertTest, ARowOfTheWrongLengthIsRefusedAtOnce) {
  BatchInsert batch("entry", "id, t", 2);
  EXPECT_EQ("Wrong number of values for a row (3 for 2)", yurn::test::messageOf<SQLException>([&] {
              batch.add({1, "a", "b"});
            }));
  EXPECT_TRUE(batch.empty());
  EXPECT_THROW(BatchInsert("entry", "", 1), yurn::AssertException);
  EXPECT_THROW(BatchInsert("entry", "id", 0), yurn::AssertException);
}

}  // namespace
