#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Connection.hpp"
#include "ConnectionPool.hpp"
#include "DatabaseProxy.hpp"
#include "DatabaseSupport.hpp"
#include "NetSupport.hpp"
#include "PortSupport.hpp"
#include "PreparedStatement.hpp"
#include "ResultSet.hpp"
#include "SQLException.hpp"
#include "TestSupport.hpp"
#include "net/URL.hpp"

using namespace dunnel;
using dunnel::test::Dialect;
using dunnel::test::ScratchDatabase;
using dunnel::test::startedPool;
using dunnel::test::TemporaryDirectory;
using testing::HasSubstr;
using yurn::test::eventually;
using yurn::test::messageOf;

namespace {

// What the round trips of answeringConnection may take.
constexpr std::chrono::milliseconds kAnswerBound{1000};

// Whether an idle connection of pool answered within the bound; it goes
// back at once.
bool answers(ConnectionPool &pool) {
  return static_cast<bool>(pool.answeringConnection(kAnswerBound));
}

long long countRows(Connection &connection, const char *table) {
  ResultSet &r = connection.executeQueryFormat("SELECT count(*) FROM %s", table);
  EXPECT_TRUE(r.next());
  return r.getLLong(1);
}

TEST(ConnectionPool, KnowsTheProtocolsItServes) {
  struct Case {
    const char *protocol;
    bool supported;
  } cases[] = {{"sqlite", true},   {"SQLite", true},  {"postgresql", true},
               {"mysql", true},    {"oracle", false}, {"", false},
               {"sqlite3", false}, {"sql", false},    {"postgresqlx", false}};
  for (auto &c : cases) EXPECT_EQ(Connection::isSupported(c.protocol), c.supported) << c.protocol;
  EXPECT_EQ(messageOf<SQLException>([] { ConnectionPool(yurn::URL::parse("oracle://host/db")); }),
            "Database protocol 'oracle' is not supported");
  EXPECT_THAT(messageOf([] { ConnectionPool(nullptr); }), HasSubstr("URL"));
}

TEST(ConnectionPool, SettingsAreCheckedAndKept) {
  TemporaryDirectory directory;
  ConnectionPool pool(yurn::URL::parse(directory.sqliteURL("x.db").c_str()));
  EXPECT_EQ(pool.getInitialConnections(), ConnectionPool::kInitialConnections);
  EXPECT_EQ(pool.getMaxConnections(), ConnectionPool::kMaxConnections);
  EXPECT_STREQ(pool.getURL().getProtocol(), "sqlite");
  EXPECT_THAT(messageOf([&] { pool.setInitialConnections(-1); }),
              HasSubstr("initial connections cannot be negative"));
  EXPECT_THAT(messageOf([&] { pool.setMaxConnections(0); }), HasSubstr("at least 1"));
  EXPECT_THAT(messageOf([&] { pool.setReaper(-1); }), HasSubstr("interval cannot be negative"));
  EXPECT_EQ(messageOf([&] { pool.getConnection(); }), "ConnectionPool is not started");
  pool.setInitialConnections(3);
  pool.setMaxConnections(2);
  EXPECT_THAT(messageOf([&] { pool.start(); }), HasSubstr("initial connections than the maximum"));
  EXPECT_FALSE(pool.isStarted());
  pool.setMaxConnections(4);
  pool.start();
  EXPECT_EQ(pool.size(), 3);
  EXPECT_EQ(pool.active(), 0);
  EXPECT_EQ(pool.getMaxConnections(), 4);
}

// The pool over each configured database.
class ConnectionPoolOn : public ::testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    if (!dunnel::test::isConfigured(GetParam())) GTEST_SKIP() << "no server configured";
  }

  ScratchDatabase database_{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Databases, ConnectionPoolOn,
                         ::testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

TEST_P(ConnectionPoolOn, GrowsToItsMaximumAndThenHasNone) {
  auto pool = startedPool(database_.url(), 1, 3);
  std::vector<PooledConnection> taken;
  for (int i = 1; i <= 3; i++) {
    taken.push_back(pool->getConnection());
    ASSERT_TRUE(taken.back());
    EXPECT_EQ(pool->size(), i);
    EXPECT_EQ(pool->active(), i);
  }
  EXPECT_FALSE(pool->getConnection());
  EXPECT_EQ(messageOf<SQLException>([&] { pool->getConnectionOrException(); }),
            "No database connection available -- all 3 are in use");
  // A connection given back is handed out again: the pool does not grow.
  Connection *returned = taken[1].get();
  taken[1].close();
  EXPECT_EQ(pool->active(), 2);
  PooledConnection again = pool->getConnectionOrException();
  EXPECT_EQ(again.get(), returned);
  EXPECT_EQ(pool->size(), 3);
}

TEST(ConnectionPool, AConnectionThatCannotBeOpenedGivesNoneOrTheDatabasesText) {
  TemporaryDirectory directory;
  std::string file = directory.path() + "/missing/x.db";
  std::string expected = "Cannot open database '" + file + "' -- unable to open database file";
  ConnectionPool failing(yurn::URL::parse(("sqlite://" + file).c_str()));
  EXPECT_EQ(messageOf<SQLException>([&] { failing.start(); }), expected);
  EXPECT_FALSE(failing.isStarted());

  failing.setInitialConnections(0);
  failing.start();
  testing::internal::CaptureStderr();
  EXPECT_FALSE(failing.getConnection());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Cannot get a database connection -- " + expected + "\n");
  EXPECT_EQ(messageOf<SQLException>([&] { failing.getConnectionOrException(); }), expected);
  EXPECT_EQ(failing.size(), 0);
}

// Callers try again every second while the database is away: the first
// failure of a row is logged, then the connection that ends it, once each.
TEST(ConnectionPool, AnOutageIsLoggedWhenItBeginsAndWhenItEnds) {
  TemporaryDirectory directory;
  std::string dir = directory.path() + "/missing";
  std::string file = dir + "/x.db";
  std::string failure = "Cannot get a database connection -- Cannot open database '" + file +
                        "' -- unable to open database file\n";
  ConnectionPool pool(yurn::URL::parse(("sqlite://" + file).c_str()));
  pool.setInitialConnections(0);
  pool.setMaxConnections(2);
  pool.start();
  struct Step {
    bool reachable;
    int attempts;
    std::string logged;
  };
  const Step steps[] = {
      {false, 3, failure},
      {true, 1, "Got a database connection again, after 3 attempts that failed\n"},
      {true, 1, ""},
      {false, 2, failure},
      {true, 1, "Got a database connection again, after 2 attempts that failed\n"},
  };
  // Held while the database is away, so that each attempt opens a
  // connection of its own instead of taking the idle one.
  PooledConnection held;
  for (const Step &step : steps) {
    SCOPED_TRACE(step.logged);
    if (step.reachable) {
      held.close();
      std::filesystem::create_directory(dir);
    } else {
      std::filesystem::remove_all(dir);
    }
    testing::internal::CaptureStderr();
    for (int i = 0; i < step.attempts; i++)
      EXPECT_EQ(static_cast<bool>(pool.getConnection()), step.reachable);
    if (step.reachable) held = pool.getConnectionOrException();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), step.logged);
  }
}

