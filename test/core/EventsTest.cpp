// The event store on each database: which stored events a new one ends,
// whether it is stored active, which events are dropped, the counters, the
// rules applied after the store, and the pruning of the event filter.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DatabaseProxy.hpp"
#include "EventsSupport.hpp"
#include "PortSupport.hpp"
#include "SQLException.hpp"
#include "TestSupport.hpp"
#include "core/ServiceGroupObject.hpp"
#include "thread/Operation.hpp"
#include "thread/OperationQueue.hpp"

namespace ostrane {
namespace {

using dunnel::test::Dialect;

class EventsTest : public test::EventsFixture {
 protected:
  // Active events of the seed, one per line of the case table's "ends".
  static constexpr const char *kActive =
      "INSERT INTO event (id, hostid, service_nameid, event, state, active) VALUES "
      "(5001, 1000, 910, 8, 1, 1), (5002, 1000, 910, 4, 1, 1), (5003, 1000, 911, 8, 1, 1), "
      "(5004, 1001, 910, 8, 1, 1), (5005, 1000, 910, 1048576, 1, 1), "
      "(5006, 1000, 910, 8, 1, 0);"
      "INSERT INTO eventfilter (eventid, userid) VALUES (5001, 7), (5004, 7), (5006, 7), "
      "(9999, 7);";

  void SetUp() override {
    EventsFixture::SetUp();
    if (IsSkipped()) return;
    // A rule that fires for every event, so that each stored event queues
    // one action.
    seed(
        "INSERT INTO rule (id, created_at, updated_at, description, active, operator) VALUES "
        "(7000, 1, 1, 'all', 1, 1);"
        "INSERT INTO actionrow (id, ruleid, action, repetition, timeout) VALUES "
        "(7001, 7000, 1, 0, 0);");
    build();
  }

  int hostEvents(std::int64_t host) { return hosts_->getForRead(host)->events; }

  // Holds the queue's thread until open() and returns the opening; what is
  // queued meanwhile waits behind it.
  std::shared_future<void> closeQueue() {
    auto opened = std::make_shared<std::promise<void>>();
    std::shared_future<void> opening = opened->get_future().share();
    opened_ = opened;
    std::atomic<bool> held = false;
    queue_->add(std::make_unique<yurn::Operation>([opening, &held] {
      held = true;
      opening.wait();
    }));
    queue_->invoke();
    EXPECT_TRUE(yurn::test::eventually([&] { return held.load(); }));
    return opening;
  }
  void openQueue() { opened_->set_value(); }

  // store() of each event on a thread of its own while the queue is held,
  // so that all go in one batch; their results in the events' order. The
  // first saved events are handed by save(), as the watchdog's, and have
  // none.
  std::vector<bool> storeTogether(const std::vector<Event> &events,
                                  std::chrono::milliseconds hold = {}, Events *store = nullptr,
                                  std::size_t saved = 0) {
    if (!store) store = events_.get();
    closeQueue();
    std::vector<std::future<bool>> results;
    for (const Event &e : events) {
      // One after the other, so that they queue in order.
      const int before = queue_->size();
      if (saved > 0) {
        saved--;
        store->save(std::make_unique<Event>(e));
      } else {
        results.push_back(std::async(
            std::launch::async, [store, e] { return store->store(std::make_unique<Event>(e)); }));
      }
      EXPECT_TRUE(yurn::test::eventually([&] { return queue_->size() > before; }));
    }
    std::this_thread::sleep_for(hold);
    openQueue();
    std::vector<bool> stored;
    for (std::future<bool> &r : results) stored.push_back(r.get());
    return stored;
  }

