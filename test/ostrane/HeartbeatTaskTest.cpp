// The agent heartbeat on each database, on an injected clock: late hosts
// fail once and recover at the next check after a report, nothing is late
// before the server has run longer than a host's allowed delay, the default
// skew and a poll of 0, hosts that are not Active, and an active heartbeat
// event left from before a start.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "ActionQueueSupport.hpp"
#include "DatabaseSupport.hpp"
#include "HostsSupport.hpp"
#include "TestSupport.hpp"
#include "core/Event.hpp"
#include "core/Events.hpp"
#include "core/LockWait.hpp"
#include "core/RuleManager.hpp"
#include "exceptions/Exception.hpp"
#include "ostrane/HeartbeatTask.hpp"
#include "thread/Scheduler.hpp"

namespace ostrane {
namespace {

using dunnel::test::Dialect;

// The start of the server.
constexpr std::int64_t kStart = 1800000000;

class HeartbeatTaskTest : public test::HostsFixture {
 protected:
  void SetUp() override {
    HostsFixture::SetUp();
    if (IsSkipped()) return;
    // The watchdog's one worker is held for the test's length: its scheduled
    // checks queue behind and never run, so that every event comes from the
    // test's own checks. One at the clock's start time would take a lost
    // host whose agent the test has report after it for back.
    yurn::Task *busy = watchdog_.task("Busy");
    busy->setWorker([this, released = released_](yurn::Task *) {
      holding_ = true;
      released.wait();
    });
    busy->once(0);
    busy->start();
    ASSERT_TRUE(yurn::test::eventually([&] { return holding_.load(); }));
    rules_ = std::make_unique<RuleManager>(*pool_, observable_, scheduler_, *hosts_);
    events_ = std::make_unique<Events>(*pool_, *queue_, *hosts_, sequence_, *rules_);
  }

  void TearDown() override {
    holder_ = {};
    heartbeat_.reset();
    release_.set_value();
    HostsFixture::TearDown();  // the queue's last stores use the event store
    events_.reset();
    rules_.reset();
  }

  HeartbeatTask &heartbeat() {
    if (!heartbeat_)
      heartbeat_ = std::make_unique<HeartbeatTask>(*pool_, watchdog_, *hosts_, *names_, *events_,
                                                   [this] { return started_; });
    return *heartbeat_;
  }

  // The server gone, and started again at `at` from what its database holds
  // once the database takes rows again: after a stop the hosts' rows were
  // written back, after a crash they are as the queue's writes left them.
  void restart(bool crash, std::int64_t at) {
    heartbeat_.reset();
    // As the server's stop: the event store no longer asks the queue to try
    // its kept events again, so that the queue's last turns end.
    hosts_->stopping();
    if (crash) {
      // What the queue holds by then changes no row the test reads.
      queue_.reset();
      hosts_.reset();
      cache_.reset();
      groups_.reset();
      groupCache_.reset();
      names_.reset();
    } else {
      stop();
    }
    events_.reset();
    rules_.reset();
    if (holder_.held()) take();
    start();
    rules_ = std::make_unique<RuleManager>(*pool_, observable_, scheduler_, *hosts_);
    events_ = std::make_unique<Events>(*pool_, *queue_, *hosts_, sequence_, *rules_);
    hosts_->setLockWait(std::chrono::milliseconds(1000));
    started_ = at;
  }

  // A stored host with a good heartbeat whose agent last reported at
  // reported.
  std::int64_t host(const std::string &name, int status, int poll, int skew,
                    std::int64_t reported) {
    std::unique_ptr<HostObject> h = hosts_->newHost();
    std::int64_t id = h->id;
    h->tavroId = name;
    h->nameId = names_->id(name);
    h->status = status;
    h->poll = poll;
    h->serviceSkew = skew;
    h->serviceModified = reported;
    h->statusHeartbeat = 1;
    EXPECT_TRUE(hosts_->save(std::move(h)));
    drain();
    return id;
  }

  void report(std::int64_t id, std::int64_t at) { hosts_->getForWrite(id)->serviceModified = at; }

  int heartbeatOf(std::int64_t id) { return hosts_->getForRead(id)->statusHeartbeat; }

