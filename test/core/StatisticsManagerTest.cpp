// The statistics manager on each database: its task schedule, store runs as
// the hosts see them, retention codes, the cleanup and the events summary on
// real rows, and a simulated week of one host's statistics across restarts
// and a kill.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "DatabaseProxy.hpp"
#include "DatabaseSupport.hpp"
#include "PortSupport.hpp"
#include "SQLException.hpp"
#include "TestSupport.hpp"
#include "core/HostGroupObject.hpp"
#include "core/HostObject.hpp"
#include "core/Hosts.hpp"
#include "core/Name.hpp"
#include "core/Sequence.hpp"
#include "core/Statistics.hpp"
#include "core/StatisticsAggregate.hpp"
#include "core/StatisticsManager.hpp"
#include "runtime/Runtime.hpp"
#include "thread/OperationQueue.hpp"
#include "thread/Scheduler.hpp"
#include "util/Observable.hpp"

namespace ostrane {
namespace {

namespace SA = StatisticsAggregate;
using dunnel::test::Dialect;
using testing::HasSubstr;
using testing::Not;
using yurn::test::messageOf;

constexpr std::int64_t kDay = 86400;

// Epoch seconds of a UTC date and time.
std::int64_t utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return timegm(&t);
}

// What f prints on standard output and on standard error (where the error
// log's lines go too) at debug level 2.
struct Output {
  std::string out, err;
};
template <typename F>
Output outputsOf(F &&f) {
  int saved = yurn::Runtime::Debug;
  yurn::Runtime::Debug = 2;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::forward<F>(f)();
  fflush(stdout);
  yurn::Runtime::Debug = saved;
  std::string out = testing::internal::GetCapturedStdout();
  return {out, testing::internal::GetCapturedStderr()};
}

// Both in one.
template <typename F>
std::string outputOf(F &&f) {
  Output output = outputsOf(std::forward<F>(f));
  return output.out + output.err;
}

// The process-wide services as the server builds them, for one start of
// the server on one database: names and hosts loaded from it, the
// statistics manager on an injected clock. Gone without stop(), as after a
// kill, it writes nothing.
struct Server {
  Server(dunnel::ConnectionPool &pool, yurn::Scheduler &scheduler, std::int64_t startedAt)
      : now(startedAt) {
    sequence.init(pool);
    queue = std::make_unique<yurn::OperationQueue>(600, 0);
    names = std::make_unique<Name>(pool, *queue, sequence);
    groups = std::make_unique<HostGroups>(pool, *queue, observable, groupCache, sequence, *names);
    hosts = std::make_unique<Hosts>(hostCache, pool, *queue, observable, sequence, *names, *groups);
    dunnel::PooledConnection con = pool.getConnectionOrException();
    names->onload(*con);
    groups->onload(*con);
    hosts->onload(*con);
    manager = std::make_unique<StatisticsManager>(pool, scheduler, observable, sequence, *hosts,
                                                  [this] { return now.load(); });
  }

  ~Server() {
    manager.reset();
    queue.reset();
    hosts.reset();
    groups.reset();
    names.reset();
  }

  std::atomic<std::int64_t> now;
  Sequence sequence;
  yurn::Observable observable;
  HostGroups::Cache groupCache{64};
  Hosts::Cache hostCache{64};
  std::unique_ptr<yurn::OperationQueue> queue;
  std::unique_ptr<Name> names;
  std::unique_ptr<HostGroups> groups;
  std::unique_ptr<Hosts> hosts;
  std::unique_ptr<StatisticsManager> manager;
};

class StatisticsManagerTest : public testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    if (!dunnel::test::isConfigured(GetParam())) GTEST_SKIP() << "no database configured";
    database_ = std::make_unique<dunnel::test::SchemaDatabase>(GetParam());
    pool_ = dunnel::test::startedPool(database_->url(), 1, 4);
    if (GetParam() == Dialect::SQLite)
      pool_->getConnectionOrException()->execute("PRAGMA synchronous = OFF;");
  }

  // On pool, pool_ when none is given.
  std::unique_ptr<Server> startServer(std::int64_t now, dunnel::ConnectionPool *pool = nullptr) {
    return std::make_unique<Server>(pool ? *pool : *pool_, scheduler_, now);
  }

  std::int64_t count(const std::string &sql) {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &r = con->executeQuery(sql);
    return r.next() ? r.getLLong(1) : -1;
  }

  // Host 1 with service 2, and as many more hosts as asked (3 with service
  // 4, and so on), for the analyse tests on PostgreSQL. Autovacuum stays
  // off the tables, as in the minute before its analyse: on a busy server
  // its own could come first.
  void seedHostForAnalyse(int hosts = 1) {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    con->execute("INSERT INTO name (id, name) VALUES (10, 'web'), (11, 'root');");
    for (std::int64_t host = 1; host < 2 * hosts; host += 2) {
      con->execute(
          "INSERT INTO host (id, created_at, updated_at, incarnation, nameid, tavroid, ipaddrin, "
          "portin, sslin, poll, startdelay, controlfilenameid, servicemodified) VALUES (?, 1, 1, "
          "1, 10, ?, '127.0.0.1', 2812, 0, 30, 0, 0, 0);",
          host, "agent-" + std::to_string(host));
      con->execute(
          "INSERT INTO service (id, created_at, updated_at, nameid, hostid, status, type, "
          "monitoringstate, monitoringmode, onreboot, statusmodified, everytype) VALUES (?, 1, "
          "1, 11, ?, 0, 0, 1, 0, 0, 0, 0);",
          host + 1, host);
    }
    for (const char *table : {"service", "statistics", "statistics_aggregate_1m",
                              "statistics_aggregate_2m", "statistics_aggregate_1h"})
      con->execute("ALTER TABLE " + std::string(table) + " SET (autovacuum_enabled = false);");
  }

  // New aggregates of the types on a seeded host's service, sampled at at.
  static void addStatistics(Server &server, std::initializer_list<int> types, std::int64_t at,
                            std::int64_t hostId = 1) {
    Hosts::WriteBorrow host = server.hosts->getForWrite(hostId);
    ASSERT_TRUE(host);
    ServiceObject *service = host->getServiceById(hostId + 1);
    ASSERT_TRUE(service);
    for (int type : types) service->setAggregate(type, "", SA::timeframes(at), type);
  }

  // The rows the last analyse of table found; -1 before any.
  std::int64_t tuples(const std::string &table) {
    return count("SELECT CAST(reltuples AS BIGINT) FROM pg_class WHERE relname = '" + table + "';");
  }

  std::unique_ptr<dunnel::test::SchemaDatabase> database_;
  std::unique_ptr<dunnel::ConnectionPool> pool_;
  yurn::Scheduler scheduler_{2};
};