  std::shared_ptr<std::promise<void>> opened_;
  // In front of the database for a test that builds the model over it; it
  // outlives the model, which the fixture stops after the test.
  std::unique_ptr<dunnel::test::DatabaseProxy> proxy_;
  int serviceEvents(std::int64_t host, std::int64_t service) {
    return hosts_->getForRead(host)->getServiceByNameId(service)->events;
  }
};

TEST_P(EventsTest, NewEventEndsWhatItSupersedes) {
  constexpr int kFailed = Event::kFailed, kSucceeded = Event::kSucceeded,
                kChanged = Event::kChanged;
  struct Case {
    const char *what;
    Event event;
    bool stored;
    int active;  // of the new row
    std::set<long long> stillActive;
  } cases[] = {
      {"a failure the status has is active",
       event(test::kH1, test::kSvcA, kFailed, 0x8),
       true,
       1,
       {5001, 5002, 5003, 5004, 5005}},
      {"a failure the status lost is not",
       event(test::kH1, test::kSvcA, kFailed, 0x2),
       true,
       0,
       {5001, 5002, 5003, 5004, 5005}},
      {"a change ends nothing",
       event(test::kH1, test::kSvcA, kChanged, 0x8),
       true,
       0,
       {5001, 5002, 5003, 5004, 5005}},
      {"a success ends its bit on its service",
       event(test::kH1, test::kSvcA, kSucceeded, 0x8),
       true,
       0,
       {5002, 5003, 5004, 5005}},
      {"an action ends its service's",
       event(test::kH1, test::kSvcA, kChanged, Event::kAction),
       true,
       0,
       {5003, 5004}},
      {"an instance ends its host's",
       event(test::kH1, test::kSvcB, kFailed, Event::kTavroInstance),
       true,
       0,
       {5004}},
      {"a lost heartbeat is active",
       event(test::kH2, test::kSvcA, kFailed, Event::kTavroHeartbeat),
       true,
       1,
       {5001, 5002, 5003, 5004, 5005}},
      {"a lost heartbeat ends the one whose actions a stop came before",
       event(test::kH1, test::kSvcA, kFailed, Event::kTavroHeartbeat),
       true,
       1,
       {5001, 5002, 5003, 5004}},
      {"a regained heartbeat ends the lost one",
       event(test::kH1, test::kSvcA, kSucceeded, Event::kTavroHeartbeat),
       true,
       0,
       {5001, 5002, 5003, 5004}},
      {"a service without a row drops it",
       event(test::kH2, 913, kFailed, 0x8),
       false,
       0,
       {5001, 5002, 5003, 5004, 5005}},
      {"a host not cached drops it",
       event(4242, test::kSvcA, kFailed, 0x8),
       false,
       0,
       {5001, 5002, 5003, 5004, 5005}},
  };
  // Host h2 has svc 913 in memory only, as before its first synchronisation.
  hosts_->getForWrite(test::kH2)->addService(913);
  for (Case &c : cases) {
    SCOPED_TRACE(c.what);
    execute("DELETE FROM event; DELETE FROM eventfilter; DELETE FROM actionqueue;");
    execute(kActive);
    int before = hosts_->has(c.event.hostid) ? hostEvents(c.event.hostid) : 0;
    c.event.message =
        c.stored && c.active ? std::optional<std::string>("it's \"down\"") : std::nullopt;
    events_->save(std::make_unique<Event>(c.event));
    drain();
    std::set<long long> fresh = idSet(
        "SELECT id FROM event WHERE id NOT IN (5001, 5002, 5003, "
        "5004, 5005, 5006)");
    ASSERT_EQ(fresh.size(), c.stored ? 1u : 0u);
    std::set<long long> active = idSet("SELECT id FROM event WHERE active=1");
    if (c.stored) {
      long long id = *fresh.begin();
      dunnel::PooledConnection con = pool_->getConnectionOrException();
      dunnel::ResultSet &r = con->executeQuery(
          "SELECT hostid, serviceid, collectedsec, collectedusec, service_nameid, servicetype, "
          "event, state, message, active FROM event WHERE id=?",
          id);
      ASSERT_TRUE(r.next());
      EXPECT_EQ(r.getLLong(1), c.event.hostid);
      EXPECT_EQ(
          r.getLLong(2),
          hosts_->getForRead(c.event.hostid)->getServiceByNameId(c.event.serviceNameId)->id());
      EXPECT_EQ(r.getLLong(3), 1700000000);
      EXPECT_EQ(r.getLLong(4), 250);
      EXPECT_EQ(r.getLLong(5), c.event.serviceNameId);
      EXPECT_EQ(r.getInt(6), 3);
      EXPECT_EQ(r.getInt(7), c.event.event);
      EXPECT_EQ(r.getInt(8), c.event.state);
      EXPECT_EQ(r.getText(9), c.event.message);
      EXPECT_EQ(r.getInt(10), c.active);
      if (c.active) active.erase(id);
      // The rules saw the stored event, with its id.
      EXPECT_EQ(actionQueue().size(), 1u);
      EXPECT_EQ(std::get<1>(*actionQueue().begin()), id);
      EXPECT_EQ(hostEvents(c.event.hostid), before + 1);
    } else {
      EXPECT_TRUE(actionQueue().empty());
      if (hosts_->has(c.event.hostid)) EXPECT_EQ(hostEvents(c.event.hostid), before);
    }
    EXPECT_EQ(active, c.stillActive);
    // Only the filter rows of active events stay.
    std::set<long long> filtered;
    for (long long id : {5001, 5004})
      if (c.stillActive.count(id)) filtered.insert(id);
    EXPECT_EQ(idSet("SELECT eventid FROM eventfilter"), filtered);
  }
}

TEST_P(EventsTest, StoredEventsCountOnHostAndService) {
  int host = hostEvents(test::kH1), a = serviceEvents(test::kH1, test::kSvcA),
      b = serviceEvents(test::kH1, test::kSvcB);
  for (int i = 0; i < 3; i++)
    events_->save(std::make_unique<Event>(event(test::kH1, test::kSvcA, Event::kChanged, 0x8)));
  events_->save(std::make_unique<Event>(event(test::kH1, 999, Event::kChanged, 0x8)));
  drain();
  EXPECT_EQ(hostEvents(test::kH1), host + 3);
  EXPECT_EQ(serviceEvents(test::kH1, test::kSvcA), a + 3);
  EXPECT_EQ(serviceEvents(test::kH1, test::kSvcB), b);
  // Queued in order, each with an id of its own.
  EXPECT_EQ(idSet("SELECT id FROM event").size(), 3u);
}

TEST_P(EventsTest, FailedInsertIsLoggedAndTheRulesStillRun) {
  execute("DROP TABLE event");
  testing::internal::CaptureStderr();
  events_->save(std::make_unique<Event>(event(test::kH1, test::kSvcA, Event::kFailed, 0x8)));
  drain();
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("Event: database insert failed (hostid=1000, serviceid=3000)"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("Event: cannot update the event filter"), std::string::npos) << logged;
  EXPECT_EQ(hostEvents(test::kH1), 0);
  // The rules ran without a stored row, the event's id perhaps 0.
  EXPECT_EQ(actionQueue().size(), 1u);
}

// A saved event the store did not store is told to its producer once, and
// meets no rules then: its producer raises it again. One of a lost commit
// is told only once the commit is found rolled back, never while its
// outcome is not known nor when it was committed after all.
TEST_P(EventsTest, ASavedEventNotStoredIsToldToItsProducerOnce) {
  const Dialect dialect = GetParam();
  using Loss = dunnel::test::DatabaseProxy::Loss;
  struct Case {
    const char *what;
    Loss loss;
    bool refused;
    bool noConnection;
    bool onDisk;
  } cases[] = {
      {"stored", Loss::None, false, false, true},
      {"its insert refused", Loss::None, true, false, false},
      {"no connection free", Loss::None, false, true, false},
      {"its commit lost on its way", Loss::Request, false, false, false},
      {"its commit's answer lost", Loss::Answer, false, false, true},
  };
  for (const Case &c : cases) {
    if (c.loss != Loss::None && dialect == Dialect::SQLite) continue;  // no connection to lose
    SCOPED_TRACE(c.what);
    execute("DELETE FROM actionqueue; DELETE FROM event;");
    std::optional<dunnel::test::DatabaseProxy> proxy;
    std::unique_ptr<dunnel::ConnectionPool> pool;
    std::optional<Events> proxied;
    Events *store = events_.get();
    if (c.loss != Loss::None) {
      proxy.emplace(database_->url(), yurn::test::listenPort());
      ASSERT_NE(proxy->port(), 0);
      pool = dunnel::test::startedPool(proxy->url(), 1, 4);
      store = &proxied.emplace(*pool, *queue_, *hosts_, sequence_, *rules_);
      proxy->loseNextCommit(c.loss, true);
    }
    if (c.refused) execute(dunnel::test::refusing(dialect, "refuse", "INSERT", "event"));
    std::vector<dunnel::PooledConnection> held;
    if (c.noConnection) held = dunnel::test::everyConnection(*pool_);
    std::atomic<int> told = 0;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(
        store->save(std::make_unique<Event>(event(test::kH1, test::kSvcA, Event::kFailed, 0x8)),
                    [&] { told++; }));
    drain();
    held.clear();
    if (c.refused) execute(dunnel::test::notRefusing(dialect, "refuse", "event"));
    if (proxy) {
      EXPECT_EQ(told.load(), 0);
      EXPECT_TRUE(yurn::test::eventually([&] { return proxy->lost(); }));
      // The next batch learns the outcome.
      proxy->setAway(false);
      EXPECT_TRUE(store->store(
          std::make_unique<Event>(event(test::kH2, test::kSvcA, Event::kFailed, 0x8))));
    }
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(told.load(), c.onDisk ? 0 : 1) << logged;
    EXPECT_EQ(idSet("SELECT id FROM event WHERE hostid=1000").size(), c.onDisk ? 1u : 0u);
    EXPECT_EQ(idSet("SELECT eventid FROM actionqueue WHERE eventid NOT IN (SELECT id FROM event)"),
              std::set<long long>{});
  }
}

// A store that waits says whether the database took the event; one it did
// not take meets the rules only when it is handed again.
TEST_P(EventsTest, StoreWaitsAndSaysWhetherTheDatabaseTookTheEvent) {
  EXPECT_TRUE(
      events_->store(std::make_unique<Event>(event(test::kH1, test::kSvcA, Event::kFailed, 0x8))));
  EXPECT_EQ(idSet("SELECT id FROM event").size(), 1u);
  EXPECT_EQ(actionQueue().size(), 1u);
  // A service the host does not have: dropped, nothing to send again.
  EXPECT_TRUE(events_->store(std::make_unique<Event>(event(test::kH1, 999, Event::kFailed, 0x8))));
  EXPECT_EQ(idSet("SELECT id FROM event").size(), 1u);

  execute("DELETE FROM actionqueue; DROP TABLE event");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(
      events_->store(std::make_unique<Event>(event(test::kH1, test::kSvcA, Event::kFailed, 0x8))));
  std::string logged = testing::internal::GetCapturedStderr();
  // Looked up first, as it may have been stored before.
  EXPECT_NE(logged.find("Event: cannot look up 1 events sent again, they are not stored"),
            std::string::npos)
      << logged;
  EXPECT_EQ(actionQueue().size(), 0u);
}

// On SQLite at the stop, once a batch has waited its whole bound in vain
// for the one write lock, another process holds it: the batches after it
// wait only what is left of the stop's bound, not a whole one each.
TEST_P(EventsTest, OnSQLiteOneBatchFailingAtTheStopSpendsItsBound) {
  if (GetParam() != Dialect::SQLite) GTEST_SKIP() << "rows are held one by one";
  const auto wait = std::chrono::milliseconds(1500);
  hosts_->setLockWait(std::chrono::milliseconds(1));
  hosts_->stopping();
  hosts_->setLockWait(wait);
  dunnel::PooledConnection writer = pool_->getConnectionOrException();
  writer->beginTransaction();
  testing::internal::CaptureStderr();
  const auto begun = std::chrono::steady_clock::now();
  for (std::int64_t service : {test::kSvcA, test::kSvcB, test::kSvcA})
    EXPECT_FALSE(
        events_->store(std::make_unique<Event>(event(test::kH1, service, Event::kFailed, 0x8))));
  const auto took = std::chrono::steady_clock::now() - begun;
  const std::string logged = testing::internal::GetCapturedStderr();
  writer->rollback();
  writer = {};
  // One whole wait, then none: three would take three.
  EXPECT_LT(took, 2 * wait) << logged;
  EXPECT_TRUE(idSet("SELECT id FROM event").empty());
}

// Rows that another session holds cost a batch one lock bound in all, not
// one per event that meets one of them (the rows its events end, the ids its
// rows take, the action row its rules queue for): once a statement has
// waited in vain, those after it wait only what is left of the bound, and
// at the stop no more than what is left of the stop's. An event whose row
// is held, or whose action's, is answered unstored, to be sent again; the
// others are stored.
TEST_P(EventsTest, RowsHeldElsewhereCostABatchOneBoundInAll) {
  if (GetParam() == Dialect::SQLite) GTEST_SKIP() << "one write lock, taken as the batch begins";
  using std::chrono::milliseconds;
  // Events meeting held rows, after one and before one that meet none, but
  // for the rules' row, which every event meets.
  constexpr int kHeld = 6;
  enum class Meets { EndedRows, InsertedIds, RulesRow };
  const struct {
    const char *what;
    Meets meets;
    bool stop;  // the stop's bound is then 1 s and the lock wait 10 s, else 4 s
  } cases[] = {
      {"the rows its events end", Meets::EndedRows, false},
      {"the ids its rows take", Meets::InsertedIds, false},
      {"the action row of its rules", Meets::RulesRow, false},
      // Last, as the stop stays.
      {"at the stop", Meets::EndedRows, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Active rows of one bit each on h1's svcA, and one on h2's.
    std::string rows;
    for (int i = 0; i < kHeld; i++)
      rows +=
          "(" + std::to_string(5000 + i) + ", 1000, 910, " + std::to_string(1 << i) + ", 1, 1), ";
    execute(
        "DELETE FROM actionqueue; DELETE FROM event;"
        "INSERT INTO event (id, hostid, service_nameid, event, state, active) VALUES " +
        rows + "(5100, 1001, 910, 128, 1, 1);");
    if (c.stop) {
      hosts_->setLockWait(milliseconds(1000));
      hosts_->stopping();
    }
    hosts_->setLockWait(c.stop ? milliseconds(10000) : milliseconds(4000));
    // A succeeded event ends the rows of its bit, a changed one none.
    std::vector<Event> batch;
    for (int i = 0; i < kHeld + 2; i++) {
      if (c.meets != Meets::EndedRows)
        batch.push_back(event(test::kH1, test::kSvcB, Event::kChanged, 0x8));
      else if (i == 0 || i == kHeld + 1)
        batch.push_back(event(test::kH2, test::kSvcA, Event::kSucceeded, 128));
      else
        batch.push_back(event(test::kH1, test::kSvcA, Event::kSucceeded, 1 << (i - 1)));
      batch.back().collectedusec = i;
    }
    // Every event meets the rules' row: none can queue its action.
    std::vector<bool> expected(batch.size(), false);
    if (c.meets != Meets::RulesRow) expected.front() = expected.back() = true;
    dunnel::PooledConnection holder = pool_->getConnectionOrException();
    holder->beginTransaction();
    if (c.meets == Meets::EndedRows) {
      // One by one, so that MySQL locks no row nor gap beside them.
      for (int i = 0; i < kHeld; i++)
        holder->executeQuery("SELECT id FROM event WHERE id=? FOR UPDATE", 5000 + i);
    } else if (c.meets == Meets::InsertedIds) {
      // The batch's events take the ids after this one, in their order.
      const std::int64_t taken = sequence_.next();
      for (int i = 1; i <= kHeld; i++)
        holder->execute("INSERT INTO event (id, hostid, active) VALUES (?, 0, 0);", taken + 1 + i);
    } else {
      holder->executeQuery("SELECT id FROM actionrow WHERE id=7001 FOR UPDATE");
    }
    testing::internal::CaptureStderr();
    const auto begun = std::chrono::steady_clock::now();
    const std::vector<bool> stored = storeTogether(batch);
    const auto took = std::chrono::steady_clock::now() - begun;
    const std::string logged = testing::internal::GetCapturedStderr();
    holder->rollback();
    holder = {};
    // Under two bounds, and under the lock wait at the stop: a whole one per
    // held row would take six.
    EXPECT_LT(took, milliseconds(7000)) << logged;
    EXPECT_EQ(stored, expected) << logged;
    std::set<long long> answered;
    for (std::size_t i = 0; i < batch.size(); i++)
      if (stored[i]) answered.insert(static_cast<long long>(i));
    EXPECT_EQ(idSet("SELECT collectedusec FROM event WHERE collectedsec IS NOT NULL"), answered);
    if (c.meets == Meets::EndedRows)
      EXPECT_EQ(idSet("SELECT id FROM event WHERE active=1"),
                (std::set<long long>{5000, 5001, 5002, 5003, 5004, 5005}));
  }
}

// An event's actions go with it. When the database cannot queue them (a
// lock another session holds on actionqueue, a refused row), the event is
// not stored and is answered so, to be sent again: stored, it was
// acknowledged with its alert lost for good. Sent again, it is stored with
// each of its actions once. The others of its batch are stored with theirs,
// and one no rule fires for is stored also while actionqueue is locked.
TEST_P(EventsTest, AnEventWhoseActionsCannotBeQueuedIsNotStoredAndSentAgainQueuesThemOnce) {
  const Dialect dialect = GetParam();
  // A mail and a program for h1's svcA, a chat message for svcB, nothing
  // for h2.
  execute(
      "UPDATE rule SET active=0 WHERE id=7000;"
      "INSERT INTO rule (id, created_at, updated_at, description, active, operator) VALUES "
      "(7100, 1, 1, 'a', 1, 0), (7200, 1, 1, 'b', 1, 0);"
      "INSERT INTO rulerow (id, ruleid) VALUES (7110, 7100), (7210, 7200);"
      "INSERT INTO rulerowhost (rulerowid, hostid) VALUES (7110, 1000);"
      "INSERT INTO rulerowservice (rulerowid, service_nameid) VALUES (7110, 910), (7210, 911);"
      "INSERT INTO actionrow (id, ruleid, action, repetition, timeout) VALUES "
      "(7101, 7100, 1, 0, 0), (7102, 7100, 4, 0, 0), (7201, 7200, 3, 0, 0);");
  build();
  hosts_->setLockWait(std::chrono::milliseconds(1000));
  auto refuse = [&](const char *when) {
    return dunnel::test::pick<std::string>(
        dialect,
        std::string("CREATE TRIGGER refuse BEFORE INSERT ON actionqueue FOR EACH ROW WHEN ") +
            when + " BEGIN SELECT RAISE(ABORT, 'refused'); END;",
        "", "");
  };
  struct Case {
    const char *what;
    std::string trigger;            // SQLite
    std::vector<std::string> held;  // by another session, elsewhere
    std::vector<bool> stored;
  } cases[] = {
      {"actionqueue refused whole",
       refuse("1"),
       {dialect == Dialect::PostgreSQL ? "LOCK TABLE actionqueue IN SHARE MODE"
                                       // InnoDB locks the end of the empty table.
                                       : "SELECT actionrowid FROM actionqueue FOR UPDATE"},
       {false, false, true}},
      {"the program's row refused",
       refuse("NEW.actionrowid=7102"),
       {"SELECT id FROM actionrow WHERE id=7102 FOR UPDATE"},
       {false, true, true}},
  };
  using Rows = std::set<std::pair<long long, long long>>;
  // (actionrowid, eventid) of the queue, and what the events stored raise.
  auto queued = [&] {
    Rows rows;
    for (const auto &row : actionQueue()) rows.emplace(std::get<0>(row), std::get<1>(row));
    return rows;
  };
  auto actionsOf = [&](const std::vector<bool> &stored) {
    Rows rows;
    auto idOf = [&](int usec) {
      return ids("SELECT id FROM event WHERE collectedusec=" + std::to_string(usec)).front();
    };
    if (stored[0]) rows.insert({{7101, idOf(0)}, {7102, idOf(0)}});
    if (stored[1]) rows.insert({7201, idOf(1)});
    return rows;
  };
  const std::vector<Event> batch = {event(test::kH1, test::kSvcA, Event::kFailed, 0x8),
                                    event(test::kH1, test::kSvcB, Event::kFailed, 0x8),
                                    event(test::kH2, test::kSvcA, Event::kFailed, 0x8)};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    execute("DELETE FROM actionqueue; DELETE FROM event;");
    std::vector<Event> sent = batch;
    for (std::size_t i = 0; i < sent.size(); i++) sent[i].collectedusec = static_cast<int>(i);
    const int counted = hostEvents(test::kH1) + hostEvents(test::kH2);
    dunnel::PooledConnection holder = pool_->getConnectionOrException();
    if (dialect == Dialect::SQLite) {
      execute(c.trigger);
    } else {
      holder->beginTransaction();
      for (const std::string &sql : c.held) holder->execute(sql);
    }
    testing::internal::CaptureStderr();
    const std::vector<bool> stored = storeTogether(sent);
    const std::string logged = testing::internal::GetCapturedStderr();
    if (dialect == Dialect::SQLite)
      execute("DROP TRIGGER refuse;");
    else
      holder->rollback();
    holder = {};
    EXPECT_EQ(stored, c.stored) << logged;
    std::set<long long> answered;
    for (std::size_t i = 0; i < sent.size(); i++)
      if (stored[i]) answered.insert(static_cast<long long>(i));
    EXPECT_EQ(idSet("SELECT collectedusec FROM event"), answered);
    EXPECT_EQ(queued(), actionsOf(stored));
    EXPECT_NE(logged.find("Event: rules processing failed (hostid=1000, serviceid=3000), the "
                          "event is not stored -- SQLException: "),
              std::string::npos)
        << logged;
    // The agents send again what was not stored.
    for (std::size_t i = 0; i < sent.size(); i++)
      if (!stored[i]) EXPECT_TRUE(events_->store(std::make_unique<Event>(sent[i])));
    EXPECT_EQ(ids("SELECT collectedusec FROM event ORDER BY collectedusec"),
              (std::vector<long long>{0, 1, 2}));
    EXPECT_EQ(queued(), actionsOf({true, true, true}));
    EXPECT_EQ(hostEvents(test::kH1) + hostEvents(test::kH2) - counted, 3);
  }
  hosts_->setLockWait(LockWait::kDefault);
}

// The watchdog's events have no one to send them again: one whose actions
// the database refuses is stored and kept, and its actions are queued once
// the database takes them, once; one whose row is gone meanwhile is
// forgotten, and those still kept at the stop are counted there.
TEST_P(EventsTest, ASavedEventWhoseActionsCannotBeQueuedQueuesThemOnceTheDatabaseTakesThem) {
  const Dialect dialect = GetParam();
  hosts_->setLockWait(std::chrono::milliseconds(1000));
  dunnel::PooledConnection holder;
  auto refuse = [&] {
    if (dialect == Dialect::SQLite) {
      execute(
          "CREATE TRIGGER refuse BEFORE INSERT ON actionqueue FOR EACH ROW BEGIN SELECT "
          "RAISE(ABORT, 'refused'); END;");
      return;
    }
    holder = pool_->getConnectionOrException();
    holder->beginTransaction();
    // InnoDB locks the end of the table's index.
    holder->execute(dialect == Dialect::PostgreSQL
                        ? "LOCK TABLE actionqueue IN SHARE MODE"
                        : "SELECT actionrowid FROM actionqueue FOR UPDATE");
  };
  auto take = [&] {
    if (dialect == Dialect::SQLite) {
      execute("DROP TRIGGER refuse;");
    } else {
      holder->rollback();
      holder = {};
    }
  };
  auto saved = [&](int usec) {
    Event e = event(test::kH1, test::kSvcA, Event::kFailed, 0x8);
    e.collectedusec = usec;
    events_->save(std::make_unique<Event>(e));
  };
  using Rows = std::set<std::pair<long long, long long>>;
  auto queued = [&] {
    Rows rows;
    for (const auto &row : actionQueue()) rows.emplace(std::get<0>(row), std::get<1>(row));
    return rows;
  };
  // Rule 7000's action for each stored event.
  auto actionsOf = [&] {
    Rows rows;
    for (long long id : ids("SELECT id FROM event")) rows.emplace(7001, id);
    return rows;
  };
  struct Case {
    const char *what;
    bool refused;
    bool deleted;  // the first event's row, while refused
  } cases[] = {
      {"not refused", false, false},
      {"refused for two turns", true, false},
      {"refused, the first row deleted meanwhile", true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    execute("DELETE FROM actionqueue; DELETE FROM event;");
    if (c.refused) refuse();
    testing::internal::CaptureStderr();
    saved(0);
    drain();
    // A second turn while refused: neither is queued, none is lost.
    saved(1);
    drain();
    std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ids("SELECT collectedusec FROM event ORDER BY collectedusec"),
              (std::vector<long long>{0, 1}));
    EXPECT_EQ(logged.find("the event is not stored"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("its actions are queued later") != std::string::npos, c.refused)
        << logged;
    if (c.refused) EXPECT_EQ(queued(), Rows{});
    if (c.deleted) execute("DELETE FROM event WHERE collectedusec=0;");
    if (c.refused) take();
    // The next turn of the queue, with no event of its own.
    drain();
    EXPECT_EQ(queued(), actionsOf());
    // Later turns queue them no second time.
    saved(2);
    drain();
    drain();
    EXPECT_EQ(queued(), actionsOf());
    EXPECT_EQ(actionQueue().size(), c.deleted ? 2u : 3u);
  }
  // Kept until the stop: counted there.
  execute("DELETE FROM actionqueue; DELETE FROM event;");
  refuse();
  saved(0);
  saved(1);
  drain();
  hosts_->stopping();
  testing::internal::CaptureStderr();
  build();
  const std::string logged = testing::internal::GetCapturedStderr();
  take();
  EXPECT_NE(logged.find("Event: the actions of 2 stored events were never queued, the database "
                        "refused them until the stop"),
            std::string::npos)
      << logged;
  EXPECT_EQ(queued(), Rows{});
  hosts_->setLockWait(LockWait::kDefault);
}

// A watchdog's event writes the heartbeat it moves its host to into the
// host's row with its actions, both or neither, and nothing else writes it
// (a host's own write leaves it): while the database refuses the actions the
// row keeps the heartbeat before the event. An older event whose actions go
// after a newer one's, the database having refused them alone, leaves the
// newer's heartbeat.
TEST_P(EventsTest, AHeartbeatGoesToTheHostsRowWithItsEventsActions) {
  const Dialect dialect = GetParam();
  hosts_->setLockWait(std::chrono::milliseconds(1000));
  // Failures have a rule of their own too, whose rows may be refused alone.
  seed(
      "INSERT INTO rule (id, created_at, updated_at, description, active, operator) VALUES "
      "(7100, 1, 1, 'failures', 1, 0);"
      "INSERT INTO rulerow (id, ruleid) VALUES (7102, 7100);"
      "INSERT INTO rulerowstate (rulerowid, eventstate) VALUES (7102, 1);"
      "INSERT INTO actionrow (id, ruleid, action, repetition, timeout) VALUES "
      "(7101, 7100, 1, 0, 0);");
  build();
  hosts_->setLockWait(std::chrono::milliseconds(1000));
  const std::string failuresRefused = dunnel::test::pick<std::string>(
      dialect,
      "CREATE TRIGGER refuse BEFORE INSERT ON actionqueue FOR EACH ROW WHEN NEW.actionrowid=7101 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;",
      "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN IF NEW.actionrowid=7101 THEN RAISE "
      "EXCEPTION 'refused'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql;"
      "CREATE TRIGGER refuse BEFORE INSERT ON actionqueue FOR EACH ROW EXECUTE FUNCTION "
      "refuse();",
      "CREATE TRIGGER refuse BEFORE INSERT ON actionqueue FOR EACH ROW BEGIN IF "
      "NEW.actionrowid=7101 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='refused'; END IF; "
      "END");
  auto heartbeat = [&] { return ids("SELECT statusheartbeat FROM host WHERE id=1000;"); };
  using Heartbeat = std::vector<long long>;
  auto saved = [&](int state, int usec) {
    Event e = event(test::kH1, test::kSvcA, state, Event::kTavroHeartbeat);
    e.collectedusec = usec;
    e.heartbeat = state == Event::kFailed ? 0 : 1;
    events_->save(std::make_unique<Event>(e));
  };
  struct Case {
    const char *what;
    std::string refuse;
    bool newer;  // a recovery taken while the failure's actions are refused
  } cases[] = {
      {"queued with its event", "", false},
      {"refused, then taken", dunnel::test::refusing(dialect, "refuse", "INSERT", "actionqueue"),
       false},
      {"the failure's alone refused, then taken after a recovery's", failuresRefused, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    execute("DELETE FROM actionqueue; DELETE FROM event; UPDATE host SET statusheartbeat=1;");
    if (!c.refuse.empty()) execute(c.refuse);
    testing::internal::CaptureStderr();
    saved(Event::kFailed, 1);
    drain();
    const Heartbeat during{c.refuse.empty() ? 0 : 1};
    EXPECT_EQ(during, heartbeat());
    {
      Hosts::WriteBorrow host = hosts_->getForWrite(test::kH1);
      host->statusHeartbeat = 1 - host->statusHeartbeat;
      host->description = c.what;
      hosts_->update(std::move(host));
    }
    drain();
    EXPECT_EQ(during, heartbeat());
    if (c.newer) {
      saved(Event::kSucceeded, 2);
      drain();
      EXPECT_EQ(Heartbeat{1}, heartbeat());
    }
    if (!c.refuse.empty()) execute(dunnel::test::notRefusing(dialect, "refuse", "actionqueue"));
    // The next turn of the queue queues the kept event's actions.
    drain();
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Heartbeat{c.newer ? 1 : 0}, heartbeat()) << logged;
    EXPECT_EQ(ids("SELECT id FROM event WHERE id NOT IN (SELECT eventid FROM actionqueue)"),
              std::vector<long long>{})
        << logged;
  }
  hosts_->setLockWait(LockWait::kDefault);
}

// A watchdog's kept event whose actions and heartbeat went in a commit lost
// on its way, the database away so that its outcome is not known, is queued
// again once the commit is found rolled back: it writes its heartbeat with
// its actions again, as its first try would have, rather than leaving the
// row at the heartbeat before it while its alert is queued, which pages the
// still silent host a second time after a restart. SQLite commits in the
// process: no commit is lost there.
TEST_P(EventsTest, AKeptHeartbeatOfALostCommitFoundRolledBackGoesToTheHostsRowWhenQueuedAgain) {
  const Dialect dialect = GetParam();
  if (dialect == Dialect::SQLite) GTEST_SKIP() << "no connection to lose";
  using Loss = dunnel::test::DatabaseProxy::Loss;
  execute("UPDATE host SET statusheartbeat=1;");
  dunnel::test::DatabaseProxy proxy(database_->url(), yurn::test::listenPort());
  ASSERT_NE(proxy.port(), 0);
  std::unique_ptr<dunnel::ConnectionPool> pool = dunnel::test::startedPool(proxy.url(), 1, 4);
  Events proxied(*pool, *queue_, *hosts_, sequence_, *rules_);
  auto heartbeat = [&] { return ids("SELECT statusheartbeat FROM host WHERE id=1000;"); };
  using Heartbeat = std::vector<long long>;
  auto watchdogs = [&] {
    Event e = event(test::kH1, test::kSvcA, Event::kFailed, Event::kTavroHeartbeat);
    e.collectedusec = 1;
    e.heartbeat = 0;
    proxied.save(std::make_unique<Event>(e));
  };
  // An event of h2's, so that the turn inserts a row to ask about.
  auto saved = [&](int usec) {
    Event e = event(test::kH2, test::kSvcA, Event::kFailed, 0x8);
    e.collectedusec = usec;
    proxied.save(std::make_unique<Event>(e));
  };
  auto queuedFor = [&](long long id) {
    return ids("SELECT COUNT(*) FROM actionqueue WHERE eventid=" + std::to_string(id));
  };
  using Count = std::vector<long long>;

  execute(dunnel::test::refusing(dialect, "refuse", "INSERT", "actionqueue"));
  testing::internal::CaptureStderr();
  watchdogs();
  drain();
  std::string logged = testing::internal::GetCapturedStderr();
  execute(dunnel::test::notRefusing(dialect, "refuse", "actionqueue"));
  EXPECT_NE(logged.find("its actions are queued later"), std::string::npos) << logged;
  const std::vector<long long> kept = ids("SELECT id FROM event WHERE hostid=1000;");
  ASSERT_EQ(kept.size(), 1u) << logged;
  EXPECT_EQ(Heartbeat{1}, heartbeat());

  // The next turn queues its actions and writes its heartbeat; its commit
  // is lost on its way and the database goes away.
  saved(2);
  proxy.loseNextCommit(Loss::Request, true);
  testing::internal::CaptureStderr();
  drain();
  logged = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(proxy.lost());
  EXPECT_NE(logged.find("at the commit of 1 events, which are not known"), std::string::npos)
      << logged;
  EXPECT_EQ(Heartbeat{1}, heartbeat());
  EXPECT_EQ(Count{0}, queuedFor(kept.front()));

  // Back, the next turn finds the commit rolled back and queues it again.
  proxy.setAway(false);
  testing::internal::CaptureStderr();
  saved(3);
  drain();
  drain();
  logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("Event: the 1 events of a lost commit are not stored after all"),
            std::string::npos)
      << logged;
  EXPECT_EQ(Heartbeat{0}, heartbeat()) << logged;
  EXPECT_EQ(Count{1}, queuedFor(kept.front())) << logged;
  EXPECT_EQ(ids("SELECT id FROM event WHERE id NOT IN (SELECT eventid FROM actionqueue)"),
            std::vector<long long>{})
      << logged;
}

// A kept event's actions queued again in a commit whose answer is lost are
// queued once: the commit is asked about as a batch's; a turn that inserted
// no event can be asked about on PostgreSQL only, elsewhere its kept events
// are dropped rather than queued twice.
TEST_P(EventsTest, AKeptEventWhoseActionsWentInACommitWhoseAnswerWasLostQueuesThemOnce) {
  const Dialect dialect = GetParam();
  if (dialect == Dialect::SQLite) GTEST_SKIP() << "no connection to lose";
  using Loss = dunnel::test::DatabaseProxy::Loss;
  hosts_->setLockWait(std::chrono::milliseconds(1000));
  struct Case {
    const char *what;
    Loss loss;
    bool alone;  // the turn inserts no event
    bool queued;
  } cases[] = {
      {"with an event, the answer lost", Loss::Answer, false, true},
      {"with an event, the commit lost on its way", Loss::Request, false, true},
      {"alone, the answer lost", Loss::Answer, true, true},
      {"alone, the commit lost on its way", Loss::Request, true, dialect == Dialect::PostgreSQL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    execute("DELETE FROM actionqueue; DELETE FROM event;");
    dunnel::test::DatabaseProxy proxy(database_->url(), yurn::test::listenPort());
    ASSERT_NE(proxy.port(), 0);
    std::unique_ptr<dunnel::ConnectionPool> pool = dunnel::test::startedPool(proxy.url(), 1, 4);
    // Room for the kept event and one more: those the loss settled leave
    // it.
    Events proxied(*pool, *queue_, *hosts_, sequence_, *rules_, 2);
    auto saved = [&](int usec) {
      Event e = event(test::kH1, test::kSvcA, Event::kFailed, 0x8);
      e.collectedusec = usec;
      return proxied.save(std::make_unique<Event>(e));
    };
    {
      dunnel::PooledConnection holder = pool_->getConnectionOrException();
      holder->beginTransaction();
      holder->execute(dialect == Dialect::PostgreSQL
                          ? "LOCK TABLE actionqueue IN SHARE MODE"
                          : "SELECT actionrowid FROM actionqueue FOR UPDATE");
      testing::internal::CaptureStderr();
      saved(0);
      drain();
      testing::internal::GetCapturedStderr();
      holder->rollback();
    }
    ASSERT_EQ(actionQueue().size(), 0u);
    proxy.loseNextCommit(c.loss);
    testing::internal::CaptureStderr();
    if (!c.alone) saved(1);
    drain();
    EXPECT_TRUE(proxy.lost());
    // Later turns.
    saved(2);
    drain();
    drain();
    const std::string logged = testing::internal::GetCapturedStderr();
    const long long first = ids("SELECT id FROM event WHERE collectedusec=0").front();
    EXPECT_EQ(ids("SELECT COUNT(*) FROM actionqueue WHERE eventid=" + std::to_string(first)),
              (std::vector<long long>{c.queued ? 1 : 0}))
        << logged;
    EXPECT_EQ(ids("SELECT COUNT(*) FROM actionqueue"),
              ids("SELECT COUNT(*) - " + std::string(c.queued ? "0" : "1") + " FROM event"))
        << logged;
    EXPECT_TRUE(saved(3));
    EXPECT_TRUE(saved(4));
    drain();
  }
  hosts_->setLockWait(LockWait::kDefault);
}

// The watchdog's events queued or kept whose actions wait are held to a
// bound: past it save() refuses more and stores nothing, so that every
// event stored keeps its actions, queued once the database takes them; then
// save() takes events again.
TEST_P(EventsTest, TheEventsWhoseActionsWaitAreKeptUpToABound) {
  if (GetParam() != Dialect::SQLite) GTEST_SKIP() << "the same count on every database";
  constexpr std::size_t kBound = 4;
  Events bounded(*pool_, *queue_, *hosts_, sequence_, *rules_, kBound);
  std::size_t usec = 0;
  auto saved = [&](std::size_t count) {
    std::vector<bool> taken;
    for (std::size_t i = 0; i < count; i++) {
      Event e = event(test::kH1, test::kSvcA, Event::kChanged, 0x8);
      e.collectedusec = static_cast<std::int64_t>(usec++);
      taken.push_back(bounded.save(std::make_unique<Event>(e)));
    }
    return taken;
  };
  const std::vector<bool> bound(kBound, true);
  std::vector<bool> past = bound;
  past.insert(past.end(), {false, false});
  // Those queued and not yet stored count.
  closeQueue();
  EXPECT_EQ(saved(kBound + 2), past);
  openQueue();
  drain();
  EXPECT_EQ(actionQueue().size(), kBound);
  // So do those stored whose actions wait.
  execute(
      "DELETE FROM actionqueue; DELETE FROM event;"
      "CREATE TRIGGER refuse BEFORE INSERT ON actionqueue FOR EACH ROW BEGIN SELECT "
      "RAISE(ABORT, 'refused'); END;");
  testing::internal::CaptureStderr();
  EXPECT_EQ(saved(kBound + 2), past);
  drain();
  EXPECT_EQ(saved(1), std::vector<bool>{false});
  drain();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(ids("SELECT COUNT(*) FROM event"),
            (std::vector<long long>{static_cast<long long>(kBound)}));
  execute("DROP TRIGGER refuse;");
  drain();
  EXPECT_EQ(ids("SELECT COUNT(*) FROM event WHERE id NOT IN (SELECT eventid FROM actionqueue)"),
            (std::vector<long long>{0}));
  EXPECT_EQ(actionQueue().size(), kBound);
  EXPECT_EQ(saved(kBound), bound);
  drain();
  EXPECT_EQ(actionQueue().size(), 2 * kBound);
}

// The reports of several hosts whose rows are held go in batches of their
// own, each behind its host's write: once one has waited its whole bound in
// vain, those that follow within one more bound wait for no held row, so
// that the queue is held one bound for them all, not one each; past that a
// held row is waited for again.
TEST_P(EventsTest, BatchesAfterOneThatWaitedItsBoundInVainWaitForNoHeldRowForABound) {
  if (GetParam() == Dialect::SQLite) GTEST_SKIP() << "one write lock, taken as the batch begins";
  using std::chrono::milliseconds;
  const milliseconds bound(3000);
  execute(
      "DELETE FROM actionqueue; DELETE FROM event;"
      "INSERT INTO event (id, hostid, service_nameid, event, state, active) VALUES "
      "(5000, 1000, 910, 1, 1, 1), (5001, 1000, 910, 2, 1, 1), (5002, 1000, 910, 4, 1, 1);");
  hosts_->setLockWait(bound);
  dunnel::PooledConnection holder = pool_->getConnectionOrException();
  holder->beginTransaction();
  for (int id : {5000, 5001, 5002})
    holder->executeQuery("SELECT id FROM event WHERE id=? FOR UPDATE", id);
  // Each ends a held row of its bit; the last of a batch meets none.
  auto batch = [&](int bit, int usec) {
    std::vector<Event> events = {event(test::kH1, test::kSvcA, Event::kSucceeded, bit),
                                 event(test::kH1, test::kSvcB, Event::kChanged, 0x8)};
    events[0].collectedusec = usec;
    events[1].collectedusec = usec + 1;
    return events;
  };
  auto timed = [&](std::vector<Event> events, std::vector<bool> &stored) {
    const auto begun = std::chrono::steady_clock::now();
    stored = storeTogether(events);
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - begun);
  };
  const std::vector<bool> heldOnly = {false, true};
  std::vector<bool> stored;
  EXPECT_GE(timed(batch(1, 10), stored), bound / 2);
  EXPECT_EQ(stored, heldOnly);
  // Before the bound has passed again: a whole one would be 3 s.
  EXPECT_LT(timed(batch(2, 20), stored), bound / 2);
  EXPECT_EQ(stored, heldOnly);
  std::this_thread::sleep_for(bound);
  EXPECT_GE(timed(batch(4, 30), stored), bound / 2);
  EXPECT_EQ(stored, heldOnly);
  holder->rollback();
  EXPECT_EQ(idSet("SELECT collectedusec FROM event WHERE collectedsec IS NOT NULL"),
            (std::set<long long>{11, 21, 31}));
  EXPECT_EQ(idSet("SELECT id FROM event WHERE active=1"), (std::set<long long>{5000, 5001, 5002}));
}

// Events of several reports waiting together go to the database in one
// transaction, each acknowledged once it is there.
TEST_P(EventsTest, EventsWaitingTogetherAreStoredInOneTransaction) {
  std::vector<Event> batch;
  for (int i = 0; i < 4; i++) {
    batch.push_back(event(i % 2 ? test::kH2 : test::kH1, test::kSvcA, Event::kFailed, 0x8));
    batch.back().collectedusec = i;
  }
  Events::Written before = events_->written();
  EXPECT_EQ(storeTogether(batch), std::vector<bool>(4, true));
  Events::Written after = events_->written();
  EXPECT_EQ(after.transactions - before.transactions, 1);
  EXPECT_EQ(after.events - before.events, 4);
  EXPECT_EQ(idSet("SELECT collectedusec FROM event"), (std::set<long long>{0, 1, 2, 3}));
  EXPECT_EQ(hostEvents(test::kH1), 2);
  EXPECT_EQ(hostEvents(test::kH2), 2);
  EXPECT_EQ(actionQueue().size(), 4u);
  if (GetParam() == Dialect::PostgreSQL)
    EXPECT_EQ(idSet("SELECT DISTINCT xmin::text::bigint FROM event").size(), 1u);
  // h1's failures are of a bit its service's status has, h2's are not.
  EXPECT_EQ(ids("SELECT COUNT(*) FROM event WHERE active=1").front(), 2);
}

// An event waits for its own new host's first write, not for those of
// every host queued before it, as when many new hosts come at once; an
// event of a host queued behind a delete, or of a stored host whose write is
// queued, keeps its place. The order of the writes shows in the ids they
// took: a new service takes its id at its host's write, an event at its own.
TEST_P(EventsTest, AnEventWaitsForItsOwnNewHostsWriteOnly) {
  struct Case {
    const char *what;
    int before;   // new hosts queued before the event's host
    bool remove;  // h2's delete queued after them
    bool stored;  // the event's host is h1, given a new service, else new
    // The writes in the order expected: the hosts queued before by their
    // place, the event's host ('h') and the event ('e').
    std::string order;
  } cases[] = {
      {"a new host behind new hosts", 2, false, false, "he01"},
      {"a new host behind a delete", 1, true, false, "0he"},
      {"a stored host behind a new host", 1, false, true, "0he"},
  };
  int made = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    closeQueue();
    auto newHost = [&] {
      std::unique_ptr<HostObject> host = hosts_->newHost();
      host->tavroId = "new-" + std::to_string(made++);
      host->addService(test::kSvcA).status = 0x8;
      const std::int64_t id = host->id;
      EXPECT_TRUE(hosts_->save(std::move(host)));
      return id;
    };
    std::vector<std::int64_t> before;
    for (int i = 0; i < c.before; i++) before.push_back(newHost());
    std::optional<Hosts::Deletion> deletion;
    if (c.remove) deletion.emplace(hosts_->remove(test::kH2));
    const std::int64_t added = names_->id("added-" + std::to_string(made));
    std::int64_t host = test::kH1;
    if (c.stored) {
      Hosts::WriteBorrow h1 = hosts_->getForWrite(host);
      h1->addService(added);
      hosts_->update(std::move(h1));
    } else {
      host = newHost();
    }
    const int queued = queue_->size();
    std::future<bool> stored = std::async(std::launch::async, [&] {
      return events_->store(std::make_unique<Event>(event(host, test::kSvcA, Event::kFailed, 0x8)));
    });
    EXPECT_TRUE(yurn::test::eventually([&] { return queue_->size() > queued; }));
    openQueue();
    EXPECT_TRUE(stored.get());
    if (deletion) {
      EXPECT_NO_THROW(deletion->get());
    }
    std::vector<std::int64_t> written = before;
    written.push_back(host);
    const std::int64_t service = c.stored ? added : test::kSvcA;
    auto serviceId = [&](std::int64_t id, std::int64_t name) {
      // Read with the host held: the queue writes it meanwhile.
      Hosts::ReadBorrow h = hosts_->getForRead(id);
      const ServiceObject *s = h ? h->getServiceByNameId(name) : nullptr;
      return s && s->stored() ? s->id() : 0;
    };
    EXPECT_TRUE(yurn::test::eventually([&] {
      for (std::int64_t id : written)
        if (serviceId(id, id == host ? service : test::kSvcA) == 0) return false;
      return true;
    }));
    std::vector<long long> event = ids("SELECT id FROM event WHERE hostid=" + std::to_string(host) +
                                       " AND collectedsec=1700000000");
    ASSERT_EQ(event.size(), 1u);
    execute("DELETE FROM event");
    std::vector<long long> order;
    for (char w : c.order)
      order.push_back(w == 'e'   ? event.front()
                      : w == 'h' ? serviceId(host, service)
                                 : serviceId(before[w - '0'], test::kSvcA));
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << testing::PrintToString(order);
    // Each new host's services once.
    for (std::int64_t id : before)
      EXPECT_EQ(ids("SELECT COUNT(*) FROM service WHERE hostid=" + std::to_string(id)).front(),
                static_cast<long long>(hosts_->getForRead(id)->services().size()));
  }
}

// A batch's rows go in after its updates: an event ends the rows of the
// events before it in its batch as it ends stored ones.
TEST_P(EventsTest, AnEventEndsTheEarlierEventsOfItsOwnBatch) {
  struct Case {
    const char *what;
    Event later;
    int firstActive;  // the batch's first event, a failure of bit 0x8 on h1's svcA
  } cases[] = {
      {"a success of its bit", event(test::kH1, test::kSvcA, Event::kSucceeded, 0x8), 0},
      {"a success of another bit", event(test::kH1, test::kSvcA, Event::kSucceeded, 0x4), 1},
      {"a success on another host", event(test::kH2, test::kSvcA, Event::kSucceeded, 0x8), 1},
      {"an action on its service", event(test::kH1, test::kSvcA, Event::kChanged, Event::kAction),
       0},
      {"an action on another service",
       event(test::kH1, test::kSvcB, Event::kChanged, Event::kAction), 1},
      {"an instance event of its host",
       event(test::kH1, test::kSvcB, Event::kChanged, Event::kTavroInstance), 0},
      {"another failure", event(test::kH1, test::kSvcA, Event::kFailed, 0x8), 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    execute("DELETE FROM event");
    Event first = event(test::kH1, test::kSvcA, Event::kFailed, 0x8);
    first.collectedusec = 1;
    Events::Written before = events_->written();
    EXPECT_EQ(storeTogether({first, c.later}), (std::vector<bool>{true, true}));
    EXPECT_EQ(events_->written().transactions - before.transactions, 1);
    EXPECT_EQ(ids("SELECT active FROM event WHERE collectedusec=1"),
              std::vector<long long>{c.firstActive});
  }
}

// An event the database refuses fails alone: the others of its batch are
// stored and acknowledged, it is not, and meets no rule, as its report is
// sent again. A batch that waited long is logged as slow.
TEST_P(EventsTest, ARefusedEventLeavesTheOthersOfItsBatchStored) {
  execute(
      "CREATE UNIQUE INDEX event_refused ON event (collectedusec);"
      "INSERT INTO event (id, hostid, collectedusec, active) VALUES (4999, 1001, 777, 0);");
  std::vector<Event> batch;
  for (long long usec : {1, 777, 3, 777, 5}) {
    batch.push_back(event(test::kH1, test::kSvcB, Event::kChanged, 0x8));
    batch.back().collectedusec = usec;
    // Two events, not one sent twice.
    batch.back().message = "event " + std::to_string(batch.size());
  }
  Events::Written before = events_->written();
  testing::internal::CaptureStderr();
  std::vector<bool> stored = storeTogether(batch, std::chrono::milliseconds(Events::kSlow + 100));
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(stored, (std::vector<bool>{true, false, true, false, true}));
  Events::Written after = events_->written();
  EXPECT_EQ(after.transactions - before.transactions, 1);
  EXPECT_EQ(after.events - before.events, 3);
  EXPECT_EQ(idSet("SELECT collectedusec FROM event WHERE id <> 4999"),
            (std::set<long long>{1, 3, 5}));
  EXPECT_EQ(hostEvents(test::kH1), 3);
  EXPECT_EQ(serviceEvents(test::kH1, test::kSvcB), 3);
  std::set<long long> acted;
  for (const auto &row : actionQueue()) acted.insert(std::get<1>(row));
  EXPECT_EQ(acted, idSet("SELECT id FROM event WHERE id <> 4999"));
  size_t refused = 0;
  for (size_t at = 0;
       (at = logged.find("Event: database insert failed (hostid=1000, serviceid=3001)", at)) !=
       std::string::npos;
       at++)
    refused++;
  EXPECT_EQ(refused, 2u) << logged;
  EXPECT_NE(logged.find("Event: the database write is slow, stored 3 of 5 events in one "
                        "transaction, the oldest "),
            std::string::npos)
      << logged;
}

// An event the queue holds for its time-out, as the server's own heartbeat
// events wait while no report has the queue run, waited for nothing the
// database did: only a wait behind the queue's work is a slow write. The age
// counted from the queuing of every event, so that a lone saved event was
// logged as a write slow by the queue's time-out.
TEST_P(EventsTest, OnlyAWaitBehindTheQueuesWorkIsLoggedAsASlowWrite) {
  const auto hold = std::chrono::milliseconds(Events::kSlow + 100);
  struct Case {
    const char *what;
    bool stored;  // else saved
    bool slow;
  } cases[] = {{"saved, and held by the queue until it runs", false, false},
               {"stored behind an operation that holds the queue", true, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Events::Written before = events_->written();
    Event e = event(test::kH1, test::kSvcB, Event::kChanged, 0x8);
    // Another event each time: one stored already is not written again.
    e.collectedusec = c.stored ? 2 : 1;
    testing::internal::CaptureStderr();
    if (c.stored) {
      EXPECT_EQ(storeTogether({e}, hold), std::vector<bool>{true});
    } else {
      events_->save(std::make_unique<Event>(e));
      // As the queue's time-out would, with nothing else queued.
      std::this_thread::sleep_for(hold);
      queue_->invoke();
      EXPECT_TRUE(
          yurn::test::eventually([&] { return events_->written().events > before.events; }));
    }
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(events_->written().events - before.events, 1);
    EXPECT_EQ(logged.find("Event: the database write is slow") != std::string::npos, c.slow)
        << logged;
  }
}

// A batch whose transaction the database ends at a failed statement (a
// deadlock on MySQL, RAISE(ROLLBACK) on SQLite) fails whole: what came after
// the failure ran on in autocommit and was committed alone while its
// reports were answered as not stored, so that their events were stored
// twice once sent again (2 of 3 on MySQL and SQLite). Where only the
// statement is undone (PostgreSQL, and a trigger's error on MySQL) the
// others stay stored. Either way the rows are those answered stored, and
// the re-sent events are then each stored once, with one action each.
TEST_P(EventsTest, ABatchIsStoredOnceWhenSentAgainAfterTheDatabaseEndedOrUndidAStatement) {
  const Dialect dialect = GetParam();
  const std::string trigger = dunnel::test::pick<std::string>(
      dialect,
      "CREATE TRIGGER refuse BEFORE INSERT ON event FOR EACH ROW WHEN NEW.collectedusec=2 "
      "BEGIN SELECT RAISE(ROLLBACK, 'refused'); END;",
      "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN IF NEW.collectedusec=2 THEN RAISE "
      "EXCEPTION 'refused'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql;"
      "CREATE TRIGGER refuse BEFORE INSERT ON event FOR EACH ROW EXECUTE FUNCTION refuse();",
      "CREATE TRIGGER refuse BEFORE INSERT ON event FOR EACH ROW IF NEW.collectedusec=2 THEN "
      "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT='refused'; END IF");
  struct Case {
    const char *what;
    bool deadlock;  // else the trigger refuses the second event
    std::vector<bool> stored;
  } cases[] = {
      {"a refused row", false,
       dialect == Dialect::SQLite ? std::vector<bool>(3, false)
                                  : std::vector<bool>{true, false, true}},
      {"a deadlock", true,
       dialect == Dialect::MySQL ? std::vector<bool>(3, false)
                                 : std::vector<bool>{true, false, true}},
  };
  for (const Case &c : cases) {
    if (c.deadlock && dialect == Dialect::SQLite) continue;  // one writer at a time
    SCOPED_TRACE(c.what);
    execute(
        "DELETE FROM actionqueue; DELETE FROM event;"
        "INSERT INTO event (id, hostid, service_nameid, event, state, active) VALUES "
        "(5001, 1000, 910, 16, 1, 1), (5003, 1000, 911, 8, 1, 0), (5004, 1001, 910, 8, 1, 1);");
    // Each ends the active row of its host's svcA, the first h1's, the
    // second h2's, which the other session holds. h1's row comes after h2's
    // in the index of active rows and before it, by h1's svcB row, in that
    // of hosts, so that MySQL locks none of h2's rows next to h1's.
    std::vector<Event> batch = {event(test::kH1, test::kSvcA, Event::kSucceeded, 0x10),
                                event(test::kH2, test::kSvcA, Event::kSucceeded, 0x8),
                                event(test::kH1, test::kSvcB, Event::kFailed, 0x8)};
    for (int i = 0; i < 3; i++) batch[i].collectedusec = i + 1;
    std::vector<bool> stored;
    std::vector<bool> expected = c.stored;
    if (!c.deadlock) {
      execute(trigger);
      stored = storeTogether(batch);
      execute(dunnel::test::notRefusing(dialect, "refuse", "event"));
    } else {
      dunnel::PooledConnection other = pool_->getConnectionOrException();
      other->beginTransaction();
      // Heavier than the batch, so that MySQL undoes the batch.
      for (int i = 0; i < 40; i++)
        other->execute("INSERT INTO eventfilter (eventid, userid) VALUES (?, 7);", 9000 + i);
      other->execute("UPDATE event SET message='held' WHERE id=5004;");
      auto together = std::async(std::launch::async, [&] { return storeTogether(batch); });
      // The batch holds h1's row once it reaches h2's; the deadlock forms
      // whichever of the two waits first.
      const char *reaching =
          dialect == Dialect::MySQL
              ? "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB=DATABASE() AND "
                "INFO LIKE 'UPDATE event SET active=0 %hostid=1001%'"
              : "SELECT COUNT(*) FROM pg_stat_activity WHERE datname=current_database() AND "
                "wait_event_type='Lock'";
      EXPECT_TRUE(yurn::test::eventually([&] { return ids(reaching).front() > 0; }));
      bool otherUndone = false;
      try {
        // Waits for the batch's row: the database undoes one of the two.
        other->execute("UPDATE event SET message='held' WHERE id=5001;");
      } catch (const dunnel::SQLException &) {
        otherUndone = true;
      }
      other->rollback();
      stored = together.get();
      // PostgreSQL undoes the session whose check finds the cycle first: the
      // batch's, unless the other session came after that check, as on a
      // loaded machine. Then the whole batch is stored.
      if (otherUndone && dialect == Dialect::PostgreSQL) expected.assign(3, true);
    }
    EXPECT_EQ(stored, expected);
    std::set<long long> answered;
    for (int i = 0; i < 3; i++)
      if (stored[i]) answered.insert(i + 1);
    const std::string received =
        "SELECT collectedusec FROM event WHERE id NOT IN (5001, 5003, 5004)";
    EXPECT_EQ(idSet(received), answered);
    // The agents send again what was not stored.
    for (int i = 0; i < 3; i++)
      if (!stored[i]) EXPECT_TRUE(events_->store(std::make_unique<Event>(batch[i])));
    EXPECT_EQ(ids(received + " ORDER BY collectedusec"), (std::vector<long long>{1, 2, 3}));
    EXPECT_EQ(ids("SELECT COUNT(*) FROM actionqueue").front(), 3);
  }
}

// A batch whose commit broke its connection before the database answered
// is answered by what the database kept, learnt on a new connection: stored
// when the commit was done (the agents send nothing again, which stored the
// events twice), unstored when the commit never came to the database or the
// server ended the session in it. A commit the database refused is answered
// unstored. Whatever was unstored and is not on disk is sent again and
// stored once. When the database cannot be asked the outcome is not known,
// and the events are answered unstored although they are on disk: success
// is never claimed unknown. SQLite commits in the process: no answer is lost
// there.
TEST_P(EventsTest, ABatchWhoseCommitLostItsAnswerIsAnsweredByWhatTheDatabaseKept) {
  const Dialect dialect = GetParam();
  if (dialect == Dialect::SQLite) GTEST_SKIP() << "no connection to lose";
  using Loss = dunnel::test::DatabaseProxy::Loss;
  const bool postgresql = dialect == Dialect::PostgreSQL;
  const std::string atCommit =
      "CREATE FUNCTION atcommit() RETURNS trigger AS $$ BEGIN IF NEW.collectedusec=2 THEN %s; END "
      "IF; RETURN NULL; END $$ LANGUAGE plpgsql;"
      "CREATE CONSTRAINT TRIGGER atcommit AFTER INSERT ON event DEFERRABLE INITIALLY DEFERRED FOR "
      "EACH ROW EXECUTE FUNCTION atcommit();";
  auto trigger = [&](const char *body) {
    std::string sql = atCommit;
    sql.replace(sql.find("%s"), 2, body);
    return sql;
  };
  struct Case {
    const char *what;
    Loss loss;
    std::string trigger;  // PostgreSQL only: runs at the commit
    bool stored;
    bool onDisk;
  } cases[] = {
      {"the answer lost", Loss::Answer, "", true, true},
      {"the commit lost on its way", Loss::Request, "", false, false},
      {"the answer lost and the database gone", Loss::AnswerAndServer, "", false, true},
      {"the commit refused", Loss::None, trigger("RAISE EXCEPTION 'refused at commit'"), false,
       false},
      {"the session ended in the commit", Loss::None,
       trigger("PERFORM pg_terminate_backend(pg_backend_pid())"), false, false},
  };
  for (const Case &c : cases) {
    if (!c.trigger.empty() && !postgresql) continue;  // no deferred triggers
    SCOPED_TRACE(c.what);
    execute("DELETE FROM actionqueue; DELETE FROM event;");
    if (!c.trigger.empty()) execute(c.trigger);
    dunnel::test::DatabaseProxy proxy(database_->url(), yurn::test::listenPort());
    ASSERT_NE(proxy.port(), 0);
    std::unique_ptr<dunnel::ConnectionPool> pool = dunnel::test::startedPool(proxy.url(), 1, 4);
    Events proxied(*pool, *queue_, *hosts_, sequence_, *rules_);
    proxy.loseNextCommit(c.loss);
    std::vector<Event> batch = {event(test::kH1, test::kSvcA, Event::kFailed, 0x8),
                                event(test::kH2, test::kSvcA, Event::kFailed, 0x8),
                                event(test::kH1, test::kSvcB, Event::kFailed, 0x8)};
    for (int i = 0; i < 3; i++) batch[i].collectedusec = i + 1;
    testing::internal::CaptureStderr();
    const std::vector<bool> stored = storeTogether(batch, {}, &proxied);
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(proxy.lost(), c.loss != Loss::None);
    EXPECT_EQ(stored, std::vector<bool>(3, c.stored)) << logged;
    if (!c.trigger.empty()) execute("DROP TRIGGER atcommit ON event; DROP FUNCTION atcommit();");
    const std::vector<long long> all = {1, 2, 3};
    const std::string received = "SELECT collectedusec FROM event ORDER BY collectedusec";
    EXPECT_EQ(ids(received), c.onDisk ? all : std::vector<long long>{});
    EXPECT_EQ(ids("SELECT COUNT(*) FROM actionqueue").front(), c.onDisk ? 3 : 0);
    if (c.onDisk) continue;
    // The agents send again what was not stored.
    for (int i = 0; i < 3; i++) {
      if (!stored[i]) {
        EXPECT_TRUE(events_->store(std::make_unique<Event>(batch[i])));
      }
    }
    EXPECT_EQ(ids(received), all);
    EXPECT_EQ(ids("SELECT COUNT(*) FROM actionqueue").front(), 3);
  }
}

// A batch whose commit lost its answer while the database went away is
// answered unstored, its outcome not known, whether it is on disk or not.
// The agents send its events again: while the database is still away they
// are answered unstored again and nothing goes in. Once it is back the
// outcome is learnt first: events the lost commit stored are answered
// stored, with no second row and no second action (they were stored twice),
// its actions' processors armed then; events it did not store go in once.
// Sent once more, as when the answer to the agent is lost, they stay once.
// While the outcome cannot be learnt with the database back (on MySQL, a row
// of the batch held by another session), the events sent again are
// answered unstored and not inserted.
TEST_P(EventsTest, EventsOfALostCommitWhoseOutcomeWasNotKnownAreStoredOnceWhenSentAgain) {
  const Dialect dialect = GetParam();
  if (dialect == Dialect::SQLite) GTEST_SKIP() << "no connection to lose";
  using Loss = dunnel::test::DatabaseProxy::Loss;
  using P = RuleManager::Processor;
  struct Case {
    const char *what;
    Loss loss;
    bool onDisk;
    const char *learnt;
    bool held;  // MySQL only: the batch's first row, by which it learns
  } cases[] = {
      {"the answer lost", Loss::Answer, true, "Event: the 3 events of a lost commit are stored",
       false},
      {"the commit lost on its way", Loss::Request, false,
       "Event: the 3 events of a lost commit are not stored", false},
      {"the answer lost and a row held", Loss::Answer, true,
       "Event: the 3 events of a lost commit are stored", true},
  };
  for (const Case &c : cases) {
    if (c.held && dialect != Dialect::MySQL) continue;
    SCOPED_TRACE(c.what);
    execute("DELETE FROM actionqueue; DELETE FROM event;");
    dunnel::test::DatabaseProxy proxy(database_->url(), yurn::test::listenPort());
    ASSERT_NE(proxy.port(), 0);
    std::unique_ptr<dunnel::ConnectionPool> pool = dunnel::test::startedPool(proxy.url(), 1, 4);
    Events proxied(*pool, *queue_, *hosts_, sequence_, *rules_);
    proxy.loseNextCommit(c.loss, true);
    std::vector<Event> batch = {event(test::kH1, test::kSvcA, Event::kFailed, 0x8),
                                event(test::kH2, test::kSvcA, Event::kFailed, 0x8),
                                event(test::kH1, test::kSvcB, Event::kFailed, 0x8)};
    for (int i = 0; i < 3; i++) batch[i].collectedusec = i + 1;
    const std::string received = "SELECT collectedusec FROM event ORDER BY collectedusec";
    const std::vector<long long> all = {1, 2, 3};
    const std::vector<long long> kept = c.onDisk ? all : std::vector<long long>{};
    const int before = hostEvents(test::kH1);

    testing::internal::CaptureStderr();
    EXPECT_EQ(storeTogether(batch, {}, &proxied), std::vector<bool>(3, false));
    EXPECT_EQ(storeTogether(batch, {}, &proxied), std::vector<bool>(3, false));
    std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(proxy.lost());
    EXPECT_NE(logged.find("at the commit of 3 events, which are not known"), std::string::npos)
        << logged;
    EXPECT_EQ(ids(received), kept);
    EXPECT_EQ(ids("SELECT COUNT(*) FROM actionqueue").front(), c.onDisk ? 3 : 0);
    EXPECT_EQ(hostEvents(test::kH1), before);
    ASSERT_TRUE(yurn::test::eventually([&] { return rules_->task(P::Smtp).nextRun() == 0; }));

    proxy.setAway(false);
    if (c.held) {
      // A row held for good, as by a session whose network went silent:
      // each later batch asks again without waiting its bound.
      const auto bound = std::chrono::seconds(4);
      hosts_->setLockWait(bound);
      dunnel::PooledConnection other = pool_->getConnectionOrException();
      other->beginTransaction();
      other->executeQuery("SELECT id FROM event WHERE id=? FOR UPDATE",
                          ids("SELECT id FROM event WHERE collectedusec=1").front());
      testing::internal::CaptureStderr();
      const auto began = std::chrono::steady_clock::now();
      for (int again = 0; again < 2; again++)
        EXPECT_EQ(storeTogether(batch, {}, &proxied), std::vector<bool>(3, false));
      const auto took = std::chrono::steady_clock::now() - began;
      logged = testing::internal::GetCapturedStderr();
      other->rollback();
      hosts_->setLockWait(LockWait::kDefault);
      EXPECT_LT(took, bound);
      EXPECT_EQ(logged.find("cannot learn the outcome"), std::string::npos) << logged;
      EXPECT_NE(logged.find("Event: 3 events sent again wait for the outcome of a lost commit"),
                std::string::npos)
          << logged;
      EXPECT_EQ(ids(received), all);
      EXPECT_EQ(ids("SELECT COUNT(*) FROM actionqueue").front(), 3);
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(storeTogether(batch, {}, &proxied), std::vector<bool>(3, true));
    logged = testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find(c.learnt), std::string::npos) << logged;
    EXPECT_NE(rules_->task(P::Smtp).nextRun(), 0);
    for (int more = 0; more < (c.onDisk ? 2 : 1); more++) {
      if (more) {
        EXPECT_EQ(storeTogether(batch, {}, &proxied), std::vector<bool>(3, true));
      }
      EXPECT_EQ(ids(received), all);
      EXPECT_EQ(ids("SELECT COUNT(*) FROM actionqueue").front(), 3);
      EXPECT_EQ(hostEvents(test::kH1), before + 2);
    }
  }
}

// A turn of host writes whose commit lost its answer as the database went
// away, the outcome not known: what it inserted, a stored host's new service
// and service group or a new host with its services, may be on disk or not.
// The host's next report, once the database is back, writes it either way,
// a row that is there updated and one that is not inserted, never twice,
// and the events of those services are stored: before, the rows were
// inserted again under their ids, refused at every write, and every event
// of the services answered unstored for good. SQLite commits in the
// process: no answer is lost there.
TEST_P(EventsTest, TheHostOfALostCommitWhoseOutcomeWasNotKnownIsWrittenByItsNextReport) {
  if (GetParam() == Dialect::SQLite) GTEST_SKIP() << "no connection to lose";
  using Loss = dunnel::test::DatabaseProxy::Loss;
  proxy_ =
      std::make_unique<dunnel::test::DatabaseProxy>(database_->url(), yurn::test::listenPort());
  ASSERT_NE(proxy_->port(), 0);
  // The model over the proxy; the one before goes on the pool it was built on.
  std::unique_ptr<dunnel::ConnectionPool> before =
      std::exchange(pool_, dunnel::test::startedPool(proxy_->url(), 1, 6));
  build();
  const struct {
    const char *what;
    Loss loss;
  } cases[] = {{"the answer lost", Loss::Answer}, {"the commit lost on its way", Loss::Request}};
  int round = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string suffix = std::to_string(round++);
    const std::int64_t service = names_->id("svc" + suffix), group = names_->id("grp" + suffix);
    std::unique_ptr<HostObject> made = hosts_->newHost();
    const std::int64_t fresh = made->id;
    made->tavroId = "new" + suffix;
    made->nameId = names_->id("new" + suffix);
    made->ipAddrIn = "10.0.0.9";
    made->addService(test::kSvcA);
    drain();
    // Each write's commit lost in turn: h2's new service and group, then the
    // new host.
    proxy_->loseNextCommit(c.loss, true);
    {
      Hosts::WriteBorrow h = hosts_->getForWrite(test::kH2);
      h->addService(service);
      ServiceGroupObject::reported(h->serviceGroups, group)
          .members.put(static_cast<std::uint64_t>(service));
      hosts_->update(std::move(h));
    }
    std::string logged = drainLogged();
    EXPECT_TRUE(proxy_->lost());
    EXPECT_NE(logged.find("at the commit of 1 hosts, which are not known"), std::string::npos)
        << logged;
    proxy_->setAway(false);
    proxy_->loseNextCommit(c.loss, true);
    ASSERT_TRUE(hosts_->save(std::move(made)));
    drain();
    EXPECT_TRUE(proxy_->lost());
    proxy_->setAway(false);

    // The next report of each. A turn past its bound leaves the second to
    // the next operation.
    testing::internal::CaptureStderr();
    for (std::int64_t id : {test::kH2, fresh}) {
      Hosts::WriteBorrow h = hosts_->getForWrite(id);
      h->description = "reported";
      hosts_->update(std::move(h));
    }
    EXPECT_TRUE(yurn::test::eventually([&] {
      drain();
      for (std::int64_t id : {test::kH2, fresh})
        if ((hosts_->getForRead(id)->syncStatus & (HostObject::kStored | HostObject::kSyncFailed |
                                                   HostObject::kSyncQueued)) != HostObject::kStored)
          return false;
      return true;
    }));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    for (std::int64_t id : {test::kH2, fresh}) {
      Hosts::ReadBorrow h = hosts_->getForRead(id);
      const std::string host = std::to_string(id);
      EXPECT_EQ(ids("SELECT COUNT(*) FROM host WHERE id=" + host), std::vector<long long>{1});
      EXPECT_EQ(ids("SELECT COUNT(*) FROM service WHERE hostid=" + host).front(),
                static_cast<long long>(h->services().size()));
    }
    EXPECT_EQ(ids("SELECT COUNT(*) FROM servicegroup g, groupedservices m WHERE "
                  "g.id=m.servicegroupid AND g.hostid=1001 AND g.nameid=" +
                  std::to_string(group) + " AND m.service_nameid=" + std::to_string(service)),
              std::vector<long long>{1});
    for (const Event &e : {event(test::kH2, service, Event::kFailed, 0x8),
                           event(fresh, test::kSvcA, Event::kFailed, 0x8)})
      EXPECT_TRUE(events_->store(std::make_unique<Event>(e))) << e.hostid;
    EXPECT_EQ(ids("SELECT COUNT(*) FROM event WHERE hostid=" + std::to_string(fresh) +
                  " OR service_nameid=" + std::to_string(service)),
              std::vector<long long>{2});
  }
}

// An agent sends its report again as it was when the answer did not reach
// it, also once its event is stored: the server killed after the commit,
// the connection dropped. A new store, as after a restart, knows nothing of
// it: events handed again that are in the table are answered as stored,
// with no second row, count or action; those that differ in anything the
// agent sends are stored. The watchdog's events are never looked up.
TEST_P(EventsTest, EventsSentAgainThatAreStoredAlreadyAreStoredOnce) {
  auto with = [](Event e, auto change) {
    change(e);
    return e;
  };
  std::vector<Event> first = {event(test::kH1, test::kSvcA, Event::kFailed, 0x8),
                              event(test::kH2, test::kSvcA, Event::kFailed, 0x8),
                              event(test::kH1, test::kSvcB, Event::kFailed, 0x8)};
  for (int i = 0; i < 3; i++) first[i].collectedusec = i + 1;
  struct Case {
    const char *what;
    std::vector<Event> again;
    int added;  // rows
    int found;  // answered as stored already
    bool saved = false;
  } cases[] = {
      {"the batch as it was", first, 0, 3},
      {"collected a microsecond later",
       {with(first[0], [](Event &e) { e.collectedusec++; })},
       1,
       0},
      {"another state", {with(first[0], [](Event &e) { e.state = Event::kChanged; })}, 1, 0},
      {"another message", {with(first[0], [](Event &e) { e.message = "inodes short too"; })}, 1, 0},
      {"some stored, some new",
       {first[2], with(first[1], [](Event &e) { e.collectedsec++; }), first[0]},
       1,
       2},
      {"saved by the watchdog", {first[1]}, 1, 0, true},
  };
  const std::string found = " events sent again were already stored, they are not stored twice";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    execute("DELETE FROM actionqueue; DELETE FROM event;");
    ASSERT_EQ(storeTogether(first), std::vector<bool>(3, true));
    const int counted = hostEvents(test::kH1) + hostEvents(test::kH2);
    Events restarted(*pool_, *queue_, *hosts_, sequence_, *rules_);
    testing::internal::CaptureStderr();
    if (c.saved) {
      for (const Event &e : c.again) restarted.save(std::make_unique<Event>(e));
      drain();
    } else {
      EXPECT_EQ(storeTogether(c.again, {}, &restarted), std::vector<bool>(c.again.size(), true));
    }
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ids("SELECT COUNT(*) FROM event").front(), 3 + c.added);
    EXPECT_EQ(ids("SELECT COUNT(*) FROM actionqueue").front(), 3 + c.added);
    EXPECT_EQ(restarted.written().events, c.added);
    EXPECT_EQ(hostEvents(test::kH1) + hostEvents(test::kH2) - counted, c.added);
    EXPECT_EQ(logged.find(std::to_string(c.found) + found) != std::string::npos, c.found > 0)
        << logged;
    if (c.found == 0) EXPECT_EQ(logged.find(found), std::string::npos) << logged;
  }
}