  // The stored heartbeat events in order: host, state, and the time of a
  // failure (a recovery's may come from a scheduled check).
  std::vector<std::tuple<long long, int, long long>> stored() {
    drain();
    std::vector<std::tuple<long long, int, long long>> seen;
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &r = con->executeQuery(
        "SELECT hostid, state, collectedsec FROM event WHERE event=? ORDER BY id;",
        Event::kTavroHeartbeat);
    while (r.next())
      seen.emplace_back(r.getLLong(1), r.getInt(2), r.getInt(2) ? r.getLLong(3) : -1);
    return seen;
  }

  std::string failure(std::int64_t hostId) {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &r =
        con->executeQuery("SELECT message FROM event WHERE hostid=? AND state=1;", hostId);
    return r.next() ? r.getText(1).value_or("NULL") : "none";
  }

  long long count(const std::string &sql) {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &r = con->executeQuery(sql);
    return r.next() ? r.getLLong(1) : -1;
  }

  // A rule that fires for every event, and an event store that keeps kept
  // events at most whose actions wait.
  void alerting(std::size_t kept = Events::kUnqueued) {
    execute(
        "INSERT INTO rule (id, created_at, updated_at, description, active, operator) VALUES "
        "(7000, 1, 1, 'all', 1, 1);"
        "INSERT INTO actionrow (id, ruleid, action, repetition, timeout) VALUES "
        "(7001, 7000, 1, 0, 0);");
    events_.reset();
    rules_ = std::make_unique<RuleManager>(*pool_, observable_, scheduler_, *hosts_);
    events_ = std::make_unique<Events>(*pool_, *queue_, *hosts_, sequence_, *rules_, kept);
    hosts_->setLockWait(std::chrono::milliseconds(1000));
  }

  // The database refuses rows of actionqueue until take(): another session
  // holds it.
  void refuse() { holder_.hold(*pool_, GetParam()); }
  void take() { holder_.letGo(); }

