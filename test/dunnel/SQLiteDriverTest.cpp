/*
 * Runs the SQLite driver against real files in temporary directories, from the reading of the URL
 * to locking between two connections. The path test calls the driver directly; the others go
 * through a connection pool, since opening the file and setting up the session happen there.
 * Runtime::Home is global state that relative URLs depend on, so tests change it only through
 * HomeSetting, which puts it back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "ConnectionPool.hpp"
#include "DatabaseSupport.hpp"
#include "SQLException.hpp"
#include "TestSupport.hpp"
#include "driver/SQLiteDriver.hpp"
#include "net/URL.hpp"
#include "runtime/Runtime.hpp"

using namespace dunnel;
using dunnel::test::startedPool;
using dunnel::test::TemporaryDirectory;
using yurn::test::messageOf;

namespace {

// Runtime::Home for the life of the object.
class HomeSetting {
 public:
  explicit HomeSetting(const char *home) { yurn::Runtime::Home = home; }
  ~HomeSetting() { yurn::Runtime::Home = saved_; }

 private:
  // Initialised before the constructor's body runs, so it holds the old value and not the new one.
  const char *saved_ = yurn::Runtime::Home;
};

// A third slash makes the path absolute. With two, the path is joined to Home by one slash,
// whether or not Home ends in one, and stays relative when Home is null or empty. Escapes are
// decoded and the query is dropped.
TEST(SQLiteDriver, TheURLNamesTheFileAbsoluteOrBelowHome) {
  struct Case {
    const char *url;
    const char *home;
    const char *path;
  } cases[] = {
      {"sqlite:///var/lib/ostrane.db", "/home/o", "/var/lib/ostrane.db"},
      {"sqlite:///var/lib/ostrane%20db?x=1", nullptr, "/var/lib/ostrane db"},
      {"sqlite://ostrane.db", "/home/o", "/home/o/ostrane.db"},
      {"sqlite://data/ostrane.db", "/home/o/", "/home/o/data/ostrane.db"},
      {"sqlite://data/ostrane.db", nullptr, "data/ostrane.db"},
      {"sqlite://data/ostrane.db", "", "data/ostrane.db"},
  };
  for (auto &c : cases) {
    HomeSetting home(c.home);
    EXPECT_EQ(driver::SQLite::path(*yurn::URL::parse(c.url)), c.path) << c.url;
  }
  for (const char *url : {"sqlite://", "sqlite:///"})
    EXPECT_EQ(messageOf<SQLException>([&] { driver::SQLite::path(*yurn::URL::parse(url)); }),
              "No database file in the URL")
        << url;
}

TEST(SQLiteDriver, ARelativeFileIsMadeBelowHome) {
  TemporaryDirectory directory;
  HomeSetting home(directory.path().c_str());
  auto pool = startedPool("sqlite://ostrane.db", 1, 1);
  // Starting the pool is enough to make the file; the test runs no statement.
  EXPECT_TRUE(std::ifstream(directory.path() + "/ostrane.db").good());
}

TEST(SQLiteDriver, SessionsRunInWALModeWithForeignKeys) {
  TemporaryDirectory directory;
  auto pool = startedPool(directory.sqliteURL("x.db"), 1, 1);
  PooledConnection c = pool->getConnectionOrException();
  ResultSet &r = c->executeQuery("PRAGMA journal_mode");
  ASSERT_TRUE(r.next());
  EXPECT_EQ(r.getString(1), "wal");
  ResultSet &keys = c->executeQuery("PRAGMA foreign_keys");
  ASSERT_TRUE(keys.next());
  EXPECT_EQ(keys.getInt(1), 1);
}

TEST(SQLiteDriver, AFileThatIsNoDatabaseFailsToOpen) {
  TemporaryDirectory directory;
  std::string file = directory.path() + "/text.db";
  std::ofstream(file) << "This is not a database file, only some text that is long enough.\n";
  ConnectionPool pool(yurn::URL::parse(("sqlite://" + file).c_str()));
  // The pool is built outside the lambda, so the message has to come from start().
  EXPECT_EQ(messageOf<SQLException>([&] { pool.start(); }),
            "Cannot open database '" + file + "' -- file is not a database");
}

TEST(SQLiteDriver, AWriterWaitsForAnotherToFinish) {
  TemporaryDirectory directory;
  auto pool = startedPool(directory.sqliteURL("x.db"), 2, 2);
  PooledConnection first = pool->getConnectionOrException(),
                   second = pool->getConnectionOrException();
  first->execute("CREATE TABLE t (x)");
  first->beginTransaction();
  first->execute("INSERT INTO t VALUES (1)");
  // The commit needs its own thread, because this one is blocked in beginTransaction() until the
  // first transaction ends.
  std::thread finisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    first->commit();
  });
  // Blocks on the busy timeout until the first commits, rather than failing.
  second->beginTransaction();
  // The thread uses first by reference, so it is joined before the test goes on.
  finisher.join();
  second->execute("INSERT INTO t VALUES (2)");
  second->commit();
  ResultSet &r = second->executeQuery("SELECT count(*) FROM t");
  ASSERT_TRUE(r.next());
  EXPECT_EQ(r.getInt(1), 2);
}

}  // namespace
