// The id sequence and the name table on each database: seeding, interning,
// the background store, its retry, and threads interning the same names.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "DatabaseSupport.hpp"
#include "QueueSupport.hpp"
#include "TestSupport.hpp"
#include "core/Name.hpp"
#include "core/Sequence.hpp"
#include "thread/Operation.hpp"
#include "thread/OperationQueue.hpp"

namespace ostrane {
namespace {

using dunnel::test::Dialect;

class NameTest : public testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    if (!dunnel::test::isConfigured(GetParam())) GTEST_SKIP() << "no database configured";
    database_ = std::make_unique<dunnel::test::SchemaDatabase>(GetParam());
    pool_ = dunnel::test::startedPool(database_->url(), 2, 8);
  }

  long long rows(const std::string &text) {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &r = con->executeQuery("SELECT COUNT(*) FROM name WHERE name = ?;", text);
    return r.next() ? r.getLLong(1) : -1;
  }

  std::unique_ptr<dunnel::test::SchemaDatabase> database_;
  std::unique_ptr<dunnel::ConnectionPool> pool_;
  Sequence sequence_;
  // Stopped, running what it still holds, before a test's onunload, as at
  // shut-down.
  std::unique_ptr<yurn::OperationQueue> queue_ = std::make_unique<yurn::OperationQueue>(1, 1);
};

TEST_P(NameTest, SequenceStartsAfterTheHighestStoredId) {
  Sequence seeded;
  seeded.init(*pool_);
  std::int64_t first = seeded.next();
  EXPECT_GT(first, 0);
  EXPECT_EQ(first + 1, seeded.next());

  pool_->getConnectionOrException()->execute("INSERT INTO name (id, name) VALUES (500, 'x');");
  sequence_.init(*pool_);
  EXPECT_EQ(501, sequence_.next());
}

TEST_P(NameTest, InternsTextsOnceAndStoresThemInTheBackground) {
  {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    con->execute("INSERT INTO name (id, name) VALUES (7, 'disk'), (9, 'cpu');");
    sequence_.init(*pool_);
    Name names(*pool_, *queue_, sequence_);
    names.onload(*con);
    EXPECT_EQ(7, names.id("disk"));
    EXPECT_EQ(std::optional<std::string_view>("cpu"), names.string(9));
    EXPECT_EQ(std::nullopt, names.string(12345));

    std::int64_t web = names.id("Web");
    EXPECT_EQ(web, names.id("Web"));
    EXPECT_NE(web, names.id("web"));  // names are case-sensitive
    EXPECT_GT(web, 9);
    EXPECT_EQ(std::optional<std::string_view>("Web"), names.string(web));
    EXPECT_TRUE(names.string(names.id(Name::kAgent)));
    EXPECT_TRUE(yurn::test::eventually([&] { return rows("Web") == 1 && rows("web") == 1; }));
    EXPECT_EQ(1, rows(std::string(Name::kAgent)));
    queue_.reset();
    names.onunload();
  }
  EXPECT_EQ(1, rows("Web"));
  EXPECT_EQ(1, rows("disk"));
}

TEST_P(NameTest, AFailedStoreKeepsTheIdAndIsRepeatedAtUnload) {
  dunnel::PooledConnection con = pool_->getConnectionOrException();
  sequence_.init(*pool_);
  Name names(*pool_, *queue_, sequence_);
  names.onload(*con);
  ASSERT_TRUE(yurn::test::eventually([&] { return rows(std::string(Name::kAgent)) == 1; }));
  con->execute("DROP TABLE name;");
  std::int64_t id = names.id("mail");
  EXPECT_EQ(id, names.id("mail"));
  queue_.reset();  // runs the failing stores
  EXPECT_EQ(std::optional<std::string_view>("mail"), names.string(id));
  con->execute("CREATE TABLE name (id BIGINT PRIMARY KEY, name TEXT NOT NULL);");
  con.close();
  names.onunload();
  EXPECT_EQ(1, rows("mail"));
}

// Names queued together go in one statement; a row the database refuses
// fails its own name only.
TEST_P(NameTest, NamesQueuedTogetherAreStoredTogether) {
  dunnel::PooledConnection con = pool_->getConnectionOrException();
  con->execute("INSERT INTO name (id, name) VALUES (500, 'x');");
  sequence_.init(*pool_);
  Name names(*pool_, *queue_, sequence_);
  names.onload(*con);  // the agent word: 501
  // The id the next new text gets is taken.
  con->execute("INSERT INTO name (id, name) VALUES (502, 'clash');");
  std::promise<void> opened;
  std::shared_future<void> opening = opened.get_future().share();
  std::atomic<bool> held = false;
  queue_->add(std::make_unique<yurn::Operation>([opening, &held] {
    held = true;
    opening.wait();
  }));
  ASSERT_TRUE(yurn::test::eventually([&] { return held.load(); }));
  testing::internal::CaptureStderr();
  EXPECT_EQ(502, names.id("refused"));
  EXPECT_EQ(503, names.id("kept"));
  EXPECT_EQ(504, names.id("also kept"));
  opened.set_value();
  queue_.reset();
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("when storing Name 'refused' with id=502"), std::string::npos) << logged;
  EXPECT_EQ(0, rows("refused"));
  EXPECT_EQ(1, rows("kept"));
  EXPECT_EQ(1, rows("also kept"));
  con.close();
  names.onunload();
}

