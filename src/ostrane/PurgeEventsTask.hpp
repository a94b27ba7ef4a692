#pragma once
// Deletes the events older than the keep range (column "purgeevents" of the
// settings table "ostrane") as the scheduler task "Events Cleaner", and takes
// them off the cached event counters of their hosts and services. The task
// runs 1 second after start-up or a change of the range, then 7 days after
// the end of each run; no task exists while every event is kept.
//
// A failed delete is logged by the scheduler and the events stay for the next
// run; the counters are corrected only after the delete, so none counts an
// event less than the table holds.
//
// Threads: the constructor and the destructor on the owner's thread, set()
// and get() on any (a settings request), runs on a scheduler worker. The keep
// range is an atomic, written under mutex_. mutex_ guards task_ and changes_
// and orders the calls of set(), which holds it across its update; it is
// never held while a run is waited for, since a run takes it to re-arm
// itself.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace dunnel {
class ConnectionPool;
}

namespace yurn {
class Scheduler;
class Task;
}  // namespace yurn

namespace ostrane {

class Hosts;

class PurgeEventsTask {
 public:
  // Epoch seconds.
  using Clock = std::function<std::int64_t()>;

  // Seconds from the end of a run to the next.
  static constexpr double kInterval = 604800;

  // Reads the keep range from database and schedules the task on scheduler;
  // runs correct the counters of hosts; now gives the time of a run. All
  // must outlive the object. Raises SQLException "Cannot initialize the
  // events cleaner -- Connection not available", ServletException "Cannot
  // initialize the purge events task state" when "ostrane" has no row, and
  // the SQLException of the query.
  PurgeEventsTask(dunnel::ConnectionPool &database, yurn::Scheduler &scheduler, Hosts &hosts,
                  Clock now = defaultClock);
  // Cancels the task, waiting for a run in progress.
  ~PurgeEventsTask();
  PurgeEventsTask(const PurgeEventsTask &) = delete;
  PurgeEventsTask &operator=(const PurgeEventsTask &) = delete;

  // Keeps events for the range code (Config::Range 5 to 9; any other code
  // means all, 10): stores it, then takes it on and creates, restarts or
  // cancels the task. The current code changes nothing. Raises SQLException
  // "Cannot update the purge events task -- Connection not available" and
  // the SQLException of the update, changing nothing.
  void set(int code);
  // The current range, 5 to 10.
  int get() const { return keepRange_.load(); }

  // A run at now: deletes the events collected before now minus the keep
  // time and corrects the counters of the cached hosts and services they
  // belong to; gives the number deleted. Without a connection it logs and
  // does nothing. Raises AssertException while all events are kept, and the
  // SQLException of a statement, with no counter changed.
  int purge(std::int64_t now);

  // The keep time of a range code in seconds, 0 for all.
  static std::int64_t keepSeconds(int code);
  // The scheduled task, null while there is none.
  const yurn::Task *task();

  static std::int64_t defaultClock();

 private:
  // Takes the range on the task, with mutex_ held; gives the task to cancel
  // once mutex_ is released, if any.
  yurn::Task *schedule();
  void run(yurn::Task *task);
  void rearm(yurn::Task *task, unsigned seen);

  dunnel::ConnectionPool &database_;
  yurn::Scheduler &scheduler_;
  Hosts &hosts_;
  const Clock now_;
  std::atomic<int> keepRange_;
  std::mutex mutex_;
  yurn::Task *task_ = nullptr;
  // Counts the schedule changes, so that a run that overlapped one fires
  // again soon instead of a week later.
  unsigned changes_ = 0;
};

}  // namespace ostrane