// What a line of the log shows of a driver's text over several lines.
std::string oneLine(std::string text) {
  for (auto [c, escape] : {std::pair{'\n', "\\x0a"}, std::pair{'\t', "\\x09"}})
    for (size_t at = text.find(c); at != std::string::npos; at = text.find(c, at))
      text.replace(at, 1, escape);
  return text;
}

// The first failure's line quotes the driver's text with its line feeds
// and tabs escaped, so that one failure is one line of the log.
TEST_P(ConnectionPoolOn, ADriversTextOverSeveralLinesIsLoggedOnOneLine) {
  const std::string &url = database_.url();
  // A database whose name the driver quotes in its refusal.
  std::string named = url.substr(0, url.rfind('/') + 1) + "no%0A%09such";
  if (GetParam() == Dialect::SQLite) named += "/x.db";
  std::vector<std::string> failing = {named};
  // libpq's own text for a refused connection runs over two lines.
  if (GetParam() == Dialect::PostgreSQL) {
    std::string server = url.substr(0, url.rfind('@') + 1) + "127.0.0.1:";
    failing.push_back(server + std::to_string(yurn::test::freePort()) + "/ostrane_test");
  }
  for (const std::string &target : failing) {
    SCOPED_TRACE(target);
    ConnectionPool pool(yurn::URL::parse(target.c_str()));
    pool.setInitialConnections(0);
    pool.start();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(pool.getConnection());
    std::string logged = testing::internal::GetCapturedStderr();
    std::string message = messageOf<SQLException>([&] { pool.getConnectionOrException(); });
    ASSERT_NE(message.find('\n'), std::string::npos) << message;
    ASSERT_NE(message.find('\t'), std::string::npos) << message;
    EXPECT_EQ(logged, "Cannot get a database connection -- " + oneLine(message) + "\n");
  }
}