// An agent tired of waiting sends its report again while the collector
// still holds the first: both copies come to one batch, where the lookup
// finds neither in the table. A later copy goes in no second time, is
// neither counted nor met by the rules, and is answered with the earlier
// one's outcome, also when the earlier is refused (the agent then sends it
// again) or found stored before. Events that differ in anything the agent
// sends are two. A watchdog's event goes in as ever, and an identical one
// handed again behind it is that event.
TEST_P(EventsTest, TwoCopiesOfOneEventInOneBatchAreStoredOnce) {
  const Event sent = event(test::kH1, test::kSvcA, Event::kFailed, 0x8);
  const Event other = event(test::kH2, test::kSvcA, Event::kFailed, 0x8);
  auto with = [](Event e, auto change) {
    change(e);
    return e;
  };
  // A row the unique index refuses a second of.
  constexpr long long kRefusedUsec = 777;
  const Event refused = with(sent, [](Event &e) { e.collectedusec = kRefusedUsec; });
  struct Case {
    const char *what;
    std::vector<Event> batch;
    std::vector<bool> stored;  // the answers, the saved events' left out
    int rows;                  // new, each counted and met by the rules once
    std::size_t twice;         // copies logged
    std::size_t saved = 0;     // the first handed by the watchdog
    bool before = false;       // sent stored by an earlier batch
  } cases[] = {
      {"the same event twice", {sent, sent}, {true, true}, 1, 1},
      {"three times, another between", {sent, other, sent, sent}, {true, true, true, true}, 2, 2},
      {"a microsecond apart",
       {sent, with(sent, [](Event &e) { e.collectedusec++; })},
       {true, true},
       2,
       0},
      {"another message",
       {sent, with(sent, [](Event &e) { e.message = "inodes short too"; })},
       {true, true},
       2,
       0},
      {"the first refused", {other, refused, refused}, {true, false, false}, 1, 1},
      {"both stored before", {sent, sent}, {true, true}, 0, 1, 0, true},
      {"saved by the watchdog first", {sent, sent}, {true}, 1, 1, 1},
  };
  const Dialect dialect = GetParam();
  const std::string twice =
      " events sent twice in one batch are answered as their first copy, not stored twice";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    execute("DELETE FROM actionqueue; DELETE FROM event;");
    if (c.before) {
      ASSERT_TRUE(events_->store(std::make_unique<Event>(sent)));
    }
    const bool refusing = c.batch.back().collectedusec == kRefusedUsec;
    if (refusing)
      execute(
          "CREATE UNIQUE INDEX event_refused ON event (collectedusec);"
          "INSERT INTO event (id, hostid, collectedusec, active) VALUES (4999, 1001, " +
          std::to_string(kRefusedUsec) + ", 0);");
    const long long rows = ids("SELECT COUNT(*) FROM event").front();
    const std::size_t actions = actionQueue().size();
    const int counted = hostEvents(test::kH1) + hostEvents(test::kH2);
    const Events::Written written = events_->written();
    testing::internal::CaptureStderr();
    const std::vector<bool> stored = storeTogether(c.batch, {}, nullptr, c.saved);
    const std::string logged = testing::internal::GetCapturedStderr();
    if (refusing)
      execute(dunnel::test::pick<std::string>(dialect, "DROP INDEX event_refused",
                                              "DROP INDEX event_refused",
                                              "DROP INDEX event_refused ON event"));
    EXPECT_EQ(stored, c.stored) << logged;
    EXPECT_EQ(ids("SELECT COUNT(*) FROM event").front() - rows, c.rows);
    EXPECT_EQ(actionQueue().size() - actions, static_cast<std::size_t>(c.rows));
    EXPECT_EQ(hostEvents(test::kH1) + hostEvents(test::kH2) - counted, c.rows);
    EXPECT_EQ(events_->written().events - written.events, c.rows);
    if (c.twice > 0) {
      EXPECT_NE(logged.find("Event: " + std::to_string(c.twice) + twice), std::string::npos)
          << logged;
    } else {
      EXPECT_EQ(logged.find(twice), std::string::npos) << logged;
    }
  }
}

