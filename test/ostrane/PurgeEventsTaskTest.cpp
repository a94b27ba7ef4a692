// The events cleaner on each database: its task following the keep range,
// runs deleting only old events and correcting the counters of the cached
// hosts and services after the delete, and a failed delete that leaves the
// events and the counters for the next run.

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "DatabaseSupport.hpp"
#include "HostsSupport.hpp"
#include "SQLException.hpp"
#include "TestSupport.hpp"
#include "core/Config.hpp"
#include "exceptions/Exception.hpp"
#include "ostrane/PurgeEventsTask.hpp"
#include "thread/Scheduler.hpp"

namespace ostrane {
namespace {

using dunnel::test::Dialect;
using yurn::test::eventually;

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kNow = 1800000000;

class PurgeEventsTaskTest : public test::HostsFixture {
 protected:
  void TearDown() override {
    task_.reset();
    HostsFixture::TearDown();
  }

  // The cleaner over the stored keep range code; its scheduled runs see the
  // clock at 0, so that they find nothing old and leave the counters to the
  // test's own runs.
  PurgeEventsTask &make(int code) {
    execute("UPDATE ostrane SET purgeevents=" + std::to_string(code) + ";");
    task_ = std::make_unique<PurgeEventsTask>(*pool_, scheduler_, *hosts_, [] { return 0; });
    return *task_;
  }

  // A stored host of agent tavroId with the services named, each counting
  // events events, as the host does.
  std::int64_t host(const std::string &tavroId, std::initializer_list<const char *> services,
                    int events) {
    std::unique_ptr<HostObject> h = hosts_->newHost();
    std::int64_t id = h->id;
    h->tavroId = tavroId;
    h->nameId = names_->id(tavroId);
    for (const char *name : services) h->addService(names_->id(name)).events = events;
    h->events = events * static_cast<int>(services.size());
    EXPECT_TRUE(hosts_->save(std::move(h)));
    drain();
    return id;
  }

  void event(std::int64_t hostId, const char *service, std::int64_t collected) {
    execute(
        "INSERT INTO event (id, hostid, serviceid, collectedsec, collectedusec, "
        "service_nameid, servicetype, event, state, action, active) VALUES (" +
        std::to_string(sequence_.next()) + ", " + std::to_string(hostId) + ", 0, " +
        std::to_string(collected) + ", 0, " + std::to_string(names_->id(service)) +
        ", 0, 1, 1, 1, 0);");
  }

  // The host's event counter and those of its services named, "/"-separated.
  std::string counters(std::int64_t id, std::initializer_list<const char *> services) {
    Hosts::ReadBorrow h = hosts_->getForRead(id);
    if (!h) return "gone";
    std::string seen = std::to_string(h->events);
    for (const char *name : services)
      seen += "/" + std::to_string(h->getServiceByNameId(names_->id(name))->events);
    return seen;
  }

  long long count(const std::string &sql) {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &r = con->executeQuery(sql);
    return r.next() ? r.getLLong(1) : -1;
  }

  static bool near(time_t expected, time_t seen) {
    return seen >= expected - 5 && seen <= expected + 5;
  }

