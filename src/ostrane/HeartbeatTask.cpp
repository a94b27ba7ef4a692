/*
 * Compares the last report of each Active host with its allowed delay and turns a change into a
 * heartbeat event and a new heartbeat value. The constructor reads the default skew and starts the
 * periodic task, whose runs all go through check(). A check first reverts what unstored events had
 * changed, then reads which hosts still have an active heartbeat event, and last walks the hosts.
 * Each event is saved with a callback that can put a record of the change on a shared list, which
 * the next check empties, so a lost event and its host's heartbeat are brought back in step there.
 */
#include "ostrane/HeartbeatTask.hpp"

#include <cstddef>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "Connection.hpp"
#include "ConnectionPool.hpp"
#include "ResultSet.hpp"
#include "SQLException.hpp"
#include "core/Config.hpp"
#include "core/Event.hpp"
#include "core/Events.hpp"
#include "core/Failure.hpp"
#include "core/HostObject.hpp"
#include "core/Hosts.hpp"
#include "core/Name.hpp"
#include "exceptions/Exception.hpp"
#include "log/Error.hpp"
#include "system/Time.hpp"
#include "thread/Scheduler.hpp"

namespace ostrane {

namespace {

std::unique_ptr<Event> heartbeat(const HostObject &host, std::int64_t agentNameId, std::int64_t now,
                                 bool failed) {
  auto event = std::make_unique<Event>();
  event->hostid = host.id;
  event->hostNameId = host.nameId;
  event->serviceNameId = agentNameId;
  event->servicetype = Config::ServiceType::System;
  event->event = Event::kTavroHeartbeat;
  event->action = Config::Action::Alert;
  event->collectedsec = now;
  event->collectedusec = 0;
  if (failed) {
    char last[256];
    yurn::Time::fmt(last, sizeof(last), "%d %b %Y %H:%M:%S %z", host.serviceModified);
    event->state = Event::kFailed;
    event->message =
        std::string(
            "No report from Tavro: the network, the host or Tavro is down. Last report "
            "was ") +
        last;
  } else {
    event->state = Event::kSucceeded;
    event->message = "Tavro status report received successfully";
  }
  return event;
}

}  // namespace

// started_ calls now_(), which works because the class declares now_ before it: members are
// initialised in declaration order, whatever the order of this list.
HeartbeatTask::HeartbeatTask(dunnel::ConnectionPool &database, yurn::Scheduler &scheduler,
                             Hosts &hosts, Name &names, Events &events, Clock now)
    : database_(database),
      hosts_(hosts),
      names_(names),
      events_(events),
      now_(std::move(now)),
      started_(now_()) {
  // Read before the first check, which would take a missing skew as 0.
  {
    dunnel::PooledConnection con = database_.getConnection();
    if (!con)
      THROW(dunnel::SQLException, "%s",
            "Cannot initialize the acceptable report skew -- database connection not available");
    dunnel::ResultSet &row = con->executeQuery("SELECT skew FROM ostrane;");
    ASSERT_MSG(row.next(), "%s", "Cannot initialize the acceptable report skew");
    defaultSkew_ = row.getInt(1);
  }
  // Started last, since the lambda keeps this: an exception from the steps above leaves no task
  // that calls into an object whose construction failed. task_ is set only after the start, so
  // check() must not rely on it.
  yurn::Task *task = scheduler.startPeriodic("Tavro Watchdog", 0, kInterval,
                                             [this](yurn::Task *) { check(now_()); });
  ASSERT_MSG(task, "%s", "Cannot create the agent heartbeat task -- the scheduler is stopping");
  task_ = task;
}

HeartbeatTask::~HeartbeatTask() {
  // A destructor is noexcept, so an exception leaving it would end the process; a failed cancel is
  // logged instead.
  try {
    task_->cancel();
  } catch (...) {
    Failure f = Failure::current();
    yurn::Error::error("Heartbeat: cannot cancel the task -- %s: %s\n", f.name.c_str(),
                       f.message.c_str());
  }
}

// With poll 30, hostSkew 0 and defaultSkew 3 the result is 30 * 3 = 90; with poll 0 and hostSkew 2
// it is 1 * 2 = 2. The 64-bit interval makes the product 64-bit too.
std::int64_t HeartbeatTask::allowedDelay(int poll, int hostSkew, int defaultSkew) {
  // A poll of 0 would flap the heartbeat between reports.
  std::int64_t interval = poll < 1 ? 1 : poll;
  int skew = hostSkew >= 1 ? hostSkew : defaultSkew;
  return interval * (skew < 1 ? 1 : skew);
}

std::int64_t HeartbeatTask::defaultClock() { return static_cast<std::int64_t>(time(nullptr)); }

void HeartbeatTask::setDefaultSkew(int skew) {
  dunnel::PooledConnection con = database_.getConnection();
  if (!con)
    THROW(dunnel::SQLException, "%s",
          "Cannot update the acceptable report skew -- database connection not available");
  con->execute("UPDATE ostrane SET skew=?;", skew);
  defaultSkew_ = skew;
}

// Say a host went 1 to 0 and then 0 to 1, both unstored: going backwards sets 1 to 0, then 0 to 1,
// its first value. Forwards, the first record would not match and the second would leave 0.
std::size_t HeartbeatTask::undoUnstored() {
  std::vector<Raised> raised;
  {
    std::lock_guard lock(unstored_->mutex);
    // The swap keeps this lock short and frees it before a host is borrowed. The callback may wait
    // for it while its thread holds host locks, so holding both here could deadlock.
    raised.swap(unstored_->raised);
  }
  // Newest first: a host's events of two checks both unstored leave it as
  // before the first.
  for (auto at = raised.rbegin(); at != raised.rend(); ++at) {
    // A later check or report may have changed it since.
    if (Hosts::WriteBorrow host = hosts_.getForWrite(at->hostid);
        host && host->statusHeartbeat == at->after)
      host->statusHeartbeat = at->before;
    // Done even when the host is gone or has changed. The time must match, so that the entry of a
    // different recovery stays.
    if (at->recovery) {
      auto recovering = recovering_.find(at->hostid);
      if (recovering != recovering_.end() && recovering->second == *at->recovery)
        recovering_.erase(recovering);
    }
  }
  return raised.size();
}

void HeartbeatTask::check(std::int64_t now) {
  std::lock_guard lock(mutex_);
  if (const std::size_t unstored = undoUnstored(); unstored > 0)
    yurn::Error::error(
        "Heartbeat: %zu heartbeat events were not stored, their hosts are checked again\n",
        unstored);
  // Hosts with an active heartbeat event in the database.
  std::unordered_set<std::int64_t> failing;
  {
    // Without a connection the set stays empty, which rules out the second branch below. The block
    // ends the use of the connection before the hosts are walked.
    dunnel::PooledConnection con = database_.getConnection();
    if (con) {
      dunnel::ResultSet &rows = con->executeQuery(
          "SELECT hostid FROM event WHERE active=1 AND event=?;", Event::kTavroHeartbeat);
      while (rows.next()) failing.insert(rows.getLLong(1));
    }
  }
  // A recovery raised at 1000 holds its host back up to 1299 and is dropped at 1300.
  std::erase_if(recovering_, [&](const auto &entry) { return now - entry.second >= kRetry; });
  std::int64_t agent = names_.id(Name::kAgent);
  int defaultSkew = defaultSkew_.load();
  std::size_t deferred = 0;
  hosts_.mapWrite([&](HostObject &host) {
    if (host.status != Config::HostStatus::Active) return;
    std::int64_t allowed = allowedDelay(host.poll, host.serviceSkew, defaultSkew);
    // With allowed 90 and a report at 1000, the host is on time up to 1090 and late from 1091. If
    // the server started at 1050, the failure waits until 1141.
    bool failed;
    if (host.statusHeartbeat == 1 && host.serviceModified + allowed < now &&
        started_ + allowed < now) {
      failed = true;
    } else if (host.statusHeartbeat == 1 && failing.count(host.id) &&
               host.serviceModified >= now - allowed) {
      // A failure whose actions a stop or a crash came before left the
      // heartbeat good: the host recovers only once it reports, and until
      // then is raised again as late.
      auto raised = recovering_.find(host.id);
      if (raised != recovering_.end() && now - raised->second < kRetry) return;
      failed = false;
    } else if (host.statusHeartbeat == 0 && host.serviceModified >= now - allowed) {
      failed = false;
    } else {
      // Nothing to raise: a failed host that is still silent gets no second failure, and a good
      // one is on time or within the delay after the start.
      return;
    }
    // The store holds as many as it may: the host keeps its heartbeat, and
    // a later check raises the event.
    Raised raised{host.id, host.statusHeartbeat, failed ? 0 : 1,
                  failed ? std::nullopt : std::optional<std::int64_t>(now)};
    std::unique_ptr<Event> event = heartbeat(host, agent, now, failed);
    event->heartbeat = raised.after;
    // The callback copies the shared list and the record rather than this, and takes only the
    // list's mutex: waiting for mutex_ could deadlock with a check that waits for a host.
    if (!events_.save(std::move(event), [unstored = unstored_, raised] {
          std::lock_guard lock(unstored->mutex);
          unstored->raised.push_back(raised);
        })) {
      deferred++;
      return;
    }
    host.statusHeartbeat = raised.after;
    // Also needed after 0 to 1: the next check sees a good heartbeat beside a stored failure that
    // may still be active, and would raise the recovery again.
    if (!failed) recovering_[host.id] = now;
  });
  if (deferred > 0)
    yurn::Error::error(
        "Heartbeat: the event store holds as many events as it may, the heartbeat events of %zu "
        "hosts are raised at a later check\n",
        deferred);
}

}  // namespace ostrane