// An agent whose clock is off gives its events times the store cannot take
// (more than a day ahead, before 1970): each sending is stored at the time
// its report came, and a copy sent again later is told by the agent's time,
// its first copy in the table or in its batch, also after a restart and
// past any number of such events. Two events that differ in the agent's
// time alone are two, also when they came in one second.
TEST_P(EventsTest, EventsSentAgainAreToldByTheTimeTheAgentGave) {
  constexpr std::int64_t kReceived = 1700000000, kAhead = kReceived + 2 * 86400;
  auto sent = [](std::optional<std::int64_t> agent, std::int64_t received) {
    Event e = event(test::kH1, test::kSvcA, Event::kFailed, 0x8);
    e.agentSec = agent;
    e.collectedsec = received;
    return e;
  };
  struct Case {
    const char *what;
    std::vector<Event> first;  // in one batch
    std::vector<Event> later;  // in the next
    bool restart;              // between the two
    int rows;
  } cases[] = {
      {"two days ahead, sent again 2.5 s later",
       {sent(kAhead, kReceived)},
       {sent(kAhead, kReceived + 3)},
       false,
       1},
      {"two days ahead, sent again after a restart",
       {sent(kAhead, kReceived)},
       {sent(kAhead, kReceived + 3)},
       true,
       1},
      {"before 1970, sent again after a restart",
       {sent(-5, kReceived)},
       {sent(-5, kReceived + 3)},
       true,
       1},
      {"a normal time, sent again after a restart",
       {sent({}, kReceived - 60)},
       {sent({}, kReceived - 60)},
       true,
       1},
      {"sent again while the first is queued",
       {sent(kAhead, kReceived), sent(kAhead, kReceived + 3)},
       {},
       false,
       1},
      {"two events in one second",
       {sent(kAhead, kReceived)},
       {sent(kAhead + 30, kReceived)},
       false,
       2},
      {"two events after a restart",
       {sent(kAhead, kReceived)},
       {sent(kAhead + 30, kReceived + 3)},
       true,
       2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    execute("DELETE FROM actionqueue; DELETE FROM event;");
    EXPECT_EQ(storeTogether(c.first), std::vector<bool>(c.first.size(), true));
    if (c.restart) build();
    const int counted = hostEvents(test::kH1);
    EXPECT_EQ(storeTogether(c.later), std::vector<bool>(c.later.size(), true));
    EXPECT_EQ(ids("SELECT COUNT(*) FROM event").front(), c.rows);
    EXPECT_EQ(ids("SELECT COUNT(*) FROM actionqueue").front(), c.rows);
    // The first batch stores one row.
    EXPECT_EQ(hostEvents(test::kH1) - counted, c.rows - 1);
    // Stored at the first receive time, or at the agent's when it is taken.
    EXPECT_EQ(ids("SELECT MIN(collectedsec) FROM event").front(), c.first.front().collectedsec);
  }
  // Past a thousand such events, the oldest sent again are found too.
  execute("DELETE FROM actionqueue; DELETE FROM event;");
  constexpr std::int64_t kMany = 1100;
  for (std::int64_t i = 0; i < kMany; i++)
    events_->save(std::make_unique<Event>(sent(kAhead + i, kReceived)));
  drain();
  ASSERT_EQ(ids("SELECT COUNT(*) FROM event").front(), kMany);
  for (std::int64_t i : {std::int64_t{0}, std::int64_t{1}, std::int64_t{75}, kMany - 1}) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(events_->store(std::make_unique<Event>(sent(kAhead + i, kReceived + 3))));
    EXPECT_EQ(ids("SELECT COUNT(*) FROM event").front(), kMany);
  }
  EXPECT_EQ(ids("SELECT COUNT(*) FROM actionqueue").front(), kMany);
}

