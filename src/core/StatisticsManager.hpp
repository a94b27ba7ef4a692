#pragma once
// Moves the aggregate statistics of the cached hosts between memory and the
// database and keeps the statistics tables bounded, through periodic tasks
// on the scheduler:
// - a store of each level 1..13, run 5 seconds after each of the level's
//   timeframes ends (phase() + 5 + N * width() since the epoch), which asks
//   every stored host, through Hosts::kStatisticsStoreTopic, to write its
//   finished timeframes of that level;
// - an hourly cleanup of the rows older than their retention and of the
//   logged texts older than an hour;
// - the events-per-minute summary of the last 24 hours, every minute;
// - on SQLite only, the database's own optimizer, daily at 00:00 UTC.
// The manager does not know the statistics: each host writes under its own
// lock (Hosts::storeStatistics) what StatisticsStore says.
//
// Lifecycle: construct, then start() after the hosts are loaded; stop()
// before the hosts are unloaded. start() reads each level's current
// timeframe rows back into the hosts, leaving the rows where they are (the
// next write of that timeframe replaces its row), so that neither a restart
// nor a crash loses a finished timeframe. stop() writes the unfinished
// timeframes, and can fail; the destructor only cancels the tasks still
// running and writes nothing.
//
// Threads: start(), stop(), the destructor and setRetention() on the
// owner's thread; the task runs on the scheduler's workers, each with a
// pooled connection of its own, so that runs of several tasks overlap (at
// 00:00:05 UTC the stores of levels 1 to 9 start together); the stop's
// store overlaps its levels the same way, on threads of its own. The
// retention is two atomics, read by the cleanup. The task handles are
// written by start() and stop() only, while no run of the task can read
// them.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <string>

#include "core/StatisticsAggregate.hpp"

namespace dunnel {
class Connection;
class ConnectionPool;
class PooledConnection;
}  // namespace dunnel

namespace yurn {
class Observable;
class Scheduler;
class Task;
}  // namespace yurn

namespace ostrane {

struct Failure;
class Hosts;
class Sequence;

class StatisticsManager {
 public:
  // Epoch seconds.
  using Clock = std::function<std::int64_t()>;

  // Analytics retention codes (column "purgeanalytics" of "ostrane").
  static constexpr int kMonth = 5;
  static constexpr int kThreeMonths = 6;
  static constexpr int kSixMonths = 7;
  static constexpr int kYear = 8;
  static constexpr int kThreeYears = 9;

  // Stores through database, tasks on scheduler, store runs told on
  // observable, new statistic ids from sequence, rows read back into hosts;
  // now gives the time of start() and stop(). All must outlive the object.
  // Touches nothing yet.
  StatisticsManager(dunnel::ConnectionPool &database, yurn::Scheduler &scheduler,
                    yurn::Observable &observable, Sequence &sequence, Hosts &hosts,
                    Clock now = defaultClock);
  // Cancels the tasks still started, waiting for their runs; stores nothing.
  ~StatisticsManager();
  StatisticsManager(const StatisticsManager &) = delete;
  StatisticsManager &operator=(const StatisticsManager &) = delete;

  // The start-up load (load()), then the tasks, started. Raises what load()
  // raises, with no task made, and AssertException when called twice.
  void start();
  // Cancels the cleanup task, then the store tasks (a run in progress
  // finishes first), then stores every level 1..13 with the unfinished
  // timeframes: level 1 first, then the others from 13 down, on SQLite on
  // one connection, on a database server on up to four connections at
  // once, as the pool spares them, each taking the next level left, on
  // PostgreSQL after analyseGrown(). Its start and its end are logged with
  // the statistics it writes, and a failure with about how many it leaves
  // unsaved. The summary and optimizer tasks go with the
  // destructor. Raises SQLException "Cannot store statistics on stop --
  // database connection not available" and the first SQLException of a
  // connection's level, once the other connections have stored the levels
  // left.
  void stop();

  // The start-up load at now(), without tasks: each level's rows of the
  // current timeframe into the cached hosts' aggregates (rows of hosts not
  // cached, or of statistics they hold as no aggregate, are skipped), the
  // events summary, the retention. Raises SQLException "Cannot initialize
  // the analytics purging -- database connection not available", the
  // SQLException of a query and AssertException "Cannot initialize the
  // analytics purging state" when "ostrane" has no row.
  void load();

  // The runs of the tasks, at the epoch second now; callers that drive a
  // clock of their own call them directly. Without a connection each logs
  // its "skipped" error line and ends.
  // A store of level 1..13: notifies every host once, logs a slow write.
  // Raises the SQLException of a prepare.
  void store(int level, std::int64_t now);
  // Deletes, in one transaction, the aggregate rows older than the lesser of
  // their level's retention and the analytics retention, and the logged
  // texts older than an hour. Raises the SQLException of a statement; the
  // transaction then is not committed.
  void cleanup(std::int64_t now);
  // Rebuilds "statistics_events" from the events after now - 24 hours; a
  // failure is logged.
  void summarizeEvents(std::int64_t now);
  // Runs SQLite's optimizer; a failure is logged.
  void optimize();
  // Rows of new statistics, written since the last ANALYZE a store run
  // made, after which a run on PostgreSQL analyses the tables again
  // (kAnalyseThreshold unless set).
  void setAnalyseThreshold(std::uint64_t rows);
  static constexpr std::uint64_t kAnalyseThreshold = 10000;