  yurn::Scheduler scheduler_{2};
  std::promise<void> release_;
  const std::shared_future<void> released_ = release_.get_future().share();
  std::atomic<bool> holding_{false};
  yurn::Scheduler watchdog_{1};
  std::unique_ptr<RuleManager> rules_;
  std::unique_ptr<Events> events_;
  std::unique_ptr<HeartbeatTask> heartbeat_;
  test::ActionQueueHold holder_;
  // The start of the server, the time its clock gives.
  std::int64_t started_ = kStart;
};

TEST_P(HeartbeatTaskTest, StartUpReadsTheDefaultSkewAndStartsTheWatchdog) {
  EXPECT_EQ(3, heartbeat().getDefaultSkew());
  const yurn::Task *task = heartbeat().task();
  ASSERT_NE(nullptr, task);
  EXPECT_STREQ("Tavro Watchdog", task->getName());
  EXPECT_EQ(5, task->getInterval());
  EXPECT_EQ(0, task->nextRun() % 5);

  heartbeat().setDefaultSkew(7);
  EXPECT_EQ(7, heartbeat().getDefaultSkew());
  EXPECT_EQ(7, count("SELECT skew FROM ostrane;"));

  execute("DELETE FROM ostrane;");
  EXPECT_EQ("Cannot initialize the acceptable report skew", yurn::test::messageOf([&] {
              HeartbeatTask(*pool_, watchdog_, *hosts_, *names_, *events_);
            }));
}

TEST_P(HeartbeatTaskTest, LateHostsFailOnceAndRecoverAtTheNextCheck) {
  const std::int64_t old = kStart - 1000;
  std::int64_t own = host("own", 0, 30, 3, old);            // 90 s allowed
  std::int64_t byDefault = host("default", 0, 30, 0, old);  // 30 x the default 2
  std::int64_t noPoll = host("nopoll", 0, 0, 0, old);       // 1 x 2
  std::int64_t inactive = host("inactive", 1, 30, 3, old);
  std::int64_t ignored = host("ignored", 2, 30, 3, old);
  std::int64_t onTime = host("ontime", 0, 30, 3, kStart + 60);
  heartbeat().setDefaultSkew(2);

  // Nobody is late before the server has run longer than the allowed delay.
  for (std::int64_t at : {1, 3, 60, 61, 90, 91, 120}) heartbeat().check(kStart + at);
  report(noPoll, kStart + 125);
  heartbeat().check(kStart + 126);
  heartbeat().check(kStart + 127);

  using E = std::tuple<long long, int, long long>;
  EXPECT_EQ((std::vector<E>{{noPoll, 1, kStart + 3},
                            {byDefault, 1, kStart + 61},
                            {own, 1, kStart + 91},
                            {noPoll, 0, -1}}),
            stored());
  EXPECT_EQ(1, heartbeatOf(noPoll));
  EXPECT_EQ(0, heartbeatOf(byDefault));
  EXPECT_EQ(0, heartbeatOf(own));
  for (std::int64_t id : {inactive, ignored, onTime}) EXPECT_EQ(1, heartbeatOf(id));
  // A lost heartbeat stays active until the agent is back.
  EXPECT_EQ(2, count("SELECT COUNT(*) FROM event WHERE active=1;"));
  EXPECT_EQ(
      "No report from Tavro: the network, the host or Tavro is down. Last report was 15 Jan 2027 "
      "07:43:20 +0000",
      failure(own));
}

TEST_P(HeartbeatTaskTest, SurvivingHeartbeatEventIsRecoveredOnce) {
  std::int64_t survivor = host("survivor", 0, 30, 3, kStart + 10);
  execute(
      "INSERT INTO event (id, hostid, serviceid, collectedsec, collectedusec, service_nameid, "
      "servicetype, event, state, action, active) VALUES (" +
      std::to_string(sequence_.next()) + ", " + std::to_string(survivor) + ", 0, 1700000000, 0, " +
      std::to_string(names_->id(Name::kAgent)) + ", 5, 1048576, 1, 1, 1);");

  heartbeat().check(kStart + 20);
  heartbeat().check(kStart + 25);  // before the recovery is stored
  using E = std::tuple<long long, int, long long>;
  EXPECT_EQ((std::vector<E>{{survivor, 1, 1700000000}, {survivor, 0, -1}}), stored());
  EXPECT_EQ(0, count("SELECT COUNT(*) FROM event WHERE active=1;"));
  heartbeat().check(kStart + 30);
  EXPECT_EQ(2u, stored().size());
  EXPECT_EQ(1, heartbeatOf(survivor));
}

// Its watchdog raises a lost agent's event once: when the database refuses
// the event's actions, they are queued once it takes them again.
TEST_P(HeartbeatTaskTest, ALostAgentsAlertIsQueuedOnceTheDatabaseTakesItsActions) {
  alerting();
  std::int64_t lost = host("lost", 0, 30, 3, kStart - 1000);
  refuse();
  testing::internal::CaptureStderr();
  heartbeat().check(kStart + 100);
  using E = std::tuple<long long, int, long long>;
  EXPECT_EQ((std::vector<E>{{lost, 1, kStart + 100}}), stored());
  heartbeat().check(kStart + 105);
  EXPECT_EQ(1u, stored().size());
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(0, heartbeatOf(lost));
  EXPECT_EQ(0, count("SELECT COUNT(*) FROM actionqueue;"));
  take();
  drain();
  EXPECT_EQ(1, count("SELECT COUNT(*) FROM actionqueue WHERE eventid=(SELECT id FROM event);"));
  heartbeat().check(kStart + 110);
  drain();
  EXPECT_EQ(1, count("SELECT COUNT(*) FROM actionqueue;"));
  hosts_->setLockWait(LockWait::kDefault);
}

// A lost agent's heartbeat goes to its host's row with its event's actions:
// a stop or a crash while the database refuses them leaves the row's
// heartbeat good, and the host, still silent after the next start, is
// raised again once the server has run its allowed delay, its alert queued
// once; one whose actions were queued leaves it failed, so that the next
// start raises neither a recovery nor the failure again. Either host
// recovers once when its agent is back.
TEST_P(HeartbeatTaskTest, ALostAgentsAlertIsQueuedOnceAcrossAStopOrACrash) {
  alerting();
  struct Case {
    const char *what;
    bool crash;
    bool refused;
  } cases[] = {
      {"a stop while its actions are refused", false, true},
      {"a crash while its actions are refused", true, true},
      {"a crash after its actions were queued", true, false},
      {"a stop after its actions were queued", false, false},
  };
  using E = std::tuple<long long, int, long long>;
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::int64_t at = started_;
    std::int64_t lost = host("lost" + std::to_string(n++), 0, 30, 3, at - 1000);
    const std::string of = " WHERE hostid=" + std::to_string(lost);
    if (c.refused) refuse();
    testing::internal::CaptureStderr();
    heartbeat().check(at + 100);
    drain();
    EXPECT_EQ(c.refused ? 1 : 0,
              count("SELECT statusheartbeat FROM host WHERE id=" + std::to_string(lost) + ";"));
    restart(c.crash, at + 1000);
    std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.refused ? 1 : 0, heartbeatOf(lost)) << logged;