// Lost commits are kept in mind up to a bound: past it the oldest is
// forgotten and said to be, as its events sent again may then be stored
// twice; the newer ones still keep theirs once.
TEST_P(EventsTest, PastTheBoundTheOldestLostCommitIsForgottenWithALogLine) {
  const Dialect dialect = GetParam();
  if (dialect == Dialect::SQLite) GTEST_SKIP() << "no connection to lose";
  dunnel::test::DatabaseProxy proxy(database_->url(), yurn::test::listenPort());
  ASSERT_NE(proxy.port(), 0);
  std::unique_ptr<dunnel::ConnectionPool> pool = dunnel::test::startedPool(proxy.url(), 1, 4);
  Events proxied(*pool, *queue_, *hosts_, sequence_, *rules_);
  std::vector<Event> sent;
  testing::internal::CaptureStderr();
  for (std::size_t i = 0; i <= Events::kRemembered; i++) {
    proxy.loseNextCommit(dunnel::test::DatabaseProxy::Loss::Answer, true);
    sent.push_back(event(test::kH1, test::kSvcA, Event::kFailed, 0x8));
    sent.back().collectedusec = static_cast<std::int64_t>(i);
    EXPECT_EQ(storeTogether({sent.back()}, {}, &proxied), std::vector<bool>{false});
    proxy.setAway(false);
  }
  std::string logged = testing::internal::GetCapturedStderr();
  const std::string forgot =
      "Event: too many lost commits, forgot the 1 events of the oldest, which are ";
  EXPECT_EQ(logged.find(forgot + "not known"), std::string::npos) << logged;
  EXPECT_NE(logged.find(forgot + "stored: sent again, they may be stored twice"), std::string::npos)
      << logged;
  EXPECT_EQ(storeTogether({sent[1], sent.back()}, {}, &proxied), (std::vector<bool>{true, true}));
  EXPECT_EQ(ids("SELECT COUNT(*) FROM event").front(), static_cast<long long>(sent.size()));
}