  // The analytics retention: a code 5..9 and its seconds.
  int getRetention() const { return retention_.load(); }
  std::int64_t retentionSeconds() const { return retentionSeconds_.load(); }
  // Writes code to "ostrane", any code but 5..9 as 9, then takes it on; the
  // next cleanup uses it. Raises SQLException "Cannot update the analytics
  // retention -- database connection not available" and the SQLException of
  // the update, changing nothing.
  void setRetention(int code);
  // The seconds of a retention code, 9's for any other code.
  static std::int64_t retentionOf(int code);

  // The tasks, null when not started (or, for the store and cleanup tasks,
  // after stop()); the optimizer's only on SQLite.
  const yurn::Task *storeTask(int level) const;
  const yurn::Task *cleanupTask() const { return cleanup_; }
  const yurn::Task *eventsTask() const { return events_; }
  const yurn::Task *optimizerTask() const { return optimizer_; }

  static std::int64_t defaultClock();

 private:
  // The statistics written.
  std::uint64_t storeOn(dunnel::Connection &con, int level, std::int64_t now, bool unfinished);
  // The aggregate rows a store of every level at now with the unfinished
  // timeframes writes, as the hosts hold them now.
  std::uint64_t aggregatesToStore(std::int64_t now);
  bool sqlite() const;
  // A connection for the store, the stop and the periodic runs: an idle one
  // that answers within a host write's whole bound (also at the stop, where
  // what its first steps left of it may be shorter than a round trip), else,
  // none being idle, one the pool opens. None when none answered: a
  // database that does not answer costs a bound, not forever.
  dunnel::PooledConnection answeringConnection();
  // Adds the timeframes a store run at now found dropped, and logs those
  // not yet logged, at most once a minute.
  void tellDropped(std::uint64_t dropped, std::int64_t now);
  // On PostgreSQL, after each batch a periodic store run of level at now
  // on con committed and at the end of any run (ended), with the new
  // statistics committed since the last call and the rows the run has
  // written so far: ANALYZE
  // of "service", "statistics" and the level's table once the new
  // statistics since the last one reach the threshold, at most once a
  // minute; of each other level's table at the first batch that writes
  // after that; and, in a run that analysed its table, of that table again
  // each time the run's rows since reach those it held. Until autovacuum's
  // own analyse, a minute or more later, the planner knows nothing of
  // tables filled from empty by many new hosts at once and scans all of
  // "statistics" for one host's analytics; and the statement the analytics
  // keep on each connection, planned once for every execution while its
  // level's table was a fraction of its size, walks every row of it, until
  // an analyse of a table it reads has it planned again. A failure is
  // logged once until one passes.
  void analyse(dunnel::Connection &con, int level, std::uint64_t created, std::uint64_t written,
               bool ended, std::int64_t now);
  // On PostgreSQL, before the stop's store of level on con: ANALYZE of the
  // level's table when it has more than doubled since the planner's last
  // figures of it (the periodic runs of the coarse levels are weeks apart,
  // a stop may fill them, and autovacuum's analyse comes a minute or more
  // later). The stop replaces the rows the start read back with a delete
  // joined to their keys, which on figures of a table far smaller, or
  // empty, walks all of it for each statement, a few hundred rows: minutes
  // for one level of 20,000 hosts. A lock held elsewhere for more than a
  // second skips it, and a failure is logged (tellAnalyseFailed).
  void analyseGrown(dunnel::Connection &con, int level);
  // Logs f, the failure of an analyse of tables on con: one that met a lock
  // held elsewhere is expected and harmless, the others errors.
  static void tellAnalyseFailed(dunnel::Connection &con, const std::string &tables,
                                const Failure &f);
  void rebuildEvents(dunnel::Connection &con, std::int64_t now);
  void takeRetention(int code);
  yurn::Task *newTask(const char *name, double offset, double interval,
                      std::function<void(yurn::Task *)> work);
  void cancel(yurn::Task *&task) noexcept;

  dunnel::ConnectionPool &database_;
  yurn::Scheduler &scheduler_;
  yurn::Observable &observable_;
  Sequence &sequence_;
  Hosts &hosts_;
  const Clock now_;
  std::atomic<int> retention_{kThreeYears};
  std::atomic<std::int64_t> retentionSeconds_{retentionOf(kThreeYears)};
  // The dropped timeframes not yet logged and when the last line went; the
  // runs of several levels overlap.
  std::mutex droppedMutex_;
  std::uint64_t dropped_ = 0;
  std::int64_t droppedLogged_ = std::numeric_limits<std::int64_t>::min();
  // On PostgreSQL: the store runs analyse the tables they filled and join
  // their aggregate removes (StatisticsStore::joinedRemove).
  const bool postgres_;
  // What analyse() counts and when it last ran; the runs of several levels
  // overlap. unanalysed_: bit N for level N's table.
  std::mutex analyseMutex_;
  std::uint64_t analyseThreshold_ = kAnalyseThreshold;
  std::uint64_t created_ = 0;
  std::int64_t analysed_ = std::numeric_limits<std::int64_t>::min();
  std::uint32_t unanalysed_ = 0;
  // By level: the rows its running store will have written when the
  // level's table has doubled since the run analysed it; 0 for none.
  std::array<std::uint64_t, StatisticsAggregate::kLevels> filling_{};
  bool analyseFailed_ = false;
  // Index = level; 0 unused.
  yurn::Task *store_[StatisticsAggregate::kLevels] = {};
  yurn::Task *cleanup_ = nullptr;
  yurn::Task *events_ = nullptr;
  yurn::Task *optimizer_ = nullptr;
};

}  // namespace ostrane