// Has the server end connection's session, from another connection of pool.
void endSession(ConnectionPool &pool, Connection &connection, Dialect dialect) {
  ResultSet &own = connection.executeQuery(
      dialect == Dialect::PostgreSQL ? "SELECT pg_backend_pid()" : "SELECT CONNECTION_ID()");
  ASSERT_TRUE(own.next());
  long long session = own.getLLong(1);
  PooledConnection other = pool.getConnectionOrException();
  if (dialect == Dialect::PostgreSQL)
    other->executeQuery("SELECT pg_terminate_backend(?)", session);
  else
    other->executeFormat("KILL %lld", session);
}

// A transaction whose session the server ended cannot be rolled back at
// the close: the driver's text for it is logged on one line.
TEST_P(ConnectionPoolOn, ATransactionTheServerEndedIsClosedWithOneLine) {
  if (GetParam() == Dialect::SQLite) GTEST_SKIP() << "no server to end a session";
  auto pool = startedPool(database_.url(), 1, 2);
  PooledConnection ended = pool->getConnectionOrException();
  ended->beginTransaction();
  endSession(*pool, *ended, GetParam());
  testing::internal::CaptureStderr();
  ended.close();
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(logged.rfind("Closing a database connection -- ", 0), 0u) << logged;
  EXPECT_EQ(logged.find('\n'), logged.size() - 1) << logged;
  EXPECT_EQ(pool->size(), 1);
}

TEST_P(ConnectionPoolOn, ClosingRollsBackATransactionLeftOpen) {
  auto pool = startedPool(database_.url(), 1, 2);
  PooledConnection setup = pool->getConnectionOrException();
  setup->execute("CREATE TABLE t (x INTEGER)");
  setup.close();

  PooledConnection first = pool->getConnectionOrException();
  first->beginTransaction();
  first->execute("INSERT INTO t VALUES (1)");
  first.close();
  EXPECT_EQ(pool->size(), 1);
  // The same connection again, outside any transaction, without the row.
  PooledConnection again = pool->getConnectionOrException();
  EXPECT_EQ(countRows(*again, "t"), 0);
  again->beginTransaction();
  again->execute("INSERT INTO t VALUES (2)");
  again->commit();
  again.close();
  PooledConnection other = pool->getConnectionOrException();
  EXPECT_EQ(countRows(*other, "t"), 1);
}

TEST_P(ConnectionPoolOn, ReapingClosesIdleConnectionsBeyondTheInitialOnes) {
  auto pool = startedPool(database_.url(), 1, 5);
  std::vector<PooledConnection> taken;
  for (int i = 0; i < 4; i++) taken.push_back(pool->getConnectionOrException());
  // Busy connections stay whatever their number.
  EXPECT_EQ(pool->reapConnections(), 0);
  taken[0].close();
  taken[1].close();
  EXPECT_EQ(pool->reapConnections(), 2);
  EXPECT_EQ(pool->size(), 2);
  EXPECT_EQ(pool->active(), 2);
  taken.clear();
  EXPECT_EQ(pool->reapConnections(), 1);
  EXPECT_EQ(pool->size(), 1);
  EXPECT_EQ(pool->reapConnections(), 0);
  EXPECT_TRUE(pool->getConnection());
}