// The processors are armed for the actions of a batch once it is
// committed: a run armed before could come before the commit, find no row
// and, idle until armed again, leave the actions waiting for the next
// event. The rules read the clock for each event inside the transaction.
TEST_P(EventsTest, TheRulesProcessorsAreArmedOnceTheBatchIsCommitted) {
  using P = RuleManager::Processor;
  const std::thread::id main = std::this_thread::get_id();
  std::mutex mutex;
  std::vector<std::int64_t> armedAtReading;  // the mail processor's next run
  clockRead_ = [&] {
    if (std::this_thread::get_id() == main) return;
    std::lock_guard lock(mutex);
    armedAtReading.push_back(rules_->task(P::Smtp).nextRun());
  };
  build();
  // The first run, made with the manager, has gone.
  ASSERT_TRUE(yurn::test::eventually([&] { return rules_->task(P::Smtp).nextRun() == 0; }));
  EXPECT_EQ(storeTogether({event(test::kH1, test::kSvcA, Event::kFailed, 0x8),
                           event(test::kH2, test::kSvcA, Event::kFailed, 0x8)}),
            (std::vector<bool>{true, true}));
  EXPECT_EQ(actionQueue().size(), 2u);
  EXPECT_NE(rules_->task(P::Smtp).nextRun(), 0);
  std::lock_guard lock(mutex);
  EXPECT_GE(armedAtReading.size(), 2u);
  EXPECT_EQ(armedAtReading, std::vector<std::int64_t>(armedAtReading.size(), 0));
}

INSTANTIATE_TEST_SUITE_P(Databases, EventsTest, testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
