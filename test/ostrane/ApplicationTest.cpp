// The application object on each database: its services made in order and
// reachable only while started, the model written back at stop and read
// again by a fresh application, and a failed start that leaves nothing
// behind.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DatabaseProxy.hpp"
#include "DatabaseSupport.hpp"
#include "MailPeerSupport.hpp"
#include "PortSupport.hpp"
#include "ReactorLoop.hpp"
#include "SQLException.hpp"
#include "ServletTestSupport.hpp"
#include "authenticate/Realm.hpp"
#include "core/AlertManager.hpp"
#include "core/CacheManager.hpp"
#include "core/Hosts.hpp"
#include "core/Message.hpp"
#include "core/Name.hpp"
#include "core/RuleManager.hpp"
#include "core/ServiceObject.hpp"
#include "core/StatisticsAggregate.hpp"
#include "core/StatisticsManager.hpp"
#include "exceptions/Exception.hpp"
#include "kernel/Host.hpp"
#include "ostrane/CheckUpdatesTask.hpp"
#include "ostrane/DuplicateTavroDetectorTask.hpp"
#include "ostrane/Ostrane.hpp"

namespace ostrane {
namespace {

constexpr std::int64_t kAdmin = 7;  // a seeded user

class ApplicationTest : public test::ScratchDatabaseFixture {
 protected:
  ApplicationTest() : ScratchDatabaseFixture(8) {}

  void SetUp() override {
    ScratchDatabaseFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    startRealm();
  }

  std::unique_ptr<Ostrane> application() {
    return std::make_unique<Ostrane>(*pool_, *realm_, path());
  }

  // Stops app: what the stop threw ("" for nothing) and what it logged.
  static std::pair<std::string, std::string> stopCaught(Ostrane &app) {
    testing::internal::CaptureStderr();
    std::string failure;
    try {
      app.stop();
    } catch (const std::exception &e) {
      failure = e.what();
    }
    return {failure, testing::internal::GetCapturedStderr()};
  }

  // The application on a pool of its own that reaches the database through
  // a proxy. They go in the reverse order.
  struct Proxied {
    std::unique_ptr<dunnel::test::DatabaseProxy> proxy;
    std::unique_ptr<dunnel::ConnectionPool> pool;
    std::unique_ptr<Ostrane> app;
  };
  void startProxied(Proxied &proxied) {
    proxied.proxy =
        std::make_unique<dunnel::test::DatabaseProxy>(database_->url(), yurn::test::listenPort());
    ASSERT_NE(proxied.proxy->port(), 0);
    // Idle connections for the tasks besides the stop, as the server's pool
    // keeps them: one opened behind the silence waits out its connect time-out.
    proxied.pool = dunnel::test::startedPool(proxied.proxy->url(),
                                             dunnel::ConnectionPool::kInitialConnections, 8);
    proxied.app = std::make_unique<Ostrane>(*proxied.pool, *realm_, path());
    proxied.app->start();
  }

  // Saves a host named name, of the agent "agent-" + agent, with a
  // statistic of the first level, and waits for a write of its name; its id
  // in id.
  static void saveHost(Ostrane &app, const std::string &agent, const std::string &name,
                       std::int64_t &id) {
    Hosts &hosts = app.cacheManager().hosts();
    const std::int64_t now = static_cast<std::int64_t>(time(nullptr));
    {
      std::unique_ptr<HostObject> host = hosts.newHost();
      host->tavroId = "agent-" + agent;
      host->nameId = app.names().id(name);
      host->addService(app.names().id("root"))
          .setAggregate(1, "", StatisticsAggregate::timeframes(now), 7.0);
      id = host->id;
      ASSERT_TRUE(hosts.save(std::move(host)));
    }
    Hosts::Written written;
    hosts.rename(
        id, name.c_str(), [](HostObject &) {}, &written);
    written.get();
  }

