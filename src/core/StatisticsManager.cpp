#include "core/StatisticsManager.hpp"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "Connection.hpp"
#include "ConnectionPool.hpp"
#include "ResultSet.hpp"
#include "SQLException.hpp"
#include "core/Failure.hpp"
#include "core/HostObject.hpp"
#include "core/Hosts.hpp"
#include "core/SideBySide.hpp"
#include "core/Statistics.hpp"
#include "core/String.hpp"
#include "exceptions/Exception.hpp"
#include "log/Error.hpp"
#include "net/URL.hpp"
#include "system/Time.hpp"
#include "thread/Scheduler.hpp"
#include "util/Fmt.hpp"
#include "util/Observable.hpp"

namespace ostrane {

namespace SA = StatisticsAggregate;

namespace {

// After the end of a timeframe, so that a report received in its last second
// is in memory before the store runs.
constexpr std::int64_t kStoreDelay = 5;
constexpr std::int64_t kDay = 86400;
// Connections the stop's store writes its levels on, at most.
constexpr std::size_t kStopConnections = 4;
// How long the stop's analyse of a level's table waits for its lock.
constexpr std::chrono::milliseconds kAnalyseLockWait{1000};

constexpr const char *kEventsInsert =
    "INSERT INTO statistics_events (timeframe, hostid, state, count) SELECT collectedsec - "
    "collectedsec % 60 AS timeframe, hostid, state, COUNT(*) AS count FROM event WHERE "
    "collectedsec>? GROUP BY timeframe, hostid, state ORDER BY timeframe, hostid;";

std::string duration(double milli) {
  char text[16];
  return yurn::Fmt::time2str(text, milli);
}

std::string table(int level) { return std::string(SA::table(level)); }

}  // namespace

StatisticsManager::StatisticsManager(dunnel::ConnectionPool &database, yurn::Scheduler &scheduler,
                                     yurn::Observable &observable, Sequence &sequence, Hosts &hosts,
                                     Clock now)
    : database_(database),
      scheduler_(scheduler),
      observable_(observable),
      sequence_(sequence),
      hosts_(hosts),
      now_(std::move(now)),
      postgres_(strcasecmp(database.getURL().getProtocol(), "postgresql") == 0) {}

StatisticsManager::~StatisticsManager() {
  cancel(cleanup_);
  for (yurn::Task *&task : store_) cancel(task);
  cancel(events_);
  cancel(optimizer_);
}

std::int64_t StatisticsManager::defaultClock() { return static_cast<std::int64_t>(time(nullptr)); }

std::int64_t StatisticsManager::retentionOf(int code) {
  switch (code) {
    case kMonth:
      return 31 * kDay;
    case kThreeMonths:
      return 93 * kDay;
    case kSixMonths:
      return 186 * kDay;
    case kYear:
      return 365 * kDay;
    default:
      return 1095 * kDay;
  }
}

void StatisticsManager::takeRetention(int code) {
  if (code < kMonth || code > kThreeYears) code = kThreeYears;
  retentionSeconds_ = retentionOf(code);
  retention_ = code;
}

const yurn::Task *StatisticsManager::storeTask(int level) const {
  ASSERT_MSG(level >= 1 && level <= SA::kLast, "No stored aggregate level %d", level);
  return store_[level];
}

void StatisticsManager::start() {
  ASSERT_MSG(!events_, "The statistics manager is started already");
  load();
  for (int level = 1; level <= SA::kLast; ++level) {
    std::string name = "StatisticsManager " + table(level) + " store";
    store_[level] = newTask(name.c_str(), static_cast<double>(SA::phase(level) + kStoreDelay),
                            static_cast<double>(SA::width(level)),
                            [this, level](yurn::Task *task) { store(level, task->lastRun()); });
  }
  cleanup_ = newTask("StatisticsManager cleanup", 0, 3600,
                     [this](yurn::Task *task) { cleanup(task->lastRun()); });
  events_ = newTask("StatisticsManager statistics_events", 0, 60,
                    [this](yurn::Task *task) { summarizeEvents(task->lastRun()); });
  if (sqlite())
    optimizer_ = newTask("StatisticsManager sqlite optimizer", 0, kDay,
                         [this](yurn::Task *) { optimize(); });
}

yurn::Task *StatisticsManager::newTask(const char *name, double offset, double interval,
                                       std::function<void(yurn::Task *)> work) {
  yurn::Task *task = scheduler_.task("%s", name);
  ASSERT_MSG(task, "Cannot create the task %s -- the scheduler is stopping", name);
  task->periodic(offset, interval);
  task->setWorker(std::move(work));
  task->start();
  return task;
}

bool StatisticsManager::sqlite() const {
  return strcasecmp(database_.getURL().getProtocol(), "sqlite") == 0;
}

dunnel::PooledConnection StatisticsManager::answeringConnection() {
  dunnel::PooledConnection con = database_.answeringConnection(hosts_.lockWait());
  // None idle, or one that failed at once: a database taken as not
  // answering gives none here either, without a wait.
  if (!con) con = database_.getConnection();
  return con;
}

void StatisticsManager::cancel(yurn::Task *&task) noexcept {
  if (!task) return;
  try {
    task->cancel();
  } catch (...) {
    Failure f = Failure::current();
    yurn::Error::error("StatisticsManager: cannot cancel the task %s -- %s: %s\n", task->getName(),
                       f.name.c_str(), f.message.c_str());
  }
  task = nullptr;
}

void StatisticsManager::stop() {
  yurn::Error::debug("Cancel Statistics Manager cleanup task\n");
  cancel(cleanup_);
  yurn::Error::debug("Cancel Statistics Manager store tasks\n");
  for (yurn::Task *&task : store_) cancel(task);
  yurn::Error::debug("Store live statistics\n");
  const std::int64_t now = now_();
  // With many hosts the store can outlast a service manager's wait for the
  // stop, and a kill loses what is not yet written: the lines tell an
  // operator what to allow, in the error log, the one a server in the
  // background keeps. A stop with nothing to write, as after a start that
  // failed, says nothing.
  const std::int64_t started = yurn::Time::milli();
  const std::uint64_t toStore = aggregatesToStore(now);
  // What a stop that cannot write them all loses, beside its other lines.
  auto tellLost = [&](std::uint64_t saved, const std::string &why) {
    if (toStore <= saved) return;
    yurn::Error::error(
        "StatisticsManager stop: about %llu statistics of the unfinished timeframes not saved -- "
        "%s\n",
        static_cast<unsigned long long>(toStore - saved), why.c_str());
  };
  dunnel::PooledConnection con = answeringConnection();
  if (!con) {
    tellLost(0, "database connection not available");
    THROW(dunnel::SQLException, "%s",
          "Cannot store statistics on stop -- database connection not available");
  }
  if (toStore > 0)
    yurn::Error::error(
        "StatisticsManager stop: saving about %llu statistics of the unfinished timeframes, "
        "please wait...\n",
        static_cast<unsigned long long>(toStore));
  std::atomic<std::uint64_t> stored = 0;
  auto tellStored = [&](const char *how) {
    if (toStore == 0 && stored == 0) return;
    const double elapsed = static_cast<double>(yurn::Time::milli() - started);
    yurn::Error::error(
        "StatisticsManager stop: statistics %s in %s (%llu statistics => %s per "
        "statistics)\n",
        how, duration(elapsed).c_str(), static_cast<unsigned long long>(stored.load()),
        duration(stored ? elapsed / static_cast<double>(stored) : 0).c_str());
  };
  // Each level's rows cost the database server a session's work, its own
  // table's index upkeep and log, which one session did level after level
  // for longer than a service manager waits for a stop. SQLite writes one
  // transaction at a time whatever the sessions.
  const std::size_t connections = sqlite() ? 1 : kStopConnections;
  // The first level alone: it writes the hosts' new statistics, for which
  // a level beside it would wait, no longer than a lock's bound, and past it
  // leave its rows to a next store that never comes.
  try {
    stored += storeOn(*con, 1, now, true);
    // Then the coarsest first: what a kill loses of a level not yet
    // written is its unfinished timeframe's samples since the start, a few
    // minutes' on the fine levels, up to weeks' on the coarse ones. A
    // failure ends the connection's own levels, and the others take the
    // levels left.
    std::atomic<int> next = SA::kLast;
    sideBySide(database_, *con, connections, [&](dunnel::Connection &connection) {
      for (int level; (level = next--) > 1;) stored += storeOn(connection, level, now, true);
    });
  } catch (...) {
    if (stored > 0) tellStored("partly saved");
    Failure f = Failure::current();
    tellLost(stored.load(), f.name + ": " + String::forLog(f.message));
    throw;
  }
  tellStored("saved");
}

std::uint64_t StatisticsManager::aggregatesToStore(std::int64_t now) {
  std::uint64_t rows = 0;
  hosts_.mapRead([&](const HostObject &host) {
    for (const auto &service : host.services())
      for (const auto &statistics : service->statistics()) {
        const StatisticsData &data = statistics->data();
        if (data.kind() != StatisticsData::Aggregate) continue;
        rows += data.pending().size();
        for (int level = 1; level <= SA::kLast; ++level)
          if (data.toWrite(level, now, true)) ++rows;
      }
  });
  return rows;
}

void StatisticsManager::load() {
  dunnel::PooledConnection con = database_.getConnection();
  if (!con)
    THROW(dunnel::SQLException, "%s",
          "Cannot initialize the analytics purging -- database connection not available");
  std::int64_t now = now_();
  for (int level = 1; level <= SA::kLast; ++level) {
    // The rows stay: the timeframe goes on in memory marked as written, and
    // its next write replaces the row, so that a crash before that write
    // keeps what the row holds.
    dunnel::ResultSet &rows = con->executeQuery(
        "SELECT s.hostid, sta.statisticsid, collectedsec, value_avg, count FROM service s, "
        "statistics st, " +
            table(level) +
            " sta WHERE  s.id = st.serviceid AND st.id = sta.statisticsid AND collectedsec >= ?;",
        SA::currentTimeframe(now, level));
    int count = 0;
    while (rows.next()) {
      ++count;
      std::int64_t statisticsId = rows.getLLong(2);
      Hosts::WriteBorrow host = hosts_.getForWrite(rows.getLLong(1));
      if (!host || statisticsId < 1) continue;
      Statistics *statistics = host->getStatisticsById(statisticsId);
      if (!statistics || statistics->data().kind() != StatisticsData::Aggregate) continue;
      statistics->data().restore(level, rows.getLLong(3), rows.getDouble(4),
                                 rows.isNull(5) ? 1 : rows.getLLong(5));
    }
    if (count)
      yurn::Error::debug("Loaded %d live statistics from %s\n", count, table(level).c_str());
  }
  yurn::Error::debug("Loading event statistics, please wait...\n");
  std::int64_t started = yurn::Time::milli();
  rebuildEvents(*con, now);
  yurn::Error::debug("Event statistics loaded within %s\n",
                     duration(static_cast<double>(yurn::Time::milli() - started)).c_str());
  dunnel::ResultSet &settings = con->executeQuery("SELECT purgeanalytics FROM ostrane;");
  if (!settings.next())
    THROW(yurn::AssertException, "%s", "Cannot initialize the analytics purging state");
  takeRetention(settings.getInt(1));
}

// A transaction left open by an exception is rolled back when the connection
// goes back to the pool.
void StatisticsManager::rebuildEvents(dunnel::Connection &con, std::int64_t now) {
  con.beginTransaction();
  con.execute("DELETE FROM statistics_events;");
  con.execute(kEventsInsert, now - kDay);
  con.commit();
}

void StatisticsManager::store(int level, std::int64_t now) {
  dunnel::PooledConnection con = answeringConnection();
  if (!con) {
    yurn::Error::error("StatisticsManager store: skipped -- database connection not available\n");
    return;
  }
  storeOn(*con, level, now, false);
}

std::uint64_t StatisticsManager::storeOn(dunnel::Connection &con, int level, std::int64_t now,
                                         bool unfinished) {
  if (postgres_ && unfinished) analyseGrown(con, level);
  StatisticsStore store = StatisticsStore::prepare(con, sequence_, level, now, unfinished);
  store.joinedRemove = postgres_;
  // The statistics created since the last call.
  std::uint64_t told = 0;
  auto analyseNow = [&](bool ended) {
    const std::uint64_t created = store.created - told;
    told = store.created;
    analyse(con, level, created, store.live + store.snapshots, ended, now);
  };
  // Between batches too: the analytics planned while the tables were
  // empty walk every row the run writes until an analyse. Not at the stop,
  // whose time is bounded and which no analytics follow.
  if (postgres_ && !unfinished) store.batchWritten = [&] { analyseNow(false); };
  std::int64_t t0 = yurn::Time::milli();
  observable_.notifyObservers(Hosts::kStatisticsStoreTopic, &store);
  std::int64_t t1 = yurn::Time::milli();
  tellDropped(store.dropped, now);
  analyseNow(true);
  std::uint64_t total = store.live + store.snapshots;
  if (!total) return 0;
  double elapsed = static_cast<double>(t1 - t0);
  double limit = static_cast<double>(SA::width(level) * 1000);
  if (elapsed > limit)
    yurn::Error::error(
        "StatisticsManager: the database write is slow, saved %llu statistics to %s in %s "
        "(limit <= %s)\n",
        static_cast<unsigned long long>(total), table(level).c_str(), duration(elapsed).c_str(),
        duration(limit).c_str());
  else
    yurn::Error::verbose(
        "StatisticsManager store: %s data saved in %s (%llu live statistics + %llu snapshots => "
        "%s per statistics)\n",
        table(level).c_str(), duration(elapsed).c_str(),
        static_cast<unsigned long long>(store.live),
        static_cast<unsigned long long>(store.snapshots),
        duration(elapsed / static_cast<double>(total)).c_str());
  return total;
}

void StatisticsManager::analyseGrown(dunnel::Connection &con, int level) {
  try {
    dunnel::ResultSet &pages = con.executeQuery(
        "SELECT relpages, pg_relation_size(oid) / current_setting('block_size')::integer FROM "
        "pg_class WHERE oid = to_regclass(?);",
        table(level));
    if (!pages.next() || pages.getLLong(2) <= 2 * pages.getLLong(1)) return;
    std::int64_t started = yurn::Time::milli();
    // A vacuum of the table in another session holds it up: the analyse
    // only saves time, and must not hold up the stop.
    con.setLockWait(kAnalyseLockWait);
    con.execute("ANALYZE " + table(level) + ";");
    con.setLockWait(std::chrono::milliseconds(0));
    yurn::Error::verbose("StatisticsManager %s analysed within %s\n", table(level).c_str(),
                         duration(static_cast<double>(yurn::Time::milli() - started)).c_str());
  } catch (...) {
    // The store goes on with the figures the planner has.
    tellAnalyseFailed(con, table(level), Failure::current());
    try {
      con.setLockWait(std::chrono::milliseconds(0));
    } catch (...) {
      // A broken session: the store's first statement fails on its own.
    }
  }
}

void StatisticsManager::setAnalyseThreshold(std::uint64_t rows) {
  std::lock_guard lock(analyseMutex_);
  analyseThreshold_ = rows;
}

void StatisticsManager::analyse(dunnel::Connection &con, int level, std::uint64_t created,
                                std::uint64_t written, bool ended, std::int64_t now) {
  if (!postgres_) return;
  constexpr std::uint32_t kEveryLevel = ((1u << SA::kLevels) - 1) & ~1u;
  const std::uint32_t bit = 1u << level;
  // ANALYZE runs in no transaction of the run's; one left open would be a
  // fault of the run, not a reason to commit it here. The count waits for
  // the next run.
  const bool inTransaction = con.inTransaction();
  std::string tables;
  std::uint64_t taken = 0;
  {
    std::lock_guard lock(analyseMutex_);
    created_ += created;
    const std::uint64_t doubled = filling_[level];
    if (ended) filling_[level] = 0;
    if (inTransaction) return;
    if (created_ >= analyseThreshold_ && created_ > 0 &&
        (analysed_ == std::numeric_limits<std::int64_t>::min() || now - analysed_ >= 60)) {
      tables = "service, statistics, " + table(level);
      taken = created_;
      created_ = 0;
      analysed_ = now;
      // The other levels' tables get the new statistics' rows at their own
      // runs: each is analysed after the first batch that wrote there, as
      // is this one if it has none yet.
      unanalysed_ = kEveryLevel & ~(written ? bit : 0u);
    } else if (written && (unanalysed_ & bit)) {
      tables = table(level);
      unanalysed_ &= ~bit;
    } else if (doubled && written >= doubled) {
      tables = table(level);
    } else {
      return;
    }
  }
  try {
    con.execute("ANALYZE " + tables + ";");
    // A plan made on the table at half its size or less may walk all of
    // it: the run analyses it again once it has written as many rows as the
    // table held now, which only a table it fills from (almost) empty sees.
    std::uint64_t next = 0;
    if (written && !ended) {
      dunnel::ResultSet &rows = con.executeQuery(
          "SELECT CAST(reltuples AS BIGINT) FROM pg_class WHERE oid = to_regclass(?);",
          table(level));
      if (rows.next()) next = written + static_cast<std::uint64_t>(std::max(rows.getLLong(1), 1LL));
    }
    std::lock_guard lock(analyseMutex_);
    analyseFailed_ = false;
    filling_[level] = next;
  } catch (...) {
    Failure f = Failure::current();
    std::lock_guard lock(analyseMutex_);
    // Tried again at a run a minute on, and logged once until one passes.
    created_ += taken;
    if (!taken) unanalysed_ |= bit;
    if (analyseFailed_) return;
    analyseFailed_ = true;
    tellAnalyseFailed(con, tables, f);
  }
}

void StatisticsManager::tellAnalyseFailed(dunnel::Connection &con, const std::string &tables,
                                          const Failure &f) {
  // A lock refused: another session's vacuum or analyse (the database's
  // own), expected now and then and harmless, as the analyse only saves
  // time.
  if (con.lockRefused())
    yurn::Error::info(
        "StatisticsManager analyse of %s skipped -- busy in another session, as during a vacuum "
        "(%s)\n",
        tables.c_str(), f.message.c_str());
  else
    yurn::Error::error("StatisticsManager analyse: %s: %s\n", f.name.c_str(), f.message.c_str());
}

void StatisticsManager::tellDropped(std::uint64_t dropped, std::int64_t now) {
  std::lock_guard lock(droppedMutex_);
  dropped_ += dropped;
  if (!dropped_ ||
      (droppedLogged_ > std::numeric_limits<std::int64_t>::min() && now - droppedLogged_ < 60))
    return;
  yurn::Error::error(
      "StatisticsManager: %llu unwritten timeframes dropped -- the database write does not keep "
      "up\n",
      static_cast<unsigned long long>(dropped_));
  dropped_ = 0;
  droppedLogged_ = now;
}

void StatisticsManager::cleanup(std::int64_t now) {
  dunnel::PooledConnection con = answeringConnection();
  if (!con) {
    yurn::Error::error("StatisticsManager cleanup: skipped -- database connection not available\n");
    return;
  }
  std::int64_t retention = retentionSeconds_.load();
  con->beginTransaction();
  for (int level = 1; level <= SA::kLast; ++level) {
    std::int64_t started = yurn::Time::milli();
    con->execute("DELETE FROM " + table(level) + " WHERE collectedsec<?;",
                 now - std::min(SA::retention(level), retention));
    if (long long deleted = con->rowsChanged())
      yurn::Error::verbose(
          "StatisticsManager %s cleanup: finished within %s (%lld statistics deleted)\n",
          table(level).c_str(),
          duration(static_cast<double>(yurn::Time::milli() - started)).c_str(), deleted);
  }
  con->execute("DELETE FROM statistics_string WHERE collectedsec<?;", now - 3600);
  con->commit();
}

void StatisticsManager::summarizeEvents(std::int64_t now) {
  dunnel::PooledConnection con = answeringConnection();
  if (!con) {
    yurn::Error::error(
        "StatisticsManager: events statistics skipped -- database connection not available\n");
    return;
  }
  try {
    std::int64_t started = yurn::Time::milli();
    rebuildEvents(*con, now);
    yurn::Error::verbose("StatisticsManager store: events count updated within %s\n",
                         duration(static_cast<double>(yurn::Time::milli() - started)).c_str());
  } catch (...) {
    Failure f = Failure::current();
    yurn::Error::error("StatisticsManager events aggregation: %s: %s\n", f.name.c_str(),
                       f.message.c_str());
  }
}

void StatisticsManager::optimize() {
  dunnel::PooledConnection con = database_.getConnection();
  if (!con) {
    yurn::Error::error(
        "StatisticsManager: sqlite optimization skipped -- database connection not available\n");
    return;
  }
  try {
    std::int64_t started = yurn::Time::milli();
    con->execute("PRAGMA optimize;");
    yurn::Error::verbose("StatisticsManager store: sqlite optimization finished within %s\n",
                         duration(static_cast<double>(yurn::Time::milli() - started)).c_str());
  } catch (...) {
    Failure f = Failure::current();
    yurn::Error::error("StatisticsManager sqlite optimization: %s: %s\n", f.name.c_str(),
                       f.message.c_str());
  }
}

void StatisticsManager::setRetention(int code) {
  dunnel::PooledConnection con = database_.getConnection();
  if (!con)
    THROW(dunnel::SQLException, "%s",
          "Cannot update the analytics retention -- database connection not available");
  if (code < kMonth || code > kThreeYears) code = kThreeYears;
  con->execute("UPDATE ostrane SET purgeanalytics=?;", code);
  takeRetention(code);
}

}  // namespace ostrane