TEST_P(StatisticsManagerTest, TasksRunJustAfterEachTimeframeEndsAndOptimizerOnlyOnSQLite) {
  auto server = startServer(utc(2026, 12, 16, 12));  // a Wednesday
  StatisticsManager &m = *server->manager;
  std::string out = outputOf([&] { m.start(); });
  EXPECT_THAT(out, HasSubstr("Loading event statistics, please wait...\n"));
  EXPECT_THAT(out, Not(HasSubstr("Loaded")));
  // The weeks begin on Monday 00:00 UTC, four days after the epoch.
  struct Case {
    int level;
    const char *name;
    double offset;
    double interval;
  };
  const Case cases[] = {
      {1, "StatisticsManager statistics_aggregate_1m store", 5, 60},
      {2, "StatisticsManager statistics_aggregate_2m store", 5, 120},
      {3, "StatisticsManager statistics_aggregate_15m store", 5, 900},
      {4, "StatisticsManager statistics_aggregate_30m store", 5, 1800},
      {5, "StatisticsManager statistics_aggregate_1h store", 5, 3600},
      {6, "StatisticsManager statistics_aggregate_2h store", 5, 7200},
      {7, "StatisticsManager statistics_aggregate_4h store", 5, 14400},
      {8, "StatisticsManager statistics_aggregate_12h store", 5, 43200},
      {9, "StatisticsManager statistics_aggregate_1d store", 5, 86400},
      {10, "StatisticsManager statistics_aggregate_3d store", 5, 259200},
      {11, "StatisticsManager statistics_aggregate_7d store", 345605, 604800},
      {12, "StatisticsManager statistics_aggregate_14d store", 345605, 1209600},
      {13, "StatisticsManager statistics_aggregate_4w store", 345605, 2419200},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const yurn::Task *task = m.storeTask(c.level);
    ASSERT_TRUE(task);
    EXPECT_STREQ(c.name, task->getName());
    EXPECT_EQ(c.offset, task->getOffset());
    EXPECT_EQ(c.interval, task->getInterval());
    EXPECT_TRUE(task->isStarted());
  }
  // The week's store runs on Monday at 00:00:05 UTC.
  time_t next = m.storeTask(11)->nextRun();
  struct tm t;
  gmtime_r(&next, &t);
  EXPECT_EQ(std::make_tuple(1, 0, 0, 5), std::make_tuple(t.tm_wday, t.tm_hour, t.tm_min, t.tm_sec));

  struct Other {
    const yurn::Task *task;
    const char *name;
    double interval;
  };
  const Other others[] = {{m.cleanupTask(), "StatisticsManager cleanup", 3600},
                          {m.eventsTask(), "StatisticsManager statistics_events", 60}};
  for (const Other &o : others) {
    ASSERT_TRUE(o.task);
    EXPECT_STREQ(o.name, o.task->getName());
    EXPECT_EQ(0, o.task->getOffset());
    EXPECT_EQ(o.interval, o.task->getInterval());
  }
  if (GetParam() == Dialect::SQLite) {
    ASSERT_TRUE(m.optimizerTask());
    EXPECT_STREQ("StatisticsManager sqlite optimizer", m.optimizerTask()->getName());
    EXPECT_EQ(0, m.optimizerTask()->getOffset());
    EXPECT_EQ(86400, m.optimizerTask()->getInterval());
  } else {
    EXPECT_FALSE(m.optimizerTask());
  }
  EXPECT_EQ("The statistics manager is started already", messageOf([&] { m.start(); }));

  // Stopping ends the store and cleanup tasks; the others go with the
  // manager.
  out = outputOf([&] { m.stop(); });
  EXPECT_THAT(out, HasSubstr("Cancel Statistics Manager cleanup task\n"
                             "Cancel Statistics Manager store tasks\n"
                             "Store live statistics\n"));
  for (const Case &c : cases) EXPECT_FALSE(m.storeTask(c.level));
  EXPECT_FALSE(m.cleanupTask());
  EXPECT_TRUE(m.eventsTask());
}

TEST_P(StatisticsManagerTest, StoreRunsTellTheHostsAndLogOnlyWhatWasWritten) {
  auto server = startServer(utc(2026, 12, 16, 12));
  struct Run {
    int level;
    std::int64_t now;
    bool unfinished;
  };
  std::vector<Run> runs;
  // The stop's runs come on several threads at once.
  std::mutex mutex;
  std::uint64_t written = 0;
  int observer = 0;
  server->observable.addObserver(&observer, Hosts::kStatisticsStoreTopic, [&](void *, void *data) {
    auto *store = static_cast<StatisticsStore *>(data);
    std::lock_guard lock(mutex);
    runs.push_back({store->level, store->now, store->unfinished});
    store->live += written;
    store->snapshots += written;
  });
  StatisticsManager &m = *server->manager;
  // Nothing written, nothing logged.
  EXPECT_EQ("", outputOf([&] { m.store(1, 1000); }));
  ASSERT_EQ(1u, runs.size());
  EXPECT_EQ(
      std::make_tuple(1, 1000LL, false),
      std::make_tuple(runs[0].level, static_cast<long long>(runs[0].now), runs[0].unfinished));
  written = 2;
  EXPECT_THAT(outputOf([&] { m.store(3, 2000); }),
              HasSubstr("StatisticsManager store: statistics_aggregate_15m data saved in "));
  EXPECT_THAT(outputOf([&] { m.store(3, 2000); }),
              HasSubstr("(2 live statistics + 2 snapshots => "));

  // Stopping stores every level once, with the unfinished timeframes, at
  // the clock's time; on SQLite level 1, then from the coarsest down,
  // elsewhere several at once.
  runs.clear();
  written = 0;
  server->now = 5000;
  m.stop();
  ASSERT_EQ(13u, runs.size());
  if (GetParam() != Dialect::SQLite)
    std::sort(runs.begin() + 1, runs.end(),
              [](const Run &a, const Run &b) { return a.level > b.level; });
  for (int at = 0; at < SA::kLast; ++at) {
    EXPECT_EQ(at ? SA::kLast + 1 - at : 1, runs[at].level);
    EXPECT_EQ(5000, runs[at].now);
    EXPECT_TRUE(runs[at].unfinished);
  }
  server->observable.removeObserver(&observer);
}