    // Silent: no recovery, and no failure before the allowed delay.
    testing::internal::CaptureStderr();
    heartbeat().check(at + 1010);
    drain();
    std::vector<E> expected{{lost, 1, at + 100}};
    std::vector<E> seen = stored();
    std::erase_if(seen, [&](const E &e) { return std::get<0>(e) != lost; });
    EXPECT_EQ(expected, seen);
    heartbeat().check(at + 1095);
    drain();
    heartbeat().check(at + 1100);
    drain();
    if (c.refused) expected.push_back({lost, 1, at + 1095});
    seen = stored();
    std::erase_if(seen, [&](const E &e) { return std::get<0>(e) != lost; });
    EXPECT_EQ(expected, seen);
    EXPECT_EQ(1, count("SELECT COUNT(*) FROM actionqueue WHERE eventid IN (SELECT id FROM event" +
                       of + " AND state=1);"));
    EXPECT_EQ(0, heartbeatOf(lost));
    EXPECT_EQ(0, count("SELECT statusheartbeat FROM host WHERE id=" + std::to_string(lost) + ";"));

    // Back: one recovery, which ends every failure.
    report(lost, at + 1101);
    heartbeat().check(at + 1105);
    drain();
    heartbeat().check(at + 1110);
    drain();
    logged = testing::internal::GetCapturedStderr();
    expected.push_back({lost, 0, -1});
    seen = stored();
    std::erase_if(seen, [&](const E &e) { return std::get<0>(e) != lost; });
    EXPECT_EQ(expected, seen) << logged;
    EXPECT_EQ(0, count("SELECT COUNT(*) FROM event" + of + " AND active=1;"));
    EXPECT_EQ(1, count("SELECT statusheartbeat FROM host WHERE id=" + std::to_string(lost) + ";"));
    // Inactive, so that it raises nothing in the next case.
    {
      Hosts::WriteBorrow inactive = hosts_->getForWrite(lost);
      inactive->status = 1;
      hosts_->update(std::move(inactive));
    }
    drain();
  }
  hosts_->setLockWait(LockWait::kDefault);
}

// More agents lost, or back, than the event store keeps events whose
// actions wait: the hosts past its bound keep their heartbeat, and a later
// check raises their events once the database takes the kept ones' actions,
// so that every host's alert is queued once; a host back before its
// deferred failure was raised gets neither event.
TEST_P(HeartbeatTaskTest, MoreAlertsThanTheStoreKeepsAreEachQueuedOnceTheDatabaseTakesThem) {
  constexpr std::size_t kKept = 3;
  alerting(kKept);
  std::vector<std::int64_t> lost;
  for (int i = 0; i < 6; i++) lost.push_back(host("lost" + std::to_string(i), 0, 30, 3, 0));
  std::sort(lost.begin(), lost.end());
  auto withHeartbeat = [&](int good) {
    std::vector<std::int64_t> found;
    for (std::int64_t id : lost)
      if (heartbeatOf(id) == good) found.push_back(id);
    return found;
  };
  // Heartbeat events of each state by host, and those not queued once.
  auto events = [&](int state) {
    std::vector<std::int64_t> hosts;
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &r =
        con->executeQuery("SELECT hostid FROM event WHERE event=? AND state=? ORDER BY hostid;",
                          Event::kTavroHeartbeat, state);
    while (r.next()) hosts.push_back(r.getLLong(1));
    return hosts;
  };
  auto unqueued = [&] {
    return count(
        "SELECT COUNT(*) FROM event WHERE (SELECT COUNT(*) FROM actionqueue WHERE "
        "actionqueue.eventid=event.id) <> 1;");
  };
  refuse();
  testing::internal::CaptureStderr();
  heartbeat().check(kStart + 100);
  drain();
  std::vector<std::int64_t> deferred = withHeartbeat(1);
  EXPECT_EQ(lost.size() - kKept, deferred.size());
  std::int64_t back = deferred.empty() ? lost.front() : deferred.front();
  report(back, kStart + 104);
  heartbeat().check(kStart + 105);
  drain();
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(kKept, events(1).size());
  EXPECT_NE(logged.find("Heartbeat: the event store holds as many events as it may, the heartbeat "
                        "events of 3 hosts are raised at a later check"),
            std::string::npos)
      << logged;
  take();
  drain();
  heartbeat().check(kStart + 110);
  drain();
  std::vector<std::int64_t> failed;
  for (std::int64_t id : lost)
    if (id != back) failed.push_back(id);
  std::sort(failed.begin(), failed.end());
  EXPECT_EQ(failed, events(1));
  EXPECT_EQ(0, unqueued());
  EXPECT_EQ(1, heartbeatOf(back));
  EXPECT_EQ(failed, withHeartbeat(0));

  // Back, all of them at once.
  refuse();
  for (std::int64_t id : lost) report(id, kStart + 200);
  testing::internal::CaptureStderr();
  heartbeat().check(kStart + 205);
  drain();
  heartbeat().check(kStart + 210);
  drain();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(kKept, events(0).size());
  EXPECT_EQ(failed.size() - kKept, withHeartbeat(0).size());
  take();
  drain();
  heartbeat().check(kStart + 215);
  drain();
  EXPECT_EQ(failed, events(0));
  EXPECT_EQ(failed, events(1));
  EXPECT_EQ(0, unqueued());
  EXPECT_EQ(lost, withHeartbeat(1));
  hosts_->setLockWait(LockWait::kDefault);
}