  // The stop asked for as a signal asks, how long it took and what it logged.
  static std::pair<std::chrono::steady_clock::duration, std::string> stopLogged(Ostrane &app) {
    const auto asked = std::chrono::steady_clock::now();
    app.stopAsked();
    testing::internal::CaptureStderr();
    try {
      app.stop();
    } catch (const std::exception &) {
      // SQLite's unload cannot begin while the database is held.
    }
    const auto took = std::chrono::steady_clock::now() - asked;
    return {took, testing::internal::GetCapturedStderr()};
  }
};

TEST_P(ApplicationTest, ServicesLiveFromStartToStopAndTheModelOutlivesARestart) {
  auto first = application();
  EXPECT_THROW(first->cacheManager(), yurn::AssertException);
  first->start();
  EXPECT_THROW(first->start(), yurn::AssertException);
  ASSERT_TRUE(first->started());
  EXPECT_TRUE(first->cacheManager().users().has(kAdmin));
  ASSERT_NE(nullptr, first->statisticsManager().cleanupTask());

  Hosts &hosts = first->cacheManager().hosts();
  std::unique_ptr<HostObject> host = hosts.newHost();
  const std::int64_t id = host->id;
  host->tavroId = "agent-restart";
  host->nameId = first->names().id("restart.example");
  host->ipAddrIn = "10.1.2.3";
  ASSERT_TRUE(hosts.save(std::move(host)));
  // Not flushed: stopping runs what the queue holds before the model goes.
  first->stop();
  EXPECT_FALSE(first->started());
  EXPECT_THROW(first->operationQueue(), yurn::AssertException);
  first->stop();  // a second stop does nothing

  auto second = application();
  second->start();
  Hosts::WriteBorrow again = second->cacheManager().hosts().getByTavroId("agent-restart");
  ASSERT_TRUE(again);
  EXPECT_EQ(id, again->id);
  EXPECT_EQ("10.1.2.3", again->ipAddrIn);
  EXPECT_EQ("restart.example", second->names().string(again->nameId).value_or(""));
  ASSERT_NE(nullptr, again->getServiceByNameId(second->names().id(Name::kAgent)));
  again.giveBack();
  second->stop();
}

TEST_P(ApplicationTest, AFailedStartLeavesNothingStartedAndCanBeRepeated) {
  pool_->getConnectionOrException()->execute(
      "CREATE TABLE settings AS SELECT * FROM ostrane; DELETE FROM ostrane;");
  auto app = application();
  EXPECT_THROW(app->start(), yurn::Exception);
  EXPECT_FALSE(app->started());
  EXPECT_THROW(app->sequence(), yurn::AssertException);

  pool_->getConnectionOrException()->execute("INSERT INTO ostrane SELECT * FROM settings;");
  app->start();
  EXPECT_TRUE(app->cacheManager().users().has(kAdmin));
  app->stop();
}

TEST_P(ApplicationTest, TheFirstRunFlagAndTheManagersAndTasksLiveWithTheServices) {
  for (int welcome : {1, 0}) {
    SCOPED_TRACE(welcome);
    pool_->getConnectionOrException()->execute("UPDATE ostrane SET welcome=?;", welcome);
    auto app = application();
    EXPECT_THROW(app->accessManager(), yurn::AssertException);
    app->start();
    EXPECT_EQ(welcome < 1, app->onBoardingCompleted());
    EXPECT_TRUE(app->accessManager().isAdminUser(kAdmin));
    EXPECT_EQ(-1, app->ruleManager().getRuleId("no such rule"));
    EXPECT_EQ(0u, app->alertManager().queued());
    EXPECT_NE(nullptr, app->duplicateTavroDetectorTask().task());
    app->events();
    app->heartbeatTask();
    app->purgeEventsTask();
    // The release checks are off in a new database.
    EXPECT_EQ(nullptr, app->checkUpdatesTask().task());
    app->runner();
    app->stop();
    EXPECT_THROW(app->ruleManager(), yurn::AssertException);
    EXPECT_THROW(app->heartbeatTask(), yurn::AssertException);
    EXPECT_THROW(app->checkUpdatesTask(), yurn::AssertException);
    EXPECT_THROW(app->runner(), yurn::AssertException);
  }
}

TEST_P(ApplicationTest, TheAlertQueueIsStoredAtStopAndReadBackAtTheNextStart) {
  // A mail server that refuses every connection keeps the message unsent.
  pool_->getConnectionOrException()->execute(
      "INSERT INTO mailserver (id, hostname, port, isdefault) VALUES (1, '127.0.0.1', 1, 1);");
  auto count = [this] {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &r = con->executeQuery("SELECT count(*) FROM message");
    return r.next() ? r.getLLong(1) : -1;
  };
  auto first = application();
  EXPECT_THROW(first->alertManager(), yurn::AssertException);
  first->start();
  {
    AlertManager &alerts = first->alertManager();
    std::unique_ptr<Message> m = alerts.createMessage(Message::kMail);
    m->setFromAddress("ostrane@example.com");
    m->addRecipient("ops@example.com");
    m->setSubject("kept");
    m->setBody("body");
    alerts.add(std::move(m));
  }
  first->stop();
  EXPECT_THROW(first->alertManager(), yurn::AssertException);
  EXPECT_EQ(1, count());

  auto second = application();
  second->start();
  AlertManager &alerts = second->alertManager();
  ASSERT_TRUE(yurn::test::eventually([&] { return alerts.deferred() == 1; }));
  std::vector<std::string> subjects;
  alerts.mapDeferred([&](const Message &m) { subjects.push_back(m.subject()); });
  EXPECT_EQ(std::vector<std::string>{"kept"}, subjects);
  second->stop();
  EXPECT_EQ(1, count());
}

// A stop asked for (the terminating signal) while an administrator's edit
// waits for a host row another session holds waits one lock bound in all,
// counted from the asking: the edit's write (on SQLite) or the unload
// spends it, and no write of the stop waits a fresh one but the queue's
// host writes on SQLite, whose one lock the server's own writers hold too.
// The stop's bound began only once the web server was done, so each of
// those waited a fresh one.
TEST_P(ApplicationTest, AStopAskedForWhileAnEditWaitsForAHeldRowWaitsOneBoundInAll) {
  using namespace std::chrono_literals;
  const bool sqlite = GetParam() == dunnel::test::Dialect::SQLite;
  // MariaDB waits in whole seconds.
  constexpr auto kBound = 2s;
  auto app = application();
  app->start();
  Hosts &hosts = app->cacheManager().hosts();
  hosts.setLockWait(kBound);
  auto stored = [&](const char *agent, const char *name) {
    std::unique_ptr<HostObject> host = hosts.newHost();
    const std::int64_t id = host->id;
    host->tavroId = agent;
    host->nameId = app->names().id(name);
    EXPECT_TRUE(hosts.save(std::move(host)));
    Hosts::Written written;
    hosts.rename(
        id, name, [](HostObject &) {}, &written);
    written.get();
    return id;
  };
  const std::int64_t held = stored("agent-held", "held.example");
  const std::int64_t other = stored("agent-other", "other.example");
  hosts.getForWrite(other)->description = "written at shut-down";

  dunnel::PooledConnection holder = pool_->getConnectionOrException();
  holder->beginTransaction();
  // SQLite holds the whole database with its write lock.
  if (!sqlite) holder->execute("UPDATE host SET poll=poll WHERE id=?;", held);

  app->stopAsked();
  EXPECT_LE(hosts.writeWait(), std::chrono::milliseconds(kBound));
  // The edit in flight, answered as refused: on SQLite once its write waited
  // its bound, where rows are held one by one at once.
  Hosts::Written edit;
  hosts.rename(
      held, "held.example", [](HostObject &host) { host.description = "edited"; }, &edit);
  EXPECT_THROW(edit.get(), dunnel::SQLException);
  if (sqlite) {
    // Spent: every write of the stop from here on waits a millisecond.
    EXPECT_EQ(1ms, hosts.writeWait());
  } else {
    // The queue waits for no row held elsewhere: the unload waits what is
    // left.
    EXPECT_GT(hosts.writeWait(), 1ms);
  }
  // Put back as the servlet does, for the queue to write at the stop.
  hosts.rename(held, "held.example", [](HostObject &host) { host.description.clear(); });

  const auto [failure, log] = stopCaught(*app);
  holder->rollback();
  holder = {};
  // SQLite's unload cannot begin its transaction at all, and says so.
  if (sqlite)
    EXPECT_NE("", failure);
  else
    EXPECT_NE(std::string::npos,
              log.find("when updating hostid " + std::to_string(held) + " on shutdown"))
        << log;
  auto description = [&](std::int64_t id) {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &r = con->executeQuery("SELECT description FROM host WHERE id=?;", id);
    std::optional<std::string_view> value = r.next() ? r.getString(1) : std::nullopt;
    return value ? std::string(*value) : std::string("NULL");
  };
  EXPECT_NE("edited", description(held));
  // A row nobody holds is still written, but for SQLite's whole-file lock.
  if (!sqlite) {
    EXPECT_EQ("", failure);
    EXPECT_EQ("written at shut-down", description(other));
  }
}

// A stop while an administrator's delete waits for a host row another
// session holds ends within one lock bound, counted from the asking: the
// delete fails and the host's row stays, and the thread that waited for the
// rows off the queue is done with the stop.
TEST_P(ApplicationTest, AStopWhileADeleteWaitsForAHeldRowEndsWithinOneBound) {
  using namespace std::chrono_literals;
  // MariaDB waits in whole seconds. Long enough that the stop's other work
  // on a loaded machine stays within the half bound of margin, where a
  // second bound, spent after the delete's, would not. On SQLite that work
  // meets the held file lock too: the runs the stop waits for (the
  // processors', the aggregation's) may each wait out the busy time-out.
  const auto kBound = GetParam() == dunnel::test::Dialect::SQLite ? 16s : 8s;
  auto app = application();
  app->start();
  Hosts &hosts = app->cacheManager().hosts();
  hosts.setLockWait(kBound);
  std::unique_ptr<HostObject> host = hosts.newHost();
  const std::int64_t held = host->id;
  host->tavroId = "agent-held";
  host->nameId = app->names().id("held.example");
  ASSERT_TRUE(hosts.save(std::move(host)));
  Hosts::Written written;
  hosts.rename(
      held, "held.example", [](HostObject &) {}, &written);
  written.get();

  dunnel::PooledConnection holder = pool_->getConnectionOrException();
  holder->beginTransaction();
  holder->execute("UPDATE host SET poll=poll WHERE id=?;", held);
  Hosts::Deletion deletion = hosts.remove(held);
  // The pause only lets the delete meet the row: were it too short, the test
  // would prove less, never fail.
  std::this_thread::sleep_for(1500ms);

  const auto [took, logged] = stopLogged(*app);
  EXPECT_THROW(deletion.get(), dunnel::SQLException);
  holder->rollback();
  holder = {};
  // A second bound would be spent by then.
  EXPECT_LT(took, kBound + kBound / 2) << logged;
  dunnel::PooledConnection con = pool_->getConnectionOrException();
  dunnel::ResultSet &row = con->executeQuery("SELECT COUNT(*) FROM host WHERE id=?;", held);
  ASSERT_TRUE(row.next());
  EXPECT_EQ(1, row.getLLong(1));
}

// A stop while the database does not answer (its network drops everything,
// as a frozen server does) ends within one bound, and the error log says how
// many statistics it could not save: whether the silence began before the
// stop, or while the statistics' store waited for the answer to a statement
// on a connection that had answered the stop's check. The store waited for
// its connection's check with no bound, and then for that answer.
TEST_P(ApplicationTest, AStopWhileTheDatabaseDoesNotAnswerEndsWithinOneBound) {
  using namespace std::chrono_literals;
  if (GetParam() == dunnel::test::Dialect::SQLite) GTEST_SKIP() << "no network";
  // The drivers' connect time-out: a stop that opened a connection would
  // take it.
  constexpr auto kHung = 30s;
  struct Case {
    const char *name;
    bool midStatement;
    // A statement's wait has a second beyond the bound, for a lock wait's
    // refusal: a longer bound keeps the half bound of margin.
    std::chrono::seconds bound;
  } cases[] = {{"silent before the stop", false, 4s}, {"silent mid-statement", true, 8s}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A host of its own on the database the cases share.
    const std::string agent = c.midStatement ? "mid" : "before";
    const std::string name = agent + ".silent.example";
    Proxied proxied;
    ASSERT_NO_FATAL_FAILURE(startProxied(proxied));
    auto &[proxy, pool, app] = proxied;
    Hosts &hosts = app->cacheManager().hosts();
    hosts.setLockWait(c.bound);
    std::int64_t id;
    // Written before the silence: a write under way then waits as long as
    // the network lets it.
    ASSERT_NO_FATAL_FAILURE(saveHost(*app, agent, name, id));
    if (c.midStatement)
      // Its first statement names the first level's table.
      proxy->dropAllAfter(std::string(StatisticsAggregate::table(1)));
    else
      proxy->dropAll();
    testing::internal::CaptureStderr();
    const auto asked = std::chrono::steady_clock::now();
    auto stopping = std::async(std::launch::async, [&app] {
      try {
        app->stop();
      } catch (const std::exception &) {
        // The unload finds no connection either.
      }
    });
    const bool ended = stopping.wait_for(kHung) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - asked;
    // Else the proxy's end lets the stop go on.
    if (!ended) proxy.reset();
    stopping.get();
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ended);
    EXPECT_LT(took, c.bound + c.bound / 2) << logged;
    EXPECT_NE(std::string::npos, logged.find("StatisticsManager stop: about ")) << logged;
    EXPECT_NE(std::string::npos,
              logged.find(c.midStatement
                              ? " statistics of the unfinished timeframes not saved -- "
                                "SQLException: The database did not answer within "
                              : " statistics of the unfinished timeframes not saved -- database "
                                "connection not available\n"))
        << logged;
    // Nothing saved is not told as partly saved, and the unload's failure,
    // after the statistics', is told too.
    EXPECT_EQ(std::string::npos, logged.find("partly saved in")) << logged;
    EXPECT_NE(std::string::npos, logged.find("CacheManager: Cannot unload data")) << logged;
    app.reset();
    pool.reset();
    proxy.reset();
  }
}

// The stop's first steps (the web server's drain, the queue's last writes,
// a mail session) spend its bound before the statistics' store and the
// unload: a database a few milliseconds away still gets every statistic and
// the hosts' changes, each wait for its answer having a whole bound of its
// own. stop() asked for the stop again and bounded the database's answers
// by what was left, a millisecond, and the check of the store's connection
// within it took the database as not answering: neither the statistics nor
// the unload were saved.
TEST_P(ApplicationTest, AStopWhoseFirstStepsSpentItsBoundSavesToADatabaseThatAnswers) {
  using namespace std::chrono_literals;
  if (GetParam() == dunnel::test::Dialect::SQLite) GTEST_SKIP() << "no network";
  constexpr auto kBound = 2s;
  Proxied proxied;
  ASSERT_NO_FATAL_FAILURE(startProxied(proxied));
  auto &[proxy, pool, app] = proxied;
  Hosts &hosts = app->cacheManager().hosts();
  hosts.setLockWait(kBound);
  std::int64_t id;
  ASSERT_NO_FATAL_FAILURE(saveHost(*app, "far", "far.example", id));
  hosts.getForWrite(id)->description = "written at shut-down";
  proxy->setDelay(5ms);

  app->stopAsked();
  ASSERT_TRUE(yurn::test::eventually([&] { return hosts.stopSpent(); }));
  const auto [failure, logged] = stopCaught(*app);
  proxy->setDelay(0ms);
  EXPECT_EQ("", failure) << logged;
  EXPECT_EQ(std::string::npos, logged.find("not saved")) << logged;
  EXPECT_NE(std::string::npos, logged.find("StatisticsManager stop: statistics saved in "))
      << logged;
  dunnel::PooledConnection con = pool_->getConnectionOrException();
  for (int level : {1, StatisticsAggregate::kLast}) {
    dunnel::ResultSet &r = con->executeQuery(
        "SELECT COUNT(*) FROM " + std::string(StatisticsAggregate::table(level)) +
            " a JOIN statistics st ON st.id = a.statisticsid JOIN service s ON s.id = "
            "st.serviceid WHERE s.hostid = ?;",
        id);
    ASSERT_TRUE(r.next());
    EXPECT_GE(r.getLLong(1), 1) << StatisticsAggregate::table(level);
  }
  dunnel::ResultSet &r = con->executeQuery("SELECT description FROM host WHERE id=?;", id);
  ASSERT_TRUE(r.next());
  EXPECT_EQ("written at shut-down", std::string(r.getString(1).value_or("NULL")));
  con = {};
  app.reset();
  pool.reset();
  proxy.reset();
}

// The stop's first steps spent its bound while a mail session was under
// way: the alerts get a whole bound of their own, counted from their turn in
// the stop. A server that answers its end of data within that bound
// delivers the mail, which is not kept to be sent again; the manager got
// what was left of the stop's bound, a millisecond, and cut the session
// after the server had the whole mail. A server that never answers holds
// the stop no longer than that one bound, and its mail is kept.
TEST_P(ApplicationTest, AStopWhoseFirstStepsSpentItsBoundGivesTheMailSessionABoundOfItsOwn) {
  using namespace std::chrono_literals;
  constexpr auto kBound = 3s;
  struct Case {
    const char *name;
    std::string mode;
    int dataDelay;
    std::size_t delivered;
    long long kept;
  } cases[] = {
      {"a server that answers", "smtp", 300, 1, 0},
      {"a server that never answers", "silent", 0, 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    test::MailPeer::Settings settings;
    settings.mode = c.mode;
    settings.dataDelay = c.dataDelay;
    settings.port = yurn::test::listenPort();
    test::MailPeer peer(settings);
    ASSERT_NE(peer.port(), 0) << peer.log();
    {
      dunnel::PooledConnection con = pool_->getConnectionOrException();
      con->execute("DELETE FROM message;");
      con->execute("DELETE FROM mailserver;");
      con->execute(
          "INSERT INTO mailserver (id, hostname, port, uname, password, usessl, isdefault) "
          "VALUES (1, '127.0.0.1', ?, '', '', 0, 1);",
          peer.port());
    }
    auto app = application();
    app->start();
    Hosts &hosts = app->cacheManager().hosts();
    hosts.setLockWait(kBound);
    app->stopAsked();
    ASSERT_TRUE(yurn::test::eventually([&] { return hosts.stopSpent(); }));
    AlertManager &alerts = app->alertManager();
    std::unique_ptr<Message> m = alerts.createMessage(Message::kMail);
    m->setFromAddress("ostrane@example.com");
    m->addRecipient("ops@example.com");
    m->setSubject("at the stop");
    m->setBody("body");
    alerts.add(std::move(m));
    alerts.wakeup();
    if (c.dataDelay)
      ASSERT_TRUE(yurn::test::eventually([&] { return peer.delaying(); })) << peer.log();
    const auto asked = std::chrono::steady_clock::now();
    const auto [failure, logged] = stopCaught(*app);
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ("", failure) << logged;
    EXPECT_EQ(c.delivered, peer.mails().size()) << logged;
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &r = con->executeQuery("SELECT COUNT(*) FROM message;");
    ASSERT_TRUE(r.next());
    EXPECT_EQ(c.kept, r.getLLong(1)) << logged;
    EXPECT_LT(took, 2 * kBound) << logged;
  }
}

// The stop comes while another session holds the row of a due alert
// program (on SQLite the write lock): the stop ends within one bound, and
// the row stays due for the next start. On SQLite the program ran, its
// cleanup waiting for the lock, and runs again at the next start; where
// rows are held one by one the program waits for its row. The stop waited
// for the row with no bound on PostgreSQL (MariaDB's own, 50 s).
TEST_P(ApplicationTest, AStopWhileAProgramsRowIsHeldEndsWithinOneBound) {
  using namespace std::chrono_literals;
  // As in the stop test above.
  const auto kBound = GetParam() == dunnel::test::Dialect::SQLite ? 16s : 8s;
  yurn::test::ReactorLoop loop;
  const std::string ran = path("ran");
  const std::int64_t now = static_cast<std::int64_t>(time(nullptr));
  // Due once the row is held.
  const std::int64_t due = now + 3;
  {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    // A new event, which no purge at the start takes.
    con->execute(
        "INSERT INTO event (id, hostid, collectedsec, collectedusec, service_nameid, servicetype, "
        "event, state, action, message, active) VALUES (5100, 0, ?, 0, 0, 3, 1, 1, 1, 'e0', 1)",
        now);
    con->execute(
        "INSERT INTO rule (id, created_at, updated_at, description, active, operator) VALUES "
        "(7000, 1, 1, 'r', 0, 0);"
        "INSERT INTO actionrow (id, ruleid, action, repetition, timeout) VALUES (7003, 7000, 4, 0, "
        "0);"
        "INSERT INTO actionrowtarget (actionrowid, target) VALUES (7003, 'echo ran >> \"" +
        ran + "\"');");
    con->execute(
        "INSERT INTO actionqueue (actionrowid, eventid, created_at, process_at) VALUES (7003, "
        "5100, ?, ?)",
        due, due);
  }
  auto app = application();
  app->start();
  app->cacheManager().hosts().setLockWait(kBound);
  dunnel::PooledConnection holder = pool_->getConnectionOrException();
  holder->beginTransaction();
  if (GetParam() == dunnel::test::Dialect::SQLite) {
    holder->execute(
        "UPDATE actionqueue SET process_at=process_at WHERE actionrowid=7003 AND eventid=5100");
  } else {
    dunnel::ResultSet &r = holder->executeQuery(
        "SELECT actionrowid FROM actionqueue WHERE actionrowid=7003 AND eventid=5100 FOR UPDATE");
    while (r.next()) {
    }
  }
  // Let go however the stop goes, so that a stop without a bound ends too.
  std::promise<void> early;
  auto letGo = std::async(std::launch::async, [&holder, kBound, done = early.get_future()] {
    done.wait_for(kBound * 3);
    holder->rollback();
  });
  const bool oneByOne = GetParam() != dunnel::test::Dialect::SQLite;
  if (oneByOne)
    // Passes meet the row meanwhile: were it too short, the test would
    // prove less, never fail.
    EXPECT_TRUE(yurn::test::eventually([&] { return time(nullptr) >= due + 2; }));
  else
    EXPECT_TRUE(yurn::test::eventually([&] { return std::filesystem::exists(ran); }));

  const auto [took, logged] = stopLogged(*app);
  early.set_value();
  letGo.get();
  holder = {};
  EXPECT_LT(took, kBound + kBound / 2) << logged;
  EXPECT_NE(std::filesystem::exists(ran), oneByOne);
  if (!oneByOne)
    EXPECT_NE(logged.find("1 alert programs that ran could not be cleaned up"), std::string::npos)
        << logged;
  dunnel::PooledConnection con = pool_->getConnectionOrException();
  dunnel::ResultSet &row = con->executeQuery("SELECT COUNT(*) FROM actionqueue WHERE eventid=5100");
  ASSERT_TRUE(row.next());
  EXPECT_EQ(1, row.getLLong(1));
}

// The default host's parameters give the release feed, the chat servers
// that may be logged in to without TLS and the alert programs running at
// once; a malformed entry stops the start.
TEST(ApplicationSettingsTest, TheHostsParametersGiveTheFeedAndTheChatServersWithoutTLS) {
  yurn::Host host;
  Ostrane::Settings none = Ostrane::settingsOf(host);
  EXPECT_EQ("", none.releaseFeed);
  EXPECT_TRUE(none.chatServersWithoutTLS.empty());
  EXPECT_EQ(8, none.alertPrograms);

  host.setParameter(Ostrane::kReleaseFeedParameter, "https://releases.example.com/releases.json");
  host.setParameter(Ostrane::kChatServersWithoutTLSParameter,
                    " chat.example.com:5222,[::1]:5223\n 10.0.0.5:15222 ");
  Ostrane::Settings set = Ostrane::settingsOf(host);
  EXPECT_EQ("https://releases.example.com/releases.json", set.releaseFeed);
  EXPECT_EQ((std::vector<std::pair<std::string, int>>{
                {"chat.example.com", 5222}, {"::1", 5223}, {"10.0.0.5", 15222}}),
            set.chatServersWithoutTLS);

  for (const char *bad :
       {"chat.example.com", "chat.example.com:0", ":5222", "chat:65536", "chat:52x"}) {
    SCOPED_TRACE(bad);
    host.setParameter(Ostrane::kChatServersWithoutTLSParameter, bad);
    EXPECT_EQ(std::string("Invalid chat server '") + bad +
                  "' in the parameter chatServersWithoutTLS -- host:port expected",
              yurn::test::messageOf([&] { Ostrane::settingsOf(host); }));
  }
  host.setParameter(Ostrane::kChatServersWithoutTLSParameter, "");

  host.setParameter(Ostrane::kAlertProgramsParameter, "1");
  EXPECT_EQ(1, Ostrane::settingsOf(host).alertPrograms);
  host.setParameter(Ostrane::kAlertProgramsParameter, "1024");
  EXPECT_EQ(1024, Ostrane::settingsOf(host).alertPrograms);
  for (const char *bad : {"", "0", "1025", "-1", "8x", "99999"}) {
    SCOPED_TRACE(bad);
    host.setParameter(Ostrane::kAlertProgramsParameter, bad);
    EXPECT_EQ(std::string("Invalid number '") + bad +
                  "' in the parameter alertPrograms -- 1 to 1024 expected",
              yurn::test::messageOf([&] { Ostrane::settingsOf(host); }));
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, ApplicationTest, testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