TEST(ConnectionPool, TheReaperSweepsOnItsOwn) {
  TemporaryDirectory directory;
  ConnectionPool pool(yurn::URL::parse(directory.sqliteURL("x.db").c_str()));
  pool.setInitialConnections(1);
  pool.setReaper(1);
  pool.start();
  {
    PooledConnection a = pool.getConnectionOrException(), b = pool.getConnectionOrException(),
                     c = pool.getConnectionOrException();
    EXPECT_EQ(pool.size(), 3);
  }
  EXPECT_TRUE(eventually([&] { return pool.size() == 1; }));
  pool.stop();
  EXPECT_EQ(pool.size(), 0);
}

TEST_P(ConnectionPoolOn, StopClosesIdleConnectionsAndThoseInUseWhenReturned) {
  auto pool = startedPool(database_.url(), 2, 3);
  PooledConnection inUse = pool->getConnectionOrException();
  pool->stop();
  EXPECT_EQ(pool->size(), 1);
  inUse->execute("CREATE TABLE still_usable (x INTEGER)");
  inUse.close();
  EXPECT_EQ(pool->size(), 0);
  pool->start();
  EXPECT_EQ(pool->size(), 2);
}

// A session that the server ends fails from then on, rather than opening a
// new session behind the caller's back without its settings, and the pool
// hands out a live one in its place.
TEST_P(ConnectionPoolOn, ASessionTheServerEndsFailsAndIsReplaced) {
  if (GetParam() == Dialect::SQLite) GTEST_SKIP() << "no server to end a session";
  auto pool = startedPool(database_.url(), 1, 2);
  PooledConnection ended = pool->getConnectionOrException();
  endSession(*pool, *ended, GetParam());
  EXPECT_TRUE(eventually([&] {
    return messageOf<SQLException>([&] { ended->executeQuery("SELECT 1"); }) !=
           yurn::test::kNothingRaised;
  }));
  ended.close();
  for (int i = 0; i < 2; i++) {
    PooledConnection live = pool->getConnectionOrException();
    ResultSet &r = live->executeQuery("SELECT 1");
    ASSERT_TRUE(r.next());
    EXPECT_EQ(r.getInt(1), 1);
  }
  EXPECT_LE(pool->size(), 2);
}

// Whether an idle connection answers is told from one round trip within
// the bound: one in use counts none, nor one whose session the server
// ended, nor any once the pool is stopped.
TEST_P(ConnectionPoolOn, IdleConnectionAnswersCountsOnlyIdleSessionsTheServerHasNotEnded) {
  auto pool = startedPool(database_.url(), 1, 2);
  EXPECT_TRUE(answers(*pool));
  long long session = 0;
  {
    PooledConnection taken = pool->getConnectionOrException();
    EXPECT_FALSE(answers(*pool));
    if (GetParam() != Dialect::SQLite) {
      ResultSet &own = taken->executeQuery(
          GetParam() == Dialect::PostgreSQL ? "SELECT pg_backend_pid()" : "SELECT CONNECTION_ID()");
      ASSERT_TRUE(own.next());
      session = own.getLLong(1);
    }
  }
  EXPECT_TRUE(answers(*pool));
  if (GetParam() != Dialect::SQLite) {
    auto other = startedPool(database_.url(), 1, 1);
    PooledConnection killer = other->getConnectionOrException();
    if (GetParam() == Dialect::PostgreSQL)
      killer->executeQuery("SELECT pg_terminate_backend(?)", session);
    else
      killer->executeFormat("KILL %lld", session);
    EXPECT_TRUE(eventually([&] { return !answers(*pool); }));
  }
  pool->stop();
  EXPECT_FALSE(answers(*pool));
}