// On PostgreSQL a store run that wrote many new statistics analyses the
// tables the analytics query joins: filled from empty by many new hosts at
// once, they were planned as if empty, and one host's analytics scanned all
// of "statistics" until autovacuum's analyse a minute or more later. Fewer
// new statistics than the threshold leave that to autovacuum; another
// level's table is analysed at its first run that writes after that.
TEST_P(StatisticsManagerTest, ManyNewStatisticsGetTheJoinedTablesAnalysedOnPostgreSQL) {
  if (GetParam() != Dialect::PostgreSQL) GTEST_SKIP() << "the other databases keep their own";
  constexpr std::int64_t kMinute = 1700000040;
  seedHostForAnalyse();
  {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    // Other hosts' rows, as after many new hosts: without table statistics
    // the planner walks them all.
    con->execute(
        "INSERT INTO service (id, created_at, updated_at, nameid, hostid, status, type, "
        "monitoringstate, monitoringmode, onreboot, statusmodified, everytype) SELECT g, 1, 1, "
        "11, 100000 + g / 20, 0, 0, 1, 0, 0, 0, 0 FROM generate_series(1000, 20999) g;");
    con->execute(
        "INSERT INTO statistics (id, serviceid, type, datatype, descriptor) SELECT g, 1000 + g % "
        "20000, 18, 6, '/' FROM generate_series(100000, 199999) g;");
    con->execute(
        "INSERT INTO statistics_aggregate_1m (statisticsid, collectedsec, value_avg, count) "
        "SELECT g, ?, 1, 1 FROM generate_series(100000, 199999) g;",
        kMinute);
  }
  auto server = startServer(kMinute);
  server->manager->setAnalyseThreshold(4);
  auto analysed = [&](const char *table) { return tuples(table) > 0; };
  auto addStatistics = [&](std::initializer_list<int> types, std::int64_t at) {
    StatisticsManagerTest::addStatistics(*server, types, at);
  };
  auto plan = [&] {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &r = con->executeQuery(
        "EXPLAIN SELECT statistics.serviceid, data.statisticsid, data.collectedsec, "
        "data.value_avg FROM service, statistics, statistics_aggregate_1m data WHERE "
        "service.hostid=1 AND service.id=statistics.serviceid AND statistics.id=data.statisticsid "
        "AND data.value_avg>=0 AND data.collectedsec>=? AND data.collectedsec<=?;",
        kMinute - 3600, kMinute + 3600);
    std::string text;
    while (r.next()) text += std::string(r.getString(1).value_or("")) + "\n";
    return text;
  };

  // Three new statistics: below the threshold.
  addStatistics({8, 10, 18}, kMinute + 10);
  EXPECT_THAT(outputOf([&] { server->manager->store(1, kMinute + 65); }),
              Not(HasSubstr("analyse")));
  ASSERT_EQ(3, count("SELECT COUNT(*) FROM statistics WHERE serviceid = 2;"));
  for (const char *table : {"service", "statistics", "statistics_aggregate_1m"})
    EXPECT_FALSE(analysed(table)) << table;

  // Two more reach it: the tables of the level-1 query are analysed, and it
  // walks the indexes.
  addStatistics({20, 21}, kMinute + 70);
  EXPECT_THAT(outputOf([&] { server->manager->store(1, kMinute + 125); }),
              Not(HasSubstr("analyse")));
  for (const char *table : {"service", "statistics", "statistics_aggregate_1m"})
    EXPECT_TRUE(analysed(table)) << table;
  const std::string walk = plan();
  EXPECT_THAT(walk, HasSubstr("service_hostid"));
  EXPECT_THAT(walk, Not(HasSubstr("Seq Scan")));
  EXPECT_FALSE(analysed("statistics_aggregate_2m"));

  // The level-2 table once its run wrote the new statistics' rows.
  server->manager->store(2, kMinute + 125);
  EXPECT_TRUE(analysed("statistics_aggregate_2m"));

  // At most once a minute: new statistics enough 25 seconds later wait for
  // a run a minute after the last analyse. ANALYZE reads every page of
  // tables this small, so the counts are exact.
  EXPECT_EQ(100005, tuples("statistics"));
  addStatistics({30, 31, 32, 33, 34}, kMinute + 130);
  server->manager->store(1, kMinute + 150);
  EXPECT_EQ(100005, tuples("statistics"));
  addStatistics({40}, kMinute + 140);
  server->manager->store(1, kMinute + 185);
  EXPECT_EQ(100011, tuples("statistics"));
}

// The first run after many new hosts writes for tens of seconds, batch
// after batch, and the analytics planned on a table while it held a
// fraction of its rows walk all of them: a table the run fills is analysed
// after the first batch that wrote there, and again once the run has
// written as many rows as it held then, not only at the run's end. Hosts 1
// and 3 fill a batch each, host 5's rows come in a third: the last analyse
// saw the first two. "statistics" is analysed with the first batch alone.
// The hourly table's first run comes an hour on, as each level's table's.
TEST_P(StatisticsManagerTest, TablesARunFillsAreAnalysedAsTheyGrowOnPostgreSQL) {
  if (GetParam() != Dialect::PostgreSQL) GTEST_SKIP() << "the other databases keep their own";
  constexpr std::int64_t kMinute = 1700000040;
  // More aggregate rows than the 4096 of a run's batch.
  constexpr std::int64_t kMany = 4100;
  seedHostForAnalyse(3);
  auto server = startServer(kMinute);
  server->manager->setAnalyseThreshold(kMany);
  for (std::int64_t id : {1, 3}) {
    Hosts::WriteBorrow host = server->hosts->getForWrite(id);
    ASSERT_TRUE(host);
    ServiceObject *service = host->getServiceById(id + 1);
    ASSERT_TRUE(service);
    for (std::int64_t i = 0; i < kMany; ++i)
      service->setAggregate(18, "/" + std::to_string(i), SA::timeframes(kMinute + 10), 1);
  }
  addStatistics(*server, {8, 10, 18}, kMinute + 10, 5);

  // The new statistics of host 1 reach the threshold.
  server->manager->store(1, kMinute + 65);
  ASSERT_EQ(2 * kMany + 3, count("SELECT COUNT(*) FROM statistics;"));
  EXPECT_EQ(kMany, tuples("statistics"));
  EXPECT_EQ(2 * kMany, tuples("statistics_aggregate_1m"));

  // The other levels' tables, each at its own first run once its
  // timeframe has ended.
  const struct {
    int level;
    std::int64_t now;
  } runs[] = {{2, kMinute + 125}, {5, utc(2023, 11, 14, 23) + 65}};
  for (const auto &run : runs) {
    const std::string table(SA::table(run.level));
    server->manager->store(run.level, run.now);
    ASSERT_EQ(2 * kMany + 3, count("SELECT COUNT(*) FROM " + table + ";")) << table;
    EXPECT_EQ(2 * kMany, tuples(table)) << table;
  }
}

// New statistics count toward the analyse however their run went: those of
// a batch refused for one row are written a row at a time, and a run whose
// connection was left in a transaction analyses nothing and leaves its count
// to the next run.
TEST_P(StatisticsManagerTest, NewStatisticsCountTowardTheAnalyseHoweverTheirRunWentOnPostgreSQL) {
  if (GetParam() != Dialect::PostgreSQL) GTEST_SKIP() << "the other databases keep their own";
  constexpr std::int64_t kMinute = 1700000040;
  seedHostForAnalyse();
  auto server = startServer(kMinute);
  server->manager->setAnalyseThreshold(4);
  auto rows = [&] { return count("SELECT COUNT(*) FROM statistics;"); };

  // Five new, the first of them refused: the other four reach the
  // threshold.
  pool_->getConnectionOrException()->execute(
      "INSERT INTO statistics (id, serviceid, type, datatype) VALUES (?, 0, 0, 0);",
      server->sequence.next() + 1);
  addStatistics(*server, {8, 10, 18, 20, 21}, kMinute + 10);
  server->manager->store(1, kMinute + 65);
  ASSERT_EQ(5, rows());
  EXPECT_EQ(5, tuples("statistics"));

  // Five more a minute on, on a connection an observer left in a
  // transaction; the next run analyses them.
  int observer = 0;
  server->observable.addObserver(&observer, Hosts::kStatisticsStoreTopic, [](void *, void *data) {
    static_cast<StatisticsStore *>(data)->connection.beginTransaction();
  });
  addStatistics(*server, {30, 31, 32, 33, 34}, kMinute + 70);
  server->manager->store(1, kMinute + 125);
  server->observable.removeObserver(&observer);
  ASSERT_EQ(10, rows());
  EXPECT_EQ(5, tuples("statistics"));
  server->manager->store(1, kMinute + 185);
  EXPECT_EQ(10, tuples("statistics"));
}

