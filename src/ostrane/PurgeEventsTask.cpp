#include "ostrane/PurgeEventsTask.hpp"

#include <algorithm>
#include <ctime>
#include <vector>

#include "Connection.hpp"
#include "ConnectionPool.hpp"
#include "ResultSet.hpp"
#include "SQLException.hpp"
#include "core/Config.hpp"
#include "core/Failure.hpp"
#include "core/HostObject.hpp"
#include "core/Hosts.hpp"
#include "exceptions/Exception.hpp"
#include "log/Error.hpp"
#include "thread/Scheduler.hpp"

namespace ostrane {

namespace Range = Config::Range;

namespace {

constexpr std::int64_t kDay = 86400;

// The codes that keep events for a while; any other keeps them all.
int normalized(int code) {
  return code >= Range::Month && code <= Range::ThreeYears ? code : Range::All;
}

// Events of one service of one host collected before the cutoff.
struct Old {
  std::int64_t hostId;
  std::int64_t serviceNameId;
  std::int64_t count;
};

}  // namespace

PurgeEventsTask::PurgeEventsTask(dunnel::ConnectionPool &database, yurn::Scheduler &scheduler,
                                 Hosts &hosts, Clock now)
    : database_(database), scheduler_(scheduler), hosts_(hosts), now_(std::move(now)) {
  {
    dunnel::PooledConnection con = database_.getConnection();
    if (!con)
      THROW(dunnel::SQLException, "%s",
            "Cannot initialize the events cleaner -- Connection not available");
    dunnel::ResultSet &row = con->executeQuery("SELECT purgeevents FROM ostrane;");
    if (!row.next())
      THROW(yurn::ServletException, "%s", "Cannot initialize the purge events task state");
    keepRange_ = normalized(row.getInt(1));
  }
  std::lock_guard lock(mutex_);
  // A new object has no task to cancel.
  schedule();
}

PurgeEventsTask::~PurgeEventsTask() {
  yurn::Task *task;
  {
    std::lock_guard lock(mutex_);
    task = task_;
    task_ = nullptr;
  }
  if (!task) return;
  try {
    task->cancel();
  } catch (...) {
    Failure f = Failure::current();
    yurn::Error::error("PurgeEvents: cannot cancel the task -- %s: %s\n", f.name.c_str(),
                       f.message.c_str());
  }
}

std::int64_t PurgeEventsTask::defaultClock() { return static_cast<std::int64_t>(time(nullptr)); }

std::int64_t PurgeEventsTask::keepSeconds(int code) {
  switch (code) {
    case Range::Month:
      return 31 * kDay;
    case Range::ThreeMonths:
      return 93 * kDay;
    case Range::SixMonths:
      return 186 * kDay;
    case Range::Year:
      return 365 * kDay;
    case Range::ThreeYears:
      return 1095 * kDay;
    default:
      return 0;
  }
}

const yurn::Task *PurgeEventsTask::task() {
  std::lock_guard lock(mutex_);
  return task_;
}

void PurgeEventsTask::set(int code) {
  code = normalized(code);
  yurn::Task *stale;
  {
    std::lock_guard lock(mutex_);
    if (code == keepRange_.load()) return;
    {
      dunnel::PooledConnection con = database_.getConnection();
      if (!con)
        THROW(dunnel::SQLException, "%s",
              "Cannot update the purge events task -- Connection not available");
      con->execute("UPDATE ostrane SET purgeevents=?;", code);
    }
    keepRange_ = code;
    stale = schedule();
  }
  // Outside the lock: cancelling waits for a run, which takes it at its end.
  if (stale) stale->cancel();
}

yurn::Task *PurgeEventsTask::schedule() {
  ++changes_;
  bool keepAll = keepRange_.load() == Range::All;
  if (task_ && keepAll) {
    yurn::Task *stale = task_;
    task_ = nullptr;
    yurn::Error::debug("Events purging stopped\n");
    return stale;
  }
  if (task_) {
    task_->once(1);
    task_->restart();
    yurn::Error::debug("Events purging restarted\n");
    return nullptr;
  }
  if (keepAll) return nullptr;
  yurn::Task *task = scheduler_.task("Events Cleaner");
  ASSERT_MSG(task, "%s", "Cannot create the events cleaner -- the scheduler is stopping");
  try {
    task->once(1);
    task->setWorker([this](yurn::Task *t) { run(t); });
    task->start();
  } catch (...) {
    task->cancel();
    throw;
  }
  task_ = task;
  yurn::Error::debug("Events purging started\n");
  return nullptr;
}

void PurgeEventsTask::run(yurn::Task *task) {
  unsigned seen;
  {
    std::lock_guard lock(mutex_);
    // Being cancelled.
    if (task != task_) return;
    seen = changes_;
  }
  try {
    purge(now_());
  } catch (...) {
    rearm(task, seen);
    throw;
  }
  rearm(task, seen);
}

void PurgeEventsTask::rearm(yurn::Task *task, unsigned seen) {
  std::lock_guard lock(mutex_);
  if (task != task_) return;
  // A restart during the run may have fired while the run still went on, and
  // such a firing is dropped: the new range gets its run now.
  task->once(changes_ == seen ? kInterval : 1);
  task->restart();
}

int PurgeEventsTask::purge(std::int64_t now) {
  int code = keepRange_.load();
  ASSERT_MSG(code != Range::All, "%s", "Events purging runs only while a keep range is set");
  std::int64_t cutoff = now - keepSeconds(code);
  std::vector<Old> old;
  std::int64_t total = 0;
  {
    dunnel::PooledConnection con = database_.getConnection();
    if (!con) {
      yurn::Error::error("PurgeEvents: skipped -- database connection not available\n");
      return 0;
    }
    // The event store inserts one event at a time in the order of its ids, so
    // the greatest id seen bounds the delete to the rows counted here, also
    // against an old event that an agent's clock dates before the cutoff.
    std::int64_t last = 0;
    dunnel::ResultSet &rows = con->executeQuery(
        "SELECT hostid, service_nameid, COUNT(*), MAX(id) FROM event WHERE collectedsec < ? GROUP "
        "BY hostid, service_nameid ORDER BY hostid, service_nameid;",
        cutoff);
    while (rows.next()) {
      old.push_back({rows.getLLong(1), rows.getLLong(2), rows.getLLong(3)});
      total += old.back().count;
      last = std::max<std::int64_t>(last, rows.getLLong(4));
    }
    if (!old.empty())
      con->execute("DELETE FROM event WHERE collectedsec < ? AND id <= ?;", cutoff, last);
  }
  // The rows are gone: only now may the counters say so, one host held at a
  // time, outside any statement.
  Hosts::WriteBorrow host;
  for (const Old &o : old) {
    if (!host || host->id != o.hostId) {
      if (host) hosts_.update(std::move(host));
      host = hosts_.getForWrite(o.hostId);
      if (!host) continue;
    }
    host->events = static_cast<std::int32_t>(std::max<std::int64_t>(0, host->events - o.count));
    if (ServiceObject *service = host->getServiceByNameId(o.serviceNameId))
      service->events =
          static_cast<std::int32_t>(std::max<std::int64_t>(0, service->events - o.count));
  }
  if (host) hosts_.update(std::move(host));
  yurn::Error::debug("PurgeEvents: deleted %lld events\n", static_cast<long long>(total));
  return static_cast<int>(total);
}

}  // namespace ostrane