// Where the network drops the packets the idle connections still look
// alive: only a round trip tells, which through a forwarding proxy is
// answered and leaves the connection idle, and behind one that drops
// everything ends with the bound, the connection that did not answer
// closed, where a ping would wait for good.
TEST_P(ConnectionPoolOn, AnIdleConnectionBehindANetworkThatDropsThePacketsDoesNotAnswer) {
  if (GetParam() == Dialect::SQLite) GTEST_SKIP() << "no network";
  // The drivers' connect time-out: far beyond the bound.
  constexpr std::chrono::seconds kConnectTimeOut{10};
  dunnel::test::DatabaseProxy proxy(database_.url(), yurn::test::listenPort());
  ASSERT_NE(proxy.port(), 0);
  auto pool = startedPool(proxy.url(), 2, 2);
  struct Case {
    bool dropping;
    bool answers;
    int left;
  } cases[] = {{false, true, 2}, {true, false, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dropping ? "dropping" : "forwarding");
    if (c.dropping) proxy.dropAll();
    const auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(answers(*pool), c.answers);
    const auto took = std::chrono::steady_clock::now() - begun;
    // No answer is told before the bound is out.
    EXPECT_TRUE(c.answers || took >= kAnswerBound);
    EXPECT_LT(took, kConnectTimeOut);
    EXPECT_EQ(pool->size(), c.left);
    EXPECT_EQ(pool->active(), 0);
    if (c.dropping) continue;
    // The one asked goes on serving as any other.
    std::vector<PooledConnection> all;
    for (int i = 0; i < c.left; i++) {
      all.push_back(pool->getConnectionOrException());
      ResultSet &r = all.back()->executeQuery("SELECT 1");
      ASSERT_TRUE(r.next());
      EXPECT_EQ(r.getInt(1), 1);
    }
  }
}

// A connection is handed out for a bounded use only once it answered
// within the bound: through a forwarding proxy the idle one, in use until
// it comes back; behind a network that drops the packets none, within the
// bound, also when the connection keeps a prepared statement, whose end
// on PostgreSQL waited for the request left unanswered.
TEST_P(ConnectionPoolOn, AConnectionIsHandedOutOnlyOnceItAnsweredWithinTheBound) {
  if (GetParam() == Dialect::SQLite) GTEST_SKIP() << "no network";
  // The drivers' connect time-out: far beyond the bound.
  constexpr std::chrono::seconds kConnectTimeOut{10};
  auto proxy =
      std::make_unique<dunnel::test::DatabaseProxy>(database_.url(), yurn::test::listenPort());
  ASSERT_NE(proxy->port(), 0);
  auto pool = startedPool(proxy->url(), 1, 1);
  struct Case {
    bool dropping;
    bool handed;
    int left;
  } cases[] = {{false, true, 1}, {true, false, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dropping ? "dropping" : "forwarding");
    if (c.dropping) proxy->dropAll();
    auto asked = std::async(std::launch::async, [&] {
      PooledConnection answered = pool->answeringConnection(kAnswerBound);
      // Kept by the connection once it is back.
      if (answered) {
        ResultSet &r = answered->prepareStatement("SELECT 1").executeQuery();
        EXPECT_TRUE(r.next());
        EXPECT_EQ(pool->active(), 1);
      }
      return static_cast<bool>(answered);
    });
    const bool ended = asked.wait_for(kConnectTimeOut) == std::future_status::ready;
    // Else the proxy's end lets the wait go.
    if (!ended) proxy.reset();
    EXPECT_TRUE(ended);
    EXPECT_EQ(asked.get(), c.handed);
    EXPECT_EQ(pool->size(), c.left);
    EXPECT_EQ(pool->active(), 0);
  }
}

// Its end frees what the session kept: a stop asks nothing of a network
// gone silent, which would hold it until the system gives the socket up.
TEST_P(ConnectionPoolOn, AStopBehindANetworkGoneSilentEndsAtOnce) {
  if (GetParam() == Dialect::SQLite) GTEST_SKIP() << "no network";
  constexpr std::chrono::seconds kConnectTimeOut{10};
  auto proxy =
      std::make_unique<dunnel::test::DatabaseProxy>(database_.url(), yurn::test::listenPort());
  ASSERT_NE(proxy->port(), 0);
  auto pool = startedPool(proxy->url(), 2, 2);
  {
    // Both connections keep a statement and are idle when the network goes.
    PooledConnection a = pool->getConnectionOrException(), b = pool->getConnectionOrException();
    for (PooledConnection *con : {&a, &b})
      EXPECT_TRUE((*con)->prepareStatement("SELECT 1").executeQuery().next());
  }
  proxy->dropAll();
  auto stopped = std::async(std::launch::async, [&] { pool->stop(); });
  const bool ended = stopped.wait_for(kConnectTimeOut) == std::future_status::ready;
  if (!ended) proxy.reset();
  EXPECT_TRUE(ended);
  stopped.get();
  EXPECT_EQ(pool->size(), 0);
}