  yurn::Scheduler scheduler_{2};
  std::unique_ptr<PurgeEventsTask> task_;
};

TEST_P(PurgeEventsTaskTest, TaskFollowsTheKeepRange) {
  PurgeEventsTask &purge = make(Config::Range::All);
  EXPECT_EQ(Config::Range::All, purge.get());
  EXPECT_EQ(nullptr, purge.task());

  purge.set(Config::Range::Month);
  EXPECT_EQ(5, count("SELECT purgeevents FROM ostrane;"));
  EXPECT_EQ(Config::Range::Month, purge.get());
  const yurn::Task *task = purge.task();
  ASSERT_NE(nullptr, task);
  EXPECT_STREQ("Events Cleaner", task->getName());
  // The first run comes a second later and arms the next one a week on.
  ASSERT_TRUE(
      eventually([&] { return task->lastRun() != 0 && task->nextRun() > time(nullptr) + 60; }));
  EXPECT_TRUE(near(time(nullptr) + 604800, task->nextRun()));

  time_t armed = task->nextRun();
  purge.set(Config::Range::Month);
  EXPECT_EQ(task, purge.task());
  EXPECT_EQ(armed, task->nextRun());

  purge.set(Config::Range::Year);
  EXPECT_EQ(8, count("SELECT purgeevents FROM ostrane;"));
  EXPECT_EQ(task, purge.task());
  EXPECT_LE(task->nextRun(), time(nullptr) + 2);

  // Any code but 5 to 9 keeps everything.
  purge.set(3);
  EXPECT_EQ(10, count("SELECT purgeevents FROM ostrane;"));
  EXPECT_EQ(Config::Range::All, purge.get());
  EXPECT_EQ(nullptr, purge.task());
  EXPECT_THROW(purge.purge(kNow), yurn::AssertException);
}

TEST_P(PurgeEventsTaskTest, StartUpTakesTheStoredKeepRange) {
  PurgeEventsTask &purge = make(Config::Range::ThreeYears);
  EXPECT_EQ(Config::Range::ThreeYears, purge.get());
  ASSERT_NE(nullptr, purge.task());
  execute("DELETE FROM ostrane;");
  EXPECT_THROW(PurgeEventsTask(*pool_, scheduler_, *hosts_), yurn::ServletException);
}

TEST_P(PurgeEventsTaskTest, RunDeletesOldEventsAndCorrectsTheirCounters) {
  PurgeEventsTask &purge = make(Config::Range::Month);
  std::int64_t a = host("a", {"disk", "web"}, 4);
  std::int64_t b = host("b", {"disk"}, 2);
  // An old event of a service the host no longer has counts on the host only.
  event(a, "disk", kNow - 40 * kDay);
  event(a, "disk", kNow - 32 * kDay);
  event(a, "web", kNow - 31 * kDay - 1);
  event(a, "web", kNow - 31 * kDay);  // at the cutoff: kept
  event(a, "cron", kNow - 100 * kDay);
  event(b, "disk", kNow - kDay);
  // Events of a host no longer cached go without a counter to correct.
  event(987654321, "disk", kNow - 50 * kDay);

  EXPECT_EQ(5, purge.purge(kNow));
  EXPECT_EQ(2, count("SELECT COUNT(*) FROM event;"));
  EXPECT_EQ(1, count("SELECT COUNT(*) FROM event WHERE hostid=" + std::to_string(a) + ";"));
  EXPECT_EQ("4/2/3", counters(a, {"disk", "web"}));
  EXPECT_EQ("2/2", counters(b, {"disk"}));

  // Nothing old any more: nothing deleted, no counter changed.
  EXPECT_EQ(0, purge.purge(kNow));
  EXPECT_EQ(2, count("SELECT COUNT(*) FROM event;"));
  EXPECT_EQ("4/2/3", counters(a, {"disk", "web"}));
  EXPECT_EQ("2/2", counters(b, {"disk"}));
}

TEST_P(PurgeEventsTaskTest, FailedDeleteLeavesEventsAndCountersForTheNextRun) {
  PurgeEventsTask &purge = make(Config::Range::Month);
  std::int64_t a = host("a", {"disk"}, 3);
  event(a, "disk", kNow - 40 * kDay);
  event(a, "disk", kNow - 40 * kDay);
  // A row that refers to an old event keeps every database from deleting it.
  execute("CREATE TABLE eventhold (eventid BIGINT, FOREIGN KEY (eventid) REFERENCES event (id));");
  execute("INSERT INTO eventhold SELECT MIN(id) FROM event;");

  EXPECT_THROW(purge.purge(kNow), dunnel::SQLException);
  EXPECT_EQ(2, count("SELECT COUNT(*) FROM event;"));
  EXPECT_EQ("3/3", counters(a, {"disk"}));

  execute("DELETE FROM eventhold;");
  EXPECT_EQ(2, purge.purge(kNow));
  EXPECT_EQ(0, count("SELECT COUNT(*) FROM event;"));
  EXPECT_EQ("1/1", counters(a, {"disk"}));
}

INSTANTIATE_TEST_SUITE_P(Databases, PurgeEventsTaskTest,
                         testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