// A store meeting a row another session holds (here an uncommitted row of
// the same id) fails after the bound, as a refused one does, instead of
// holding the queue and every operation behind it; the next id() of the
// name queues it again. It waited without end on PostgreSQL and MariaDB;
// SQLite bounds every wait already.
TEST_P(NameTest, AStoreWaitingForARowAnotherSessionHoldsFailsAfterTheBound) {
  if (GetParam() == Dialect::SQLite) GTEST_SKIP() << "SQLite bounds every wait already";
  using namespace std::chrono_literals;
  sequence_.init(*pool_);
  Name names(*pool_, *queue_, sequence_);
  names.onload(*pool_->getConnectionOrException());
  ASSERT_TRUE(yurn::test::eventually([&] { return rows(std::string(Name::kAgent)) == 1; }));
  names.setLockWait(300ms);
  std::promise<void> release;
  ASSERT_TRUE(test::held(*queue_, release.get_future().share()));
  const std::int64_t id = names.id("held");
  dunnel::PooledConnection holder = pool_->getConnectionOrException();
  holder->beginTransaction();
  holder->execute("INSERT INTO name (id, name) VALUES (?, 'elsewhere');", id);
  std::atomic<bool> behind = false;
  queue_->add(std::make_unique<yurn::Operation>([&behind] { behind = true; }));
  testing::internal::CaptureStderr();
  release.set_value();
  const bool passed = yurn::test::eventually([&] { return behind.load(); });
  std::string log = testing::internal::GetCapturedStderr();
  holder->rollback();
  holder = {};
  ASSERT_TRUE(passed);
  EXPECT_NE(std::string::npos,
            log.find("when storing Name 'held' with id=" + std::to_string(id) + "\n"))
      << log;
  EXPECT_EQ(0, rows("held"));

  EXPECT_EQ(id, names.id("held"));
  EXPECT_TRUE(yurn::test::eventually([&] { return rows("held") == 1; }));
  queue_.reset();
  names.onunload();
}

// A writer that finds a name queued and stores the names queued before its
// rows learns the outcome of a store of that name already under way on
// another thread: it returns once that store is done, not while the name's
// row may still be to come. The queue's store waits for an uncommitted row
// of the same id until its bound fails it.
TEST_P(NameTest, StoringTheQueuedNamesWaitsForAStoreUnderWay) {
  if (GetParam() == Dialect::SQLite) GTEST_SKIP() << "rows are held one by one";
  using namespace std::chrono_literals;
  sequence_.init(*pool_);
  Name names(*pool_, *queue_, sequence_);
  names.onload(*pool_->getConnectionOrException());
  ASSERT_TRUE(yurn::test::eventually([&] { return rows(std::string(Name::kAgent)) == 1; }));
  names.setLockWait(1s);
  std::promise<void> release;
  ASSERT_TRUE(test::held(*queue_, release.get_future().share()));
  const std::int64_t id = names.id("held");
  dunnel::PooledConnection holder = pool_->getConnectionOrException();
  holder->beginTransaction();
  holder->execute("INSERT INTO name (id, name) VALUES (?, 'held');", id);
  testing::internal::CaptureStderr();
  release.set_value();
  const std::string waiting =
      GetParam() == Dialect::PostgreSQL
          ? "SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type='Lock' AND query LIKE "
            "'INSERT INTO name%';"
          : "SELECT COUNT(*) FROM information_schema.processlist WHERE info LIKE "
            "'INSERT INTO name%';";
  const bool underWay = yurn::test::eventually([&] {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &r = con->executeQuery(waiting);
    return r.next() && r.getLLong(1) == 1;
  });
  const bool queued = names.queued(id);
  names.storeQueued();
  const bool after = names.queued(id);
  std::string log = testing::internal::GetCapturedStderr();
  holder->rollback();
  holder = {};
  ASSERT_TRUE(underWay);
  EXPECT_TRUE(queued);
  EXPECT_FALSE(after);
  EXPECT_NE(std::string::npos,
            log.find("when storing Name 'held' with id=" + std::to_string(id) + "\n"))
      << log;
  EXPECT_EQ(id, names.id("held"));
  EXPECT_TRUE(yurn::test::eventually([&] { return rows("held") == 1; }));
  queue_.reset();
  names.onunload();
}

TEST_P(NameTest, ThreadsInterningTheSameNamesGetTheSameIds) {
  sequence_.init(*pool_);
  Name names(*pool_, *queue_, sequence_);
  names.onload(*pool_->getConnectionOrException());
  constexpr int kThreads = 6, kNames = 100;
  std::vector<std::map<std::string, std::int64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      for (int n = 0; n < kNames; n++) {
        std::string text = "service" + std::to_string((n * (t + 1)) % kNames);
        seen[t][text] = names.id(text);
        EXPECT_EQ(std::optional<std::string_view>(text), names.string(seen[t][text]));
      }
    });
  for (auto &thread : threads) thread.join();
  for (int t = 1; t < kThreads; t++)
    for (const auto &[text, id] : seen[t]) EXPECT_EQ(seen[0][text], id) << text;
  queue_.reset();
  EXPECT_EQ(1, rows("service42"));
  names.onunload();
}

INSTANTIATE_TEST_SUITE_P(Databases, NameTest, testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