// While the pool bounds the answers, as at the server's stop, a statement
// on a connection already taken whose database then goes silent (its
// network drops everything) fails within about the bound, also when it was
// sent before the bound was set; its connection is given up and dropped, and
// the next connection fails at once. A statement answered in time runs as
// ever, and without the bound one that takes longer than it is not cut. The
// statement waited for its answer for good.
TEST_P(ConnectionPoolOn, AStatementTheDatabaseDoesNotAnswerEndsWithinTheBoundWhileOneIsSet) {
  using namespace std::chrono_literals;
  if (GetParam() == Dialect::SQLite) GTEST_SKIP() << "no network";
  constexpr auto kBound = 1s;
  // Far beyond the bound; the proxy's end then lets the statement go.
  constexpr auto kHung = 20s;
  const std::string sleep =
      GetParam() == Dialect::PostgreSQL ? "SELECT pg_sleep(2), 7" : "SELECT SLEEP(2), 7";
  enum class Bound { None, Before, WhileWaiting };
  struct Case {
    const char *name;
    Bound bound;
    bool silent;
    std::string sql;
  } cases[] = {
      {"a long statement without the bound", Bound::None, false, sleep},
      {"a statement answered in time", Bound::Before, false, "SELECT 1, 7"},
      {"a silent database", Bound::Before, true, "SELECT 1, 7"},
      {"a silent database, the bound set while waiting", Bound::WhileWaiting, true, "SELECT 1, 7"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy =
        std::make_unique<dunnel::test::DatabaseProxy>(database_.url(), yurn::test::listenPort());
    ASSERT_NE(proxy->port(), 0);
    auto pool = startedPool(proxy->url(), 1, 2);
    PooledConnection con = pool->getConnectionOrException();
    if (c.bound == Bound::Before) pool->setAnswerBound(kBound);
    if (c.silent) proxy->dropAll();
    const auto begun = std::chrono::steady_clock::now();
    auto ran = std::async(std::launch::async, [&] {
      ResultSet &r = con->executeQuery(c.sql);
      EXPECT_TRUE(r.next());
      return r.getInt(2);
    });
    if (c.bound == Bound::WhileWaiting) {
      std::this_thread::sleep_for(300ms);
      pool->setAnswerBound(kBound);
    }
    const bool ended = ran.wait_for(kHung) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - begun;
    if (!ended) proxy.reset();
    EXPECT_TRUE(ended);
    if (!c.silent) {
      EXPECT_EQ(ran.get(), 7);
      con.close();
      EXPECT_EQ(pool->size(), 1);
      continue;
    }
    EXPECT_EQ(messageOf<SQLException>([&] { ran.get(); }),
              "The database did not answer within 1000 ms");
    // The bound and its second of slack for a lock wait's refusal.
    EXPECT_GE(took, kBound);
    EXPECT_LT(took, kBound + 2s + (c.bound == Bound::WhileWaiting ? 300ms : 0ms));
    con.close();
    EXPECT_EQ(pool->size(), 0);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(messageOf<SQLException>([&] { pool->getConnectionOrException(); }),
              "The database did not answer within 1000 ms");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, kBound);
    pool->setAnswerBound(0ms);
    pool.reset();
  }
}