// Timeframes the aggregates dropped because the store did not keep up are
// told in one line at most once a minute, with all dropped since the last
// one: a line for each statistic flooded the log just when the database
// fell behind.
TEST_P(StatisticsManagerTest, DroppedTimeframesAreLoggedAtMostOnceAMinute) {
  auto server = startServer(utc(2026, 12, 16, 12));
  std::uint64_t dropped = 0;
  int observer = 0;
  server->observable.addObserver(&observer, Hosts::kStatisticsStoreTopic, [&](void *, void *data) {
    static_cast<StatisticsStore *>(data)->dropped += dropped;
  });
  StatisticsManager &m = *server->manager;
  struct Run {
    int level;
    std::int64_t now;
    std::uint64_t dropped;
    const char *logged;  // the count in the line, or "" for none
  };
  const Run runs[] = {
      {1, 1000, 0, ""},  {1, 1060, 5, "5"}, {2, 1065, 7, ""},  {1, 1119, 1, ""},
      {1, 1120, 0, "8"}, {1, 1180, 0, ""},  {3, 1300, 3, "3"},
  };
  for (const Run &r : runs) {
    SCOPED_TRACE(r.now);
    dropped = r.dropped;
    std::string out = outputOf([&] { m.store(r.level, r.now); });
    std::string line = std::string("StatisticsManager: ") + r.logged +
                       " unwritten timeframes dropped -- the database write does not keep up\n";
    std::size_t lines = 0;
    for (std::size_t at = out.find("timeframes dropped"); at != std::string::npos;
         at = out.find("timeframes dropped", at + 1))
      ++lines;
    EXPECT_EQ(*r.logged ? 1u : 0u, lines) << out;
    if (*r.logged) EXPECT_NE(std::string::npos, out.find(line)) << out;
  }
  server->observable.removeObserver(&observer);
}

TEST_P(StatisticsManagerTest, RetentionCodesOutsideFiveToNineBecomeNine) {
  auto server = startServer(utc(2026, 12, 16, 12));
  StatisticsManager &m = *server->manager;
  m.load();
  EXPECT_EQ(8, m.getRetention());  // the schema's setting
  EXPECT_EQ(31536000, m.retentionSeconds());
  struct Case {
    int code;
    int stored;
    std::int64_t seconds;
  };
  const Case cases[] = {{4, 9, 94608000}, {5, 5, 2678400},  {6, 6, 8035200},   {7, 7, 16070400},
                        {8, 8, 31536000}, {9, 9, 94608000}, {10, 9, 94608000}, {-1, 9, 94608000}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    m.setRetention(c.code);
    EXPECT_EQ(c.stored, m.getRetention());
    EXPECT_EQ(c.seconds, m.retentionSeconds());
    EXPECT_EQ(c.stored, count("SELECT purgeanalytics FROM ostrane;"));
  }
  // A code outside the table in the database reads as 9 too.
  pool_->getConnectionOrException()->execute("UPDATE ostrane SET purgeanalytics=?;", 3);
  m.load();
  EXPECT_EQ(9, m.getRetention());
  pool_->getConnectionOrException()->execute("DELETE FROM ostrane;");
  EXPECT_EQ("Cannot initialize the analytics purging state", messageOf([&] { m.load(); }));
}

