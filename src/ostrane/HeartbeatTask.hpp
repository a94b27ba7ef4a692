#pragma once
// Watches the Active hosts for agents that stop reporting, as the scheduler
// task "Tavro Watchdog" every 5 seconds (on the wall-clock multiples of 5).
// A host is late when its last report (serviceModified) is older than its
// allowed delay: its poll interval (below 1 counted as 1) times its own
// report skew when that is 1 or more, else the server's default skew (column
// "skew" of "ostrane"). A late host whose heartbeat is good gets a failed
// heartbeat event on its agent service and a failed heartbeat; a host whose
// heartbeat failed gets a succeeded one once its reports come back, as does
// a host with a good heartbeat that still has an active heartbeat event in
// the database (one left from before a restart) once it reports on time. No
// host is late before the server has run longer than its allowed delay.
//
// Each event carries the heartbeat it moves its host to, which the event
// store writes to the host's row with the event's actions, and nothing else
// writes: a failure that a stop or a crash came before its actions were
// queued leaves the row's heartbeat good, and the host, still silent, is
// raised again once the server has run its allowed delay, the new failure
// ending the one stored before, so that the host has one outage; a failure
// whose actions were queued leaves it failed, so that a crash raises neither
// a recovery nor the failure again for a host still silent.
//
// A host's heartbeat changes only once its event is queued on the event
// store, so that a failed queuing, or one the store refuses while it holds
// as many events as it may, leaves the change to a later check (logged once
// a check). A recovery is raised once: while its store is pending the
// stored failure still looks active, and the host is not raised again for
// kRetry seconds. An event the store took but did not store (no
// connection, its insert refused, its batch rolled back) leaves its host as
// if it had not been raised: the next check first puts back the heartbeat
// the event set, when the host still has it, and forgets the recovery, so
// that it raises the event again if it is still due.
//
// Threads: checks run on a scheduler worker, or on the caller's thread when
// called directly; mutex_ orders them and guards recovering_. The default
// skew is an atomic that any thread may read or set; a check running at the
// same moment uses the old or the new value. The store tells of an unstored
// event on the queue's thread, which may hold the hosts' locks: it only
// notes it under a lock of its own, for the next check.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace dunnel {
class ConnectionPool;
}

namespace yurn {
class Scheduler;
class Task;
}  // namespace yurn

namespace ostrane {

class Events;
class Hosts;
class Name;

class HeartbeatTask {
 public:
  // Epoch seconds.
  using Clock = std::function<std::int64_t()>;

  // Seconds between checks.
  static constexpr double kInterval = 5;
  // Seconds after which a recovery from a surviving event whose store has
  // not ended it is raised again.
  static constexpr std::int64_t kRetry = 300;

  // Reads the default skew from database, then starts the task, which checks
  // the hosts, naming the agent service through names, and raises the events
  // through events; now() gives the start time and the time of each
  // scheduled check. All must outlive the object. Raises SQLException
  // "Cannot initialize the acceptable report skew -- database connection
  // not available", AssertException "Cannot initialize the acceptable report
  // skew" when "ostrane" has no row, and the SQLException of the query, with
  // no task made.
  HeartbeatTask(dunnel::ConnectionPool &database, yurn::Scheduler &scheduler, Hosts &hosts,
                Name &names, Events &events, Clock now = defaultClock);
  // Cancels the task, waiting for a check in progress.
  ~HeartbeatTask();
  HeartbeatTask(const HeartbeatTask &) = delete;
  HeartbeatTask &operator=(const HeartbeatTask &) = delete;

  int getDefaultSkew() const { return defaultSkew_.load(); }
  // Stores skew as the default, then takes it on; a value below 1 counts as
  // 1 when used. Raises SQLException "Cannot update the acceptable report
  // skew -- database connection not available" and the SQLException of the
  // update, changing nothing.
  void setDefaultSkew(int skew);

  // A check at now. Without a connection the surviving events are not
  // looked for. Raises the SQLException of the query and those of
  // Events::save, which end the check.
  void check(std::int64_t now);

  const yurn::Task *task() const { return task_; }

  // Seconds a host's report may be late: poll (below 1 counted as 1) times
  // hostSkew when that is 1 or more, else defaultSkew (below 1 counted as 1).
  static std::int64_t allowedDelay(int poll, int hostSkew, int defaultSkew);

  static std::int64_t defaultClock();

 private:
  dunnel::ConnectionPool &database_;
  Hosts &hosts_;
  Name &names_;
  Events &events_;
  const Clock now_;
  const std::int64_t started_;
  std::atomic<int> defaultSkew_{0};
  std::mutex mutex_;
  // Host id -> the time of its last recovery, for kRetry seconds.
  std::unordered_map<std::int64_t, std::int64_t> recovering_;
  // What an event raised changed on its host, to undo when it is not
  // stored.
  struct Raised {
    std::int64_t hostid = 0;
    std::int32_t before = 0;
    std::int32_t after = 0;
    // Of a recovery, when it was raised.
    std::optional<std::int64_t> recovery;
  };
  // The events raised that the store did not store, oldest first; shared
  // with the store's calls, which may come after the object is gone. At
  // most the events the store holds at once between two checks.
  struct Unstored {
    std::mutex mutex;
    std::vector<Raised> raised;
  };
  const std::shared_ptr<Unstored> unstored_ = std::make_shared<Unstored>();
  // Undoes what the unstored events changed, newest first; under mutex_.
  // Returns how many there were.
  std::size_t undoUnstored();
  yurn::Task *task_ = nullptr;
};

}  // namespace ostrane