// A connection opened while the bound is set gives up as a statement does,
// and once it has, the database counts as not answering.
TEST_P(ConnectionPoolOn, AConnectionOpenedWhileTheBoundIsSetEndsWithinIt) {
  using namespace std::chrono_literals;
  if (GetParam() == Dialect::SQLite) GTEST_SKIP() << "no network";
  dunnel::test::DatabaseProxy proxy(database_.url(), yurn::test::listenPort());
  ASSERT_NE(proxy.port(), 0);
  auto pool = startedPool(proxy.url(), 1, 2);
  PooledConnection held = pool->getConnectionOrException();
  pool->setAnswerBound(1s);
  proxy.dropAll();
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_THROW(pool->getConnectionOrException(), SQLException);
  // Whole seconds, two at least: the drivers' unit; far below their 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(messageOf<SQLException>([&] { pool->getConnectionOrException(); }),
            "The database did not answer within 1000 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  held.close();
  pool->setAnswerBound(0ms);
}

// While the bound is set, a check within a window shorter than the bound
// that runs out before the answer (a database a few milliseconds away, the
// stop's first steps having left less of the bound; one answering later
// than a second) gives none, and the pool goes on handing out connections
// that answer: only a check as long as the bound that the database does
// not answer, as when it is silent, takes it as not answering. Each such
// short check took the database as not answering for the rest of the stop.
TEST_P(ConnectionPoolOn, ACheckTooShortForTheRoundTripDoesNotTakeTheDatabaseAsNotAnswering) {
  using namespace std::chrono_literals;
  if (GetParam() == Dialect::SQLite) GTEST_SKIP() << "no network";
  constexpr auto kBound = 3s;
  struct Case {
    const char *name;
    std::chrono::milliseconds delay;
    bool silent;
    std::chrono::milliseconds window;
    bool handed;
    bool answering;
  } cases[] = {
      {"an answer later than a millisecond's window", 5ms, false, 1ms, false, true},
      {"an answer later than a second's window", 1500ms, false, 1000ms, false, true},
      {"an answer within a window as long as the bound", 5ms, false, kBound, true, true},
      {"silence through a window as long as the bound", 0ms, true, kBound, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy =
        std::make_unique<dunnel::test::DatabaseProxy>(database_.url(), yurn::test::listenPort());
    ASSERT_NE(proxy->port(), 0);
    auto pool = startedPool(proxy->url(), 2, 2);
    pool->setAnswerBound(kBound);
    proxy->setDelay(c.delay);
    if (c.silent) proxy->dropAll();
    EXPECT_EQ(static_cast<bool>(pool->answeringConnection(c.window)), c.handed);
    const auto asked = std::chrono::steady_clock::now();
    if (c.answering) {
      PooledConnection con = pool->getConnectionOrException();
      ResultSet &r = con->executeQuery("SELECT 7");
      ASSERT_TRUE(r.next());
      EXPECT_EQ(r.getInt(1), 7);
    } else {
      EXPECT_EQ(messageOf<SQLException>([&] { pool->getConnectionOrException(); }),
                "The database did not answer within 3000 ms");
      // Told at once: the silence cost its bound once.
      EXPECT_LT(std::chrono::steady_clock::now() - asked, kBound);
    }
    pool->setAnswerBound(0ms);
    pool.reset();
    proxy.reset();
  }
}

// Once one check has waited out the bound, the database is not asked again:
// a check under way ends with it, and one asked for later ends at once, so
// that a silence costs a stop's steps one bound in all.
TEST_P(ConnectionPoolOn, ASilenceOneCheckFoundEndsTheOthersWithoutAnotherBound) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  if (GetParam() == Dialect::SQLite) GTEST_SKIP() << "no network";
  constexpr auto kBound = 4s;
  auto proxy =
      std::make_unique<dunnel::test::DatabaseProxy>(database_.url(), yurn::test::listenPort());
  ASSERT_NE(proxy->port(), 0);
  auto pool = startedPool(proxy->url(), 2, 2);
  pool->setAnswerBound(kBound);
  proxy->dropAll();
  auto first = std::async(std::launch::async, [&] { return !pool->answeringConnection(kBound); });
  ASSERT_TRUE(eventually([&] { return pool->active() == 1; }));
  // The second begins well after the first, so that its own bound would
  // outlast the first's.
  std::this_thread::sleep_for(1s);
  const auto begun = Clock::now();
  EXPECT_FALSE(pool->answeringConnection(kBound));
  EXPECT_LT(Clock::now() - begun, kBound);
  EXPECT_TRUE(first.get());
  const auto asked = Clock::now();
  EXPECT_FALSE(pool->answeringConnection(kBound));
  EXPECT_LT(Clock::now() - asked, 1s);
  pool->setAnswerBound(0ms);
  pool.reset();
  proxy.reset();
}