TEST_P(StatisticsManagerTest, CleanupKeepsEachLevelForTheLesserRetention) {
  auto server = startServer(utc(2026, 12, 16, 12));
  StatisticsManager &m = *server->manager;
  const std::int64_t now = utc(2026, 12, 16, 12);
  // Rows kept, by level, for the codes 5 and 9.
  struct Case {
    int code;
    std::int64_t kept[14];
  };
  const Case cases[] = {
      {5,
       {0, 1209600, 1209600, 2678400, 2678400, 2678400, 2678400, 2678400, 2678400, 2678400, 2678400,
        2678400, 2678400, 2678400}},
      {9,
       {0, 1209600, 1209600, 16070400, 16070400, 31536000, 31536000, 31536000, 94608000, 94608000,
        94608000, 94608000, 94608000, 94608000}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    {
      dunnel::PooledConnection con = pool_->getConnectionOrException();
      for (int level = 1; level <= SA::kLast; ++level) {
        std::string insert = "INSERT INTO " + std::string(SA::table(level)) +
                             " (statisticsid, collectedsec, value_avg, count) VALUES (?, ?, 1, 1);";
        con->execute(insert, 1, now - c.kept[level] - 1);
        con->execute(insert, 2, now - c.kept[level]);
      }
      const char *text =
          "INSERT INTO statistics_string (statisticsid, collectedsec, value) "
          "VALUES (?, ?, 'x');";
      con->execute(text, 1, now - 3601);
      con->execute(text, 2, now - 3600);
    }
    m.setRetention(c.code);
    std::string out = outputOf([&] { m.cleanup(now); });
    for (int level = 1; level <= SA::kLast; ++level) {
      std::string table(SA::table(level));
      EXPECT_EQ(2, count("SELECT SUM(statisticsid) FROM " + table + ";")) << table;
      EXPECT_THAT(out, HasSubstr("StatisticsManager " + table + " cleanup: finished within "));
      pool_->getConnectionOrException()->execute("DELETE FROM " + table + ";");
    }
    EXPECT_THAT(out, HasSubstr("(1 statistics deleted)\n"));
    EXPECT_EQ(2, count("SELECT SUM(statisticsid) FROM statistics_string;"));
    pool_->getConnectionOrException()->execute("DELETE FROM statistics_string;");
  }
}

TEST_P(StatisticsManagerTest, EventsSummaryCountsTheLastDayPerMinuteHostAndState) {
  auto server = startServer(utc(2026, 12, 16, 12));
  const std::int64_t t = utc(2026, 12, 16, 12, 0, 0);
  {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    struct Event {
      std::int64_t host;
      int state;
      std::int64_t at;
    };
    const Event events[] = {{1, 0, t - kDay},  // a day old: out
                            {1, 0, t - kDay + 1}, {1, 0, t - kDay + 50}, {1, 1, t - kDay + 50},
                            {2, 0, t - 30},       {1, 0, t - 5}};
    std::int64_t id = 0;
    for (const Event &e : events)
      con->execute(
          "INSERT INTO event (id, hostid, serviceid, collectedsec, collectedusec, state) VALUES "
          "(?, ?, 0, ?, 0, ?);",
          ++id, e.host, e.at, e.state);
    con->execute(
        "INSERT INTO statistics_events (timeframe, hostid, state, count) VALUES (1, 9, 9, 9);");
  }
  auto summary = [&] {
    std::vector<std::vector<std::int64_t>> rows;
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &r = con->executeQuery(
        "SELECT timeframe, hostid, state, count FROM statistics_events ORDER BY timeframe, "
        "hostid, state;");
    while (r.next())
      rows.push_back({r.getLLong(1) - t, r.getLLong(2), r.getLLong(3), r.getLLong(4)});
    return rows;
  };
  const std::vector<std::vector<std::int64_t>> expected = {
      {-kDay, 1, 0, 2}, {-kDay, 1, 1, 1}, {-60, 1, 0, 1}, {-60, 2, 0, 1}};
  EXPECT_THAT(outputOf([&] { server->manager->summarizeEvents(t); }),
              HasSubstr("StatisticsManager store: events count updated within "));
  EXPECT_EQ(expected, summary());
  // The start-up load builds the same.
  pool_->getConnectionOrException()->execute("DELETE FROM statistics_events;");
  server->now = t;
  server->manager->load();
  EXPECT_EQ(expected, summary());
}

TEST_P(StatisticsManagerTest, OptimizerRunsOnSQLiteAndLogsAFailureElsewhere) {
  auto server = startServer(utc(2026, 12, 16, 12));
  std::string out = outputOf([&] { server->manager->optimize(); });
  if (GetParam() == Dialect::SQLite)
    EXPECT_THAT(out, HasSubstr("StatisticsManager store: sqlite optimization finished within "));
  else
    EXPECT_THAT(out, HasSubstr("StatisticsManager sqlite optimization: SQLException: "));
}

// One sample of the simulated agent.
struct Sample {
  std::int64_t time;
  double value;
};

// A week from Wednesday 28 December 2039 to Thursday 5 January 2040: every
// level boundary from the minute to the four weeks falls into it (the weeks
// begin on Monday 2 January), and so does the new year. A sample every 1381
// seconds, and one more 20 seconds after every fifth; every 13th is
// negative, which only starts timeframes.
std::vector<Sample> simulatedWeek() {
  std::vector<Sample> samples;
  int n = 0;
  for (std::int64_t t = utc(2039, 12, 28, 0, 0, 2); t < utc(2040, 1, 5); t += 1381)
    for (int extra = 0; extra < (n % 5 == 0 ? 2 : 1); ++extra, ++n)
      samples.push_back({t + extra * 20, n % 13 == 12 ? -1.0 : (n * 37) % 101 + 0.25});
  return samples;
}

// One host with one service holding one aggregate statistic, as rows.
class StatisticsManagerWeekTest : public StatisticsManagerTest {
 protected:
  static constexpr std::int64_t kHost = 1, kStatistic = 3, kOther = 4;

  void SetUp() override {
    StatisticsManagerTest::SetUp();
    if (IsSkipped()) return;
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    con->execute("INSERT INTO name (id, name) VALUES (10, 'web'), (11, 'root');");
    con->execute(
        "INSERT INTO host (id, created_at, updated_at, incarnation, nameid, tavroid, ipaddrin, "
        "portin, sslin, poll, startdelay, controlfilenameid, servicemodified) VALUES (?, 1, 1, "
        "1, 10, 'agent-1', '127.0.0.1', 2812, 0, 30, 0, 0, 0);",
        kHost);
    con->execute(
        "INSERT INTO service (id, created_at, updated_at, nameid, hostid, status, type, "
        "monitoringstate, monitoringmode, onreboot, statusmodified, everytype) VALUES (2, 1, 1, "
        "11, ?, 0, 0, 1, 0, 0, 0, 0);",
        kHost);
    con->execute(
        "INSERT INTO statistics (id, serviceid, type, datatype, descriptor) VALUES (?, 2, 18, 6, "
        "'/');",
        kStatistic);
  }

  // Starts a server at now whose stores run 5 seconds after each timeframe
  // ends, as the manager's tasks do, on pool, pool_ when none is given.
  std::unique_ptr<Server> start(std::int64_t now, dunnel::ConnectionPool *pool = nullptr) {
    auto server = startServer(now, pool);
    server->manager->load();
    for (int level = 1; level <= SA::kLast; ++level)
      nextStore_[level] = SA::nextTimeframe(now, level) + 5;
    return server;
  }

  // The stores due by now, each at its time; of several runs of a level
  // only the last, as the ones before it would find nothing new.
  void tick(Server &server, std::int64_t now) {
    server.now = now;
    for (int level = 1; level <= SA::kLast; ++level) {
      if (nextStore_[level] > now) continue;
      server.manager->store(level, SA::currentTimeframe(now - 5, level) + 5);
      nextStore_[level] = SA::nextTimeframe(now - 5, level) + 5;
    }
  }

  void sample(Server &server, const Sample &s) {
    tick(server, s.time);
    Hosts::WriteBorrow host = server.hosts->getForWrite(kHost);
    ASSERT_TRUE(host);
    Statistics *statistics = host->getStatisticsById(kStatistic);
    ASSERT_TRUE(statistics);
    statistics->setAggregate(SA::timeframes(s.time), s.value);
  }

  // Every level's rows against the averages of the samples that kept(sample,
  // level) says the database holds: one row per timeframe.
  void expectAggregates(const std::vector<Sample> &samples,
                        const std::function<bool(const Sample &, int)> &kept) {
    for (int level = 1; level <= SA::kLast; ++level) {
      SCOPED_TRACE(SA::table(level));
      std::map<std::int64_t, std::pair<double, std::int64_t>> sums;
      for (const Sample &s : samples) {
        if (s.value < 0 || !kept(s, level)) continue;
        auto &[sum, count] = sums[SA::currentTimeframe(s.time, level)];
        sum += s.value;
        ++count;
      }
      dunnel::PooledConnection con = pool_->getConnectionOrException();
      dunnel::ResultSet &r = con->executeQuery("SELECT collectedsec, count, value_avg FROM " +
                                                   std::string(SA::table(level)) +
                                                   " WHERE statisticsid = ? ORDER BY collectedsec;",
                                               kStatistic);
      auto expected = sums.begin();
      std::size_t rows = 0;
      for (; r.next(); ++rows, ++expected) {
        ASSERT_NE(sums.end(), expected) << "a row too many at " << r.getLLong(1);
        EXPECT_EQ(expected->first, r.getLLong(1));
        EXPECT_EQ(expected->second.second, r.getLLong(2)) << "at " << expected->first;
        EXPECT_NEAR(expected->second.first / expected->second.second, r.getDouble(3), 1e-9)
            << "at " << expected->first;
      }
      EXPECT_EQ(sums.size(), rows);
    }
  }

  // A second aggregate of the service, and a row of each of the two in
  // every level's timeframe of now, as a stop before the start wrote them.
  void seedRowsReadBack(std::int64_t now) {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    con->execute(
        "INSERT INTO statistics (id, serviceid, type, datatype, descriptor) VALUES (?, 2, 19, 6, "
        "'/');",
        kOther);
    for (int level = 1; level <= SA::kLast; ++level)
      for (std::int64_t id : {kStatistic, kOther})
        con->execute("INSERT INTO " + std::string(SA::table(level)) +
                         " (statisticsid, collectedsec, value_avg, count) VALUES (?, ?, 5, 1);",
                     id, SA::currentTimeframe(now, level));
  }

  // A sample of 7 in both at now + 1, then the stop at now + 2.
  void stopAfterASample(Server &server, std::int64_t now) {
    {
      Hosts::WriteBorrow host = server.hosts->getForWrite(kHost);
      ASSERT_TRUE(host);
      for (std::int64_t id : {kStatistic, kOther}) {
        Statistics *statistics = host->getStatisticsById(id);
        ASSERT_TRUE(statistics) << id;
        statistics->setAggregate(SA::timeframes(now + 1), 7.0);
      }
    }
    server.now = now + 2;
    server.manager->stop();
  }

  // Every level: one row of each of the two in now's timeframe, with the
  // row's sample and the stop's.
  void expectEveryRowReplaced(std::int64_t now) {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    for (int level = 1; level <= SA::kLast; ++level) {
      SCOPED_TRACE(SA::table(level));
      dunnel::ResultSet &r =
          con->executeQuery("SELECT statisticsid, collectedsec, count, value_avg FROM " +
                            std::string(SA::table(level)) + " ORDER BY statisticsid;");
      for (std::int64_t id : {kStatistic, kOther}) {
        ASSERT_TRUE(r.next()) << "no row of " << id;
        EXPECT_EQ(id, r.getLLong(1));
        EXPECT_EQ(SA::currentTimeframe(now, level), r.getLLong(2));
        EXPECT_EQ(2, r.getLLong(3));
        EXPECT_NEAR(6.0, r.getDouble(4), 1e-9);
      }
      EXPECT_FALSE(r.next()) << "a row too many of " << r.getLLong(1);
    }
  }

  SA::Timeframes nextStore_{};
};

TEST_P(StatisticsManagerWeekTest, RestartKeepsEverySampleAndAKillOnlyTheUnfinishedTimeframes) {
  std::vector<Sample> samples = simulatedWeek();
  // Stopped on Saturday 31 December 2039 one second after a sample, and
  // started again two seconds later, within the same minute, which gets one
  // more sample.
  std::size_t last = samples.size() * 3 / 7;
  while (samples[last].time % 60 > 50) ++last;
  const std::int64_t stoppedAt = samples[last].time + 1, restartedAt = stoppedAt + 2;
  samples.insert(samples.begin() + static_cast<std::ptrdiff_t>(last) + 1,
                 {restartedAt + 1, 1000.5});
  // Killed at 23:55:05 on the same day, just after the stores at second 5
  // of a minute, while the day and the weeks that held the stop go on, and
  // started again ten minutes later, in the new year.
  const std::int64_t killedAt = SA::nextTimeframe(samples[samples.size() / 2].time, 1) + 5;
  const std::int64_t startedAt = killedAt + 600;
  {
    auto server = start(samples.front().time);
    for (const Sample &s : samples)
      if (s.time < stoppedAt) sample(*server, s);
    server->now = stoppedAt;
    server->manager->stop();
  }
  {
    auto server = start(restartedAt);
    for (const Sample &s : samples)
      if (s.time > restartedAt && s.time < killedAt) sample(*server, s);
    tick(*server, killedAt);
  }
  {
    auto server = start(startedAt);
    for (const Sample &s : samples)
      if (s.time >= startedAt) sample(*server, s);
    server->now = samples.back().time + 1;
    server->manager->stop();
  }
  // The minute of the restart has one row with the samples of both sides.
  const std::int64_t minute = SA::currentTimeframe(stoppedAt, 1);
  int before = 0, after = 0;
  for (const Sample &s : samples)
    if (s.value >= 0 && SA::currentTimeframe(s.time, 1) == minute)
      ++(s.time < stoppedAt ? before : after);
  ASSERT_TRUE(before && after);
  EXPECT_EQ(before + after,
            count("SELECT count FROM statistics_aggregate_1m WHERE collectedsec = " +
                  std::to_string(minute) + ";"));
  // Of the samples between the restart and the kill, only those of
  // timeframes that had not ended at the kill are gone.
  expectAggregates(samples, [&](const Sample &s, int level) {
    return s.time < stoppedAt || s.time >= startedAt ||
           SA::nextTimeframe(s.time, level) + 5 <= killedAt;
  });
}

// The last store at the stop waits for statistics rows another session
// holds only what is left of the stop's one lock bound: the timeframes it
// cannot write are logged as not stored, and those nobody holds are written.
// Each level waited a whole wait of its own (on SQLite about 15 seconds, on
// PostgreSQL for good), so that a stop took minutes.
TEST_P(StatisticsManagerWeekTest, TheStoreAtTheStopWaitsForHeldRowsOneBoundInAll) {
  using namespace std::chrono_literals;
  const bool sqlite = GetParam() == Dialect::SQLite;
  // Within the last of the levels' timeframes, far from their ends.
  const std::int64_t now = SA::currentTimeframe(2'000'000'000, SA::kLast) + 3600;
  // Stored before: the stop's write of their timeframes replaces them.
  constexpr int kHeldLevels = 2;
  for (int level = 1; level <= kHeldLevels; ++level)
    pool_->getConnectionOrException()->execute(
        "INSERT INTO " + std::string(SA::table(level)) +
            " (statisticsid, collectedsec, value_avg, count) VALUES (?, ?, 5, 1);",
        kStatistic, SA::currentTimeframe(now, level));
  auto server = start(now);
  sample(*server, {now + 1, 7.0});

  dunnel::PooledConnection holder = pool_->getConnectionOrException();
  // SQLite holds the whole database with its write lock.
  holder->beginTransaction();
  if (!sqlite)
    for (int level = 1; level <= kHeldLevels; ++level)
      holder->execute(
          "UPDATE " + std::string(SA::table(level)) + " SET count=count WHERE statisticsid=?;",
          kStatistic);
  server->hosts->setLockWait(1s);
  server->hosts->stopping();
  server->now = now + 2;
  testing::internal::CaptureStderr();
  auto stopping = std::async(std::launch::async, [&] { server->manager->stop(); });
  // Only a guard against a stop that waits for good: far beyond the bound.
  const bool stopped = stopping.wait_for(120s) == std::future_status::ready;
  holder->rollback();
  holder = {};
  stopping.get();
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(stopped) << log;
  // Logged by the host, or by the statistic whose row was refused.
  EXPECT_THAT(log, testing::AnyOf(HasSubstr("when storing hostid 1 statistics"),
                                  HasSubstr("statisticsid=3: timestamp=")));
  for (int level = 1; level <= SA::kLast; ++level) {
    SCOPED_TRACE(SA::table(level));
    const std::string rows = "SELECT count FROM " + std::string(SA::table(level)) +
                             " WHERE statisticsid = " + std::to_string(kStatistic) + ";";
    if (level <= kHeldLevels)
      EXPECT_EQ(1, count(rows));  // as stored before
    else if (sqlite)
      EXPECT_EQ(-1, count(rows));  // none
    else
      EXPECT_EQ(1, count(rows));  // the stop's sample
  }
}

// The stop's store, once the stop's earlier steps have spent its bound,
// checks its connection within a bound of its own, not within what they
// left of the stop's: a database a few milliseconds away gets every
// statistic, and a silent one costs the stop that bound once and the line
// of what was not saved. The check within what was left, a millisecond,
// missed the answer and took the database as not answering: nothing was
// saved.
TEST_P(StatisticsManagerWeekTest, TheStopAfterItsBoundWasSpentSavesToADatabaseThatAnswers) {
  using namespace std::chrono_literals;
  if (GetParam() == Dialect::SQLite) GTEST_SKIP() << "no network";
  constexpr auto kBound = 2s;
  const std::int64_t now = SA::currentTimeframe(2'000'000'000, SA::kLast) + 3600;
  struct Case {
    const char *name;
    bool silent;
  } cases[] = {{"a few milliseconds away", false}, {"silent", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy =
        std::make_unique<dunnel::test::DatabaseProxy>(database_->url(), yurn::test::listenPort());
    ASSERT_NE(proxy->port(), 0);
    std::unique_ptr<dunnel::ConnectionPool> pool = dunnel::test::startedPool(proxy->url(), 1, 4);
    auto server = start(now, pool.get());
    sample(*server, {now + 1, 7.0});
    server->hosts->setLockWait(kBound);
    // As the server's stop asks.
    server->hosts->stopping();
    pool->setAnswerBound(kBound);
    ASSERT_TRUE(yurn::test::eventually([&] { return server->hosts->stopSpent(); }));
    proxy->setDelay(5ms);
    if (c.silent) proxy->dropAll();
    server->now = now + 2;
    const auto begun = std::chrono::steady_clock::now();
    const std::string log = outputOf([&] {
      if (c.silent)
        EXPECT_THROW(server->manager->stop(), dunnel::SQLException);
      else
        EXPECT_NO_THROW(server->manager->stop());
    });
    const auto took = std::chrono::steady_clock::now() - begun;
    if (c.silent) {
      EXPECT_LT(took, kBound * 2) << log;
      EXPECT_THAT(log, HasSubstr("about 13 statistics of the unfinished timeframes not saved -- "
                                 "database connection not available"));
      // Its end closes the connections left rather than waits on them.
      proxy.reset();
    } else {
      EXPECT_THAT(log, Not(HasSubstr("not saved"))) << log;
      for (int level = 1; level <= SA::kLast; ++level)
        EXPECT_EQ(1, count("SELECT COUNT(*) FROM " + std::string(SA::table(level)) +
                           " WHERE statisticsid = " + std::to_string(kStatistic) + ";"))
            << SA::table(level);
    }
    pool->setAnswerBound(0ms);
    server.reset();
    pool.reset();
  }
}

// The stop replaces the rows of the current timeframes that the start read
// back, of several statistics in one statement, leaving one row for each
// statistic and timeframe with the samples of both sides of the restart.
TEST_P(StatisticsManagerWeekTest, TheStopReplacesTheRowsTheStartReadBackOfEveryStatistic) {
  const std::int64_t now = SA::currentTimeframe(2'000'000'000, SA::kLast) + 3600;
  seedRowsReadBack(now);
  auto server = start(now);
  stopAfterASample(*server, now);
  expectEveryRowReplaced(now);
}

// The stop tells at its start how many statistics it is about to write and
// at its end how many it wrote in how long, so that an operator can allow
// for it; and a row the start read back and gone meanwhile is written
// again, the statistic keeping one row.
TEST_P(StatisticsManagerWeekTest, TheStopTellsWhatItWritesAndWritesARowGoneMeanwhileAgain) {
  constexpr int kGoneLevel = 4;
  const std::int64_t now = SA::currentTimeframe(2'000'000'000, SA::kLast) + 3600;
  seedRowsReadBack(now);
  auto server = start(now);
  pool_->getConnectionOrException()->execute(
      "DELETE FROM " + std::string(SA::table(kGoneLevel)) + " WHERE statisticsid = ?;", kOther);
  // On standard error, where the error log's lines go too: a server in
  // the background keeps no other output.
  testing::internal::CaptureStderr();
  stopAfterASample(*server, now);
  const std::string log = testing::internal::GetCapturedStderr();
  constexpr int kRows = 2 * SA::kLast;
  EXPECT_THAT(log, HasSubstr("saving about " + std::to_string(kRows) + " statistics"));
  EXPECT_THAT(log, HasSubstr("saved in "));
  EXPECT_THAT(log, HasSubstr("(" + std::to_string(kRows) + " statistics => "));
  // The one gone still had the row's sample in memory.
  expectEveryRowReplaced(now);
}

// A stop whose store fails at a level has written the coarser levels
// before, whose unfinished timeframes hold the most samples, and a database
// server's other connections write the levels left.
TEST_P(StatisticsManagerWeekTest, AStopFailingAtALevelHasSavedTheCoarserLevelsFirst) {
  constexpr int kFailedLevel = 5;
  const std::int64_t now = SA::currentTimeframe(2'000'000'000, SA::kLast) + 3600;
  auto server = start(now);
  sample(*server, {now + 1, 7.0});
  pool_->getConnectionOrException()->execute("DROP TABLE " + std::string(SA::table(kFailedLevel)) +
                                             ";");
  server->now = now + 2;
  outputOf([&] { EXPECT_THROW(server->manager->stop(), dunnel::SQLException); });
  for (int level = 1; level <= SA::kLast; ++level) {
    if (level == kFailedLevel) continue;
    SCOPED_TRACE(SA::table(level));
    // SQLite's one connection ends at the failure.
    const bool saved = GetParam() != Dialect::SQLite || level == 1 || level > kFailedLevel;
    EXPECT_EQ(saved ? 1 : 0, count("SELECT COUNT(*) FROM " + std::string(SA::table(level)) +
                                   " WHERE statisticsid = " + std::to_string(kStatistic) + ";"));
  }
}

// A stop that cannot write every statistic says beside its other lines how
// many of the unfinished timeframes it did not save: none without a
// connection, those of the levels left after a failure otherwise.
TEST_P(StatisticsManagerWeekTest, AStopThatCannotSaveTellsHowManyStatisticsItLost) {
  constexpr int kFailedLevel = 5;
  const std::int64_t now = SA::currentTimeframe(2'000'000'000, SA::kLast) + 3600;
  struct Case {
    const char *name;
    bool connection;
    std::string lost;
  };
  // One statistic, a row at every level; on SQLite's one connection the
  // levels after the failed one are left too (1, 13 .. 6 saved).
  const Case cases[] = {
      {"no connection", false,
       "about 13 statistics of the unfinished timeframes not saved -- database connection not "
       "available"},
      {"a level failing", true,
       "about " + std::to_string(GetParam() == Dialect::SQLite ? 4 : 1) +
           " statistics of the unfinished timeframes not saved -- SQLException: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto server = start(now);
    sample(*server, {now + 1, 7.0});
    std::vector<dunnel::PooledConnection> taken;
    if (c.connection)
      pool_->getConnectionOrException()->execute("DROP TABLE IF EXISTS " +
                                                 std::string(SA::table(kFailedLevel)) + ";");
    else
      while (dunnel::PooledConnection con = pool_->getConnection()) taken.push_back(std::move(con));
    server->now = now + 2;
    const std::string log =
        outputOf([&] { EXPECT_THROW(server->manager->stop(), dunnel::SQLException); });
    EXPECT_THAT(log, HasSubstr("StatisticsManager stop: " + c.lost)) << log;
  }
}

// The stop on PostgreSQL analyses a level's table that has grown far beyond
// the planner's figures of it before it replaces the rows the start read
// back: on the figures of the empty table the delete joined to their keys
// walked the whole table for each statement, minutes for a level of many
// hosts.
TEST_P(StatisticsManagerWeekTest, TheStopAnalysesALevelTableGrownSinceItsFiguresOnPostgreSQL) {
  if (GetParam() != Dialect::PostgreSQL) GTEST_SKIP() << "PostgreSQL only";
  constexpr int kLevel = SA::kLast;
  constexpr std::int64_t kOthers = 5000;
  const std::string grown(SA::table(kLevel));
  const std::int64_t now = SA::currentTimeframe(2'000'000'000, SA::kLast) + 3600;
  {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    // Only this test's analyses, and the empty table's first.
    con->execute("ALTER TABLE " + grown + " SET (autovacuum_enabled = false);");
    con->execute("ANALYZE " + grown + ";");
    // Other statistics' rows, as of hosts not cached here, and the
    // statistic's own, which the start reads back.
    con->execute("INSERT INTO " + grown +
                     " (statisticsid, collectedsec, value_avg, count) SELECT 100000 + n, ?, 5, 1 "
                     "FROM generate_series(1, ?) AS n;",
                 SA::currentTimeframe(now, kLevel), kOthers);
    con->execute("INSERT INTO " + grown +
                     " (statisticsid, collectedsec, value_avg, count) VALUES (?, ?, 5, 1);",
                 kStatistic, SA::currentTimeframe(now, kLevel));
  }
  ASSERT_EQ(0, tuples(grown));
  // First with the table held by another session's vacuum, as a lock of
  // its kind stands for it here: the analyse gives up after its bound, says
  // so in a line of its own that is no error, and the store goes on. Then
  // free. The lock's refusal was logged as an error.
  for (bool held : {true, false}) {
    SCOPED_TRACE(held ? "held" : "free");
    dunnel::PooledConnection holder = pool_->getConnectionOrException();
    if (held) {
      holder->beginTransaction();
      holder->execute("LOCK TABLE " + grown + " IN SHARE UPDATE EXCLUSIVE MODE;");
    }
    auto server = start(now);
    sample(*server, {now + 1, 7.0});
    server->now = now + 2;
    Output log;
    auto stopping =
        std::async(std::launch::async, [&] { log = outputsOf([&] { server->manager->stop(); }); });
    // Only a guard against a stop that waits for good: far beyond the bound.
    const bool stopped = stopping.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
    if (held) holder->rollback();
    stopping.get();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(held ? 0 : kOthers + 1, tuples(grown));
    EXPECT_EQ(held, log.out.find("StatisticsManager analyse of " + grown +
                                 " skipped -- busy in another session, as during a vacuum (") !=
                        std::string::npos)
        << log.out;
    EXPECT_THAT(log.err, Not(HasSubstr("analyse"))) << log.err;
    EXPECT_EQ(held ? 2 : 3, count("SELECT count FROM " + grown +
                                  " WHERE statisticsid = " + std::to_string(kStatistic) + ";"));
  }
}

// A stop whose store is cut short at one level, where the database refuses
// a statistic's new row or takes the connection away, keeps what it
// committed before, and leaves each statistic of every level one row: the
// one the start read back or the stop's. Each host's rows fill a batch of
// the store run, so that the first host's go in before the second's meet
// the cut. A refused row written again a row at a time, its row deleted
// before it and kept so, left the refused statistic none.
TEST_P(StatisticsManagerWeekTest, AStopCutShortKeepsWhatItCommittedAndEveryStatisticOneRow) {
  enum Cut { kRefused, kTakenAway };
  constexpr std::int64_t kOtherHost = 5, kOtherService = 6, kStatistics = 2100;
  constexpr std::int64_t kFirst = 1000, kOtherFirst = 10000, kCutAt = kOtherFirst + 7;
  constexpr int kCutLevel = 3;
  const std::string cutTable(SA::table(kCutLevel));
  const std::int64_t now = SA::currentTimeframe(2'000'000'000, SA::kLast) + 3600;
  for (Cut cut : {kRefused, kTakenAway}) {
    SCOPED_TRACE(cut == kRefused ? "refused" : "taken away");
    if (cut == kTakenAway && GetParam() != Dialect::PostgreSQL) continue;
    {
      dunnel::PooledConnection con = pool_->getConnectionOrException();
      if (cut == kRefused) {
        con->execute(
            "INSERT INTO host (id, created_at, updated_at, incarnation, nameid, tavroid, "
            "ipaddrin, portin, sslin, poll, startdelay, controlfilenameid, servicemodified) "
            "VALUES (?, 1, 1, 1, 10, 'agent-5', '127.0.0.1', 2812, 0, 30, 0, 0, 0);",
            kOtherHost);
        con->execute(
            "INSERT INTO service (id, created_at, updated_at, nameid, hostid, status, type, "
            "monitoringstate, monitoringmode, onreboot, statusmodified, everytype) VALUES (?, 1, "
            "1, 11, ?, 0, 0, 1, 0, 0, 0, 0);",
            kOtherService, kOtherHost);
      }
      for (int level = 0; level <= SA::kLast; ++level) {
        // Level 0: the statistics; each level: the rows the start reads back.
        const std::string table = level ? std::string(SA::table(level)) : "statistics";
        if (level) con->execute("DELETE FROM " + table + ";");
        if (!level && cut != kRefused) continue;
        for (auto [service, first] : {std::pair{2, kFirst}, {kOtherService, kOtherFirst}}) {
          std::string sql = level ? "INSERT INTO " + table +
                                        " (statisticsid, collectedsec, value_avg, count) VALUES "
                                  : "INSERT INTO statistics (id, serviceid, type, datatype, "
                                    "descriptor) VALUES ";
          for (std::int64_t id = first; id < first + kStatistics; ++id) {
            if (id > first) sql += ", ";
            sql += "(" + std::to_string(id) + ", " +
                   (level ? std::to_string(SA::currentTimeframe(now, level)) + ", 5, 1)"
                          : std::to_string(service) + ", 18, 6, '/" + std::to_string(id) + "')");
          }
          con->execute(sql + ";");
        }
      }
      // The new row of one statistic of the second host, at one level.
      if (cut == kTakenAway) {
        con->execute("ALTER TABLE " + cutTable + " DROP CONSTRAINT refused;");
        con->execute(
            "CREATE FUNCTION take_away() RETURNS trigger AS $$ BEGIN PERFORM "
            "pg_terminate_backend(pg_backend_pid()); RETURN NEW; END $$ LANGUAGE plpgsql;");
        con->execute("CREATE TRIGGER taken_away BEFORE INSERT OR UPDATE ON " + cutTable +
                     " FOR EACH ROW WHEN (NEW.statisticsid = " + std::to_string(kCutAt) +
                     " AND NEW.count > 1) EXECUTE FUNCTION take_away();");
      } else if (GetParam() == Dialect::SQLite) {
        for (const char *change : {"INSERT", "UPDATE"})
          con->executeFormat(
              "CREATE TRIGGER refused_%s BEFORE %s ON %s WHEN NEW.statisticsid = %lld AND "
              "NEW.count > 1 BEGIN SELECT RAISE(ABORT, 'refused'); END;",
              change, change, cutTable.c_str(), static_cast<long long>(kCutAt));
      } else {
        con->executeFormat(
            "ALTER TABLE %s ADD CONSTRAINT refused CHECK (statisticsid <> %lld "
            "OR count < 2);",
            cutTable.c_str(), static_cast<long long>(kCutAt));
      }
    }
    auto server = start(now);
    for (std::int64_t host : {kHost, kOtherHost}) {
      Hosts::WriteBorrow borrowed = server->hosts->getForWrite(host);
      ASSERT_TRUE(borrowed) << host;
      const std::int64_t first = host == kHost ? kFirst : kOtherFirst;
      for (std::int64_t id = first; id < first + kStatistics; ++id) {
        Statistics *statistics = borrowed->getStatisticsById(id);
        ASSERT_TRUE(statistics) << id;
        statistics->setAggregate(SA::timeframes(now + 1), 7.0);
      }
    }
    server->now = now + 2;
    const std::string log = outputOf([&] {
      try {
        server->manager->stop();
      } catch (const dunnel::SQLException &) {
        // The connection taken away: the levels left to it are not stored.
      }
    });
    EXPECT_THAT(log, HasSubstr(cut == kRefused ? "statisticsid=" + std::to_string(kCutAt) + ":"
                                               : "when storing hostid 5 statistics"));
    server.reset();
    for (int level = 1; level <= SA::kLast; ++level) {
      SCOPED_TRACE(SA::table(level));
      const std::string table(SA::table(level));
      EXPECT_EQ(0, count("SELECT COUNT(*) FROM (SELECT statisticsid FROM " + table +
                         " GROUP BY statisticsid, collectedsec HAVING COUNT(*) <> 1) AS t;"));
      EXPECT_EQ(2 * kStatistics, count("SELECT COUNT(*) FROM " + table + ";"));
      const std::string replaced = "SELECT COUNT(*) FROM " + table + " WHERE count = 2 AND ";
      // The first host's rows went in before the cut.
      if (level == kCutLevel || cut == kRefused) {
        EXPECT_EQ(kStatistics,
                  count(replaced + "statisticsid < " + std::to_string(kOtherFirst) + ";"));
      }
      if (level == kCutLevel) {
        EXPECT_EQ(0, count(replaced + "statisticsid = " + std::to_string(kCutAt) + ";"));
      }
      if (cut == kRefused) {
        EXPECT_EQ(kStatistics - (level == kCutLevel ? 1 : 0),
                  count(replaced + "statisticsid >= " + std::to_string(kOtherFirst) + ";"));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, StatisticsManagerWeekTest,
                         testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

INSTANTIATE_TEST_SUITE_P(Databases, StatisticsManagerTest,
                         testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