// A heartbeat event the store takes but does not store (its insert
// refused, no connection free) leaves its host as if it had not been
// raised: a later check raises it again once the database takes rows, and
// its action is queued once; a host whose agent reports again before that
// gets no event at all, and a recovery not stored is raised at the next
// check, not kRetry later.
TEST_P(HeartbeatTaskTest, AHeartbeatEventNotStoredIsRaisedAgainAtALaterCheck) {
  alerting();
  const Dialect dialect = GetParam();
  std::int64_t lost = host("lost", 0, 30, 3, kStart - 1000);
  std::int64_t back = host("back", 0, 30, 3, kStart - 1000);
  std::vector<dunnel::PooledConnection> held;
  struct Case {
    const char *what;
    std::function<void()> refuse, take;
  } cases[] = {
      {"the event's insert refused",
       [&] { execute(dunnel::test::refusing(dialect, "refuse", "INSERT", "event")); },
       [&] { execute(dunnel::test::notRefusing(dialect, "refuse", "event")); }},
      {"no connection free", [&] { held = dunnel::test::everyConnection(*pool_); },
       [&] { held.clear(); }},
  };
  using E = std::tuple<long long, int, long long>;
  std::int64_t at = kStart + 100;
  std::vector<E> expected;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.refuse();
    testing::internal::CaptureStderr();
    heartbeat().check(at);
    drain();
    c.take();
    std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(expected, stored()) << logged;
    report(back, at + 3);
    testing::internal::CaptureStderr();
    heartbeat().check(at + 5);
    drain();
    heartbeat().check(at + 10);
    drain();
    logged = testing::internal::GetCapturedStderr();
    expected.push_back({lost, 1, at + 5});
    EXPECT_EQ(expected, stored()) << logged;
    EXPECT_EQ(0, heartbeatOf(lost));
    EXPECT_EQ(1, heartbeatOf(back));

    // Back, its recovery refused.
    report(lost, at + 12);
    c.refuse();
    testing::internal::CaptureStderr();
    heartbeat().check(at + 15);
    drain();
    c.take();
    heartbeat().check(at + 20);
    drain();
    heartbeat().check(at + 25);
    drain();
    logged = testing::internal::GetCapturedStderr();
    expected.push_back({lost, 0, -1});
    EXPECT_EQ(expected, stored()) << logged;
    EXPECT_EQ(1, heartbeatOf(lost));
    EXPECT_EQ(0, count("SELECT COUNT(*) FROM event WHERE active=1;"));
    EXPECT_EQ(0, count("SELECT COUNT(*) FROM event WHERE (SELECT COUNT(*) FROM actionqueue WHERE "
                       "actionqueue.eventid=event.id) <> 1;"));
    EXPECT_EQ(0, count("SELECT COUNT(*) FROM actionqueue WHERE eventid NOT IN (SELECT id FROM "
                       "event);"));
    // Late again for the next case.
    report(back, at + 26);
    at += 1000;
    report(lost, at - 1000);
  }
  hosts_->setLockWait(LockWait::kDefault);
}

INSTANTIATE_TEST_SUITE_P(Databases, HeartbeatTaskTest,
                         testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