TEST(ConnectionPool, LogsNameTheDatabaseWithoutItsPassword) {
  TemporaryDirectory directory;
  std::string url = "sqlite://user:secret@" + directory.path() + "/x.db?password=secret";
  ConnectionPool::Debug = true;
  testing::internal::CaptureStdout();
  {
    auto pool = startedPool(url, 1, 2);
    PooledConnection a = pool->getConnection(), b = pool->getConnection();
  }
  std::string log = testing::internal::GetCapturedStdout();
  ConnectionPool::Debug = false;
  EXPECT_NE(log.find("started with 1 connections to sqlite://" + directory.path() + "/x.db\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

TEST_P(ConnectionPoolOn, ThreadsShareThePoolEachWithItsOwnConnection) {
  constexpr int kThreads = 6, kTransactions = 25;
  auto pool = startedPool(database_.url(), 2, kThreads);
  {
    PooledConnection setup = pool->getConnectionOrException();
    setup->execute("CREATE TABLE t (thread INTEGER, n INTEGER, PRIMARY KEY (thread, n))");
  }
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; thread++)
    threads.emplace_back([&, thread] {
      for (int n = 0; n < kTransactions; n++) {
        try {
          PooledConnection c = pool->getConnectionOrException();
          c->beginTransaction();
          PreparedStatement &insert = c->prepareStatement("INSERT INTO t VALUES (?, ?)");
          insert.setInt(1, thread);
          insert.setInt(2, n);
          insert.execute();
          // Every other one is left open: closing rolls it back.
          if (n % 2 == 0) c->commit();
        } catch (const SQLException &e) {
          ADD_FAILURE() << e.message();
          failures++;
        }
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(pool->size(), kThreads);
  EXPECT_EQ(pool->active(), 0);
  PooledConnection check = pool->getConnectionOrException();
  EXPECT_EQ(countRows(*check, "t"), kThreads * ((kTransactions + 1) / 2));
}

TEST_P(ConnectionPoolOn, ThreadsBeyondTheMaximumGetNoneButNeverAShared) {
  constexpr int kThreads = 8, kMax = 3;
  auto pool = startedPool(database_.url(), 1, kMax);
  std::atomic<int> inUse = 0, most = 0, got = 0;
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; thread++)
    threads.emplace_back([&] {
      for (int n = 0; n < 50; n++) {
        PooledConnection c = pool->getConnection();
        if (!c) continue;
        got++;
        int now = ++inUse;
        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        ResultSet &r = c->executeQuery("SELECT ?", n);
        EXPECT_TRUE(r.next());
        EXPECT_EQ(r.getInt(1), n);
        inUse--;
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_GT(got, 0);
  EXPECT_LE(most, kMax);
  EXPECT_LE(pool->size(), kMax);
  EXPECT_EQ(pool->active(), 0);
}

TEST_P(ConnectionPoolOn, AWrongPasswordIsRefusedWithoutShowingIt) {
  if (GetParam() == Dialect::SQLite) GTEST_SKIP() << "SQLite has no password";
  std::string url = database_.url();
  size_t at = url.find('@');
  url = url.substr(0, url.rfind(':', at) + 1) + "wrong-secret" + url.substr(at);
  ConnectionPool pool(yurn::URL::parse(url.c_str()));
  pool.setInitialConnections(1);
  std::string message = messageOf<SQLException>([&] { pool.start(); });
  EXPECT_EQ(message.rfind("Cannot connect to database '127.0.0.1/", 0), 0u) << message;
  EXPECT_EQ(message.find("wrong-secret"), std::string::npos) << message;
}

}  // namespace
