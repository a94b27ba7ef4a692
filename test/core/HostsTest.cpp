// The host module on each database: hosts saved and updated, written by the
// operation queue and loaded back the same after a restart; duplicate agent
// ids; deletes with the role and rule rows that name a host; failed writes
// and deletes, logged and repeated; the statistics-store registration; the
// unload; and the sorted walk.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DatabaseProxy.hpp"
#include "HostsSupport.hpp"
#include "PortSupport.hpp"
#include "QueueSupport.hpp"
#include "SQLException.hpp"
#include "core/Statistics.hpp"
#include "exceptions/Exception.hpp"
#include "system/Time.hpp"
#include "thread/Operation.hpp"
#include "util/Bit.hpp"

namespace ostrane {
namespace {

using dunnel::test::Dialect;

std::size_t occurrences(const std::string &text, const std::string &part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// A host as the model holds it, fields, services, groups and statistics, by
// host id; events apart.
std::string describe(const HostObject &h) {
  std::ostringstream out;
  out << h.tavroId << " status=" << h.status << " name=" << h.nameId << " keep=" << h.keepName
      << " ports=" << h.portIn << "/" << h.portOut << " ssl=" << h.sslIn << "/" << h.sslOut
      << " poll=" << h.poll << " delay=" << h.startDelay << " skew=" << h.serviceSkew
      << " services=" << h.serviceUp << "/" << h.serviceDown << "/" << h.serviceUnmonitorAuto << "/"
      << h.serviceUnmonitorManual << " heartbeat=" << h.statusHeartbeat << " cpu=" << h.platformCpu
      << " control=" << h.controlFileNameId << " memory=" << h.platformMemory
      << " swap=" << h.platformSwap << " uptime=" << h.platformUptime << " created=" << h.createdAt
      << " statusmodified=" << h.statusModified << " servicemodified=" << h.serviceModified
      << " incarnation=" << h.incarnation << " ip=" << h.ipAddrIn << "/" << h.ipAddrOut
      << " user=" << h.uname << ":" << h.password << " description=" << h.description
      << " platform=" << h.version << "|" << h.platformName << "|" << h.platformRelease << "|"
      << h.platformVersion << "|" << h.platformMachine;
  for (const auto &s : h.services()) {
    out << "\n  service " << s->id() << " name=" << s->nameId() << " type=" << s->type
        << " status=" << s->status << " monitoring=" << s->monitoringState << "/"
        << s->monitoringMode << " onreboot=" << s->onReboot << " every=" << s->everyType << "/"
        << s->everyCycleNumber << "/" << s->everyCycleCounter << "/" << s->everyCron;
    std::map<std::pair<int, std::string>, std::int64_t> statistics;
    for (const auto &st : s->statistics())
      statistics[{st->type(), std::string(st->descriptor())}] = st->id();
    for (const auto &[key, id] : statistics)
      out << "\n    statistic " << id << " type=" << key.first << " descriptor=" << key.second;
  }
  std::map<std::int64_t, std::vector<std::int64_t>> groups;
  for (const auto &g : h.serviceGroups)
    g->members.map([&](std::uint64_t m) { groups[g->nameid].push_back(m); });
  for (const auto &[name, members] : groups) {
    out << "\n  group " << name << ":";
    for (std::int64_t m : members) out << " " << m;
  }
  return out.str();
}

class HostsTest : public test::HostsFixture {
 protected:
  // A new host of agent tavroId named name, with the agent's own service.
  std::unique_ptr<HostObject> make(const std::string &tavroId, const std::string &name) {
    std::unique_ptr<HostObject> host = hosts_->newHost();
    host->tavroId = tavroId;
    host->nameId = names_->id(name);
    host->ipAddrIn = "10.0.0.1";
    return host;
  }

  std::int64_t save(const std::string &tavroId, const std::string &name) {
    std::unique_ptr<HostObject> host = make(tavroId, name);
    std::int64_t id = host->id;
    EXPECT_TRUE(hosts_->save(std::move(host)));
    return id;
  }

  // Each host's description changed, as its last report before the stop.
  void reportLast(const std::vector<std::int64_t> &ids) {
    for (std::int64_t id : ids) {
      Hosts::WriteBorrow h = hosts_->getForWrite(id);
      h->description = "last report";
      hosts_->save(std::move(h));
    }
  }

  // The stop asked for with its bound already spent, and wait the lock wait
  // from then on.
  void stopWithItsBoundSpent(std::chrono::milliseconds wait) {
    hosts_->setLockWait(std::chrono::milliseconds(1));
    hosts_->stopping();
    hosts_->setLockWait(wait);
  }

  // Runs then while another session holds SQLite's one write lock, and
  // drains the queue: how long from then's start, and what the drain logged.
  std::pair<std::chrono::steady_clock::duration, std::string> withWriteLockHeld(
      const std::function<void()> &then) {
    dunnel::PooledConnection writer = pool_->getConnectionOrException();
    writer->beginTransaction();
    const auto begun = std::chrono::steady_clock::now();
    then();
    std::string logged = drainLogged();
    const auto took = std::chrono::steady_clock::now() - begun;
    writer->rollback();
    return {took, std::move(logged)};
  }

  // The host table copied without its constraints, so that two rows may
  // carry one agent id, and then sql.
  void withoutHostConstraints(const std::string &sql) {
    execute(
        "CREATE TABLE host2 AS SELECT * FROM host;"
        "DROP TABLE host;"
        "ALTER TABLE host2 RENAME TO host;" +
        sql);
  }

  std::map<std::int64_t, std::string> model() {
    std::map<std::int64_t, std::string> seen;
    hosts_->mapRead([&](const HostObject &h) { seen[h.id] = describe(h); });
    return seen;
  }

  std::uint32_t status(std::int64_t id) { return hosts_->getForRead(id)->syncStatus; }

  // One store run of level 1 now, as the statistics manager notifies it,
  // the stop's with unfinished; the new statistics it wrote.
  std::uint64_t storeRun(bool unfinished = true) {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    StatisticsStore store =
        StatisticsStore::prepare(*con, sequence_, 1, yurn::Time::now(), unfinished);
    observable_.notifyObservers(Hosts::kStatisticsStoreTopic, &store);
    return store.created;
  }

  // Seeds two hosts, 1000 ("a") and 1001 ("b"), both in host group 2000,
  // and roles and rules naming them. Roles: 1100 has one row, on 1000; 1200
  // rows on 1000 and 1001; 1300 one row on 1001. Rules: 1400 one row, on
  // 1000; 1500 rows on 1000 and 1001.
  void seed() {
    execute(
        "INSERT INTO name (id, name) VALUES (900, 'a'), (901, 'b'), (902, 'g');"
        "INSERT INTO host (id, nameid, tavroid, ipaddrin) VALUES (1000, 900, 'a', '10.0.0.1'), "
        "(1001, 901, 'b', '10.0.0.2');"
        "INSERT INTO hostgroup (id, nameid) VALUES (2000, 902);"
        "INSERT INTO groupedhost (groupid, hostid, origin) VALUES (2000, 1000, 0), "
        "(2000, 1001, 0);"
        "INSERT INTO roles (id, role) VALUES (1100, 'r1'), (1200, 'r2'), (1300, 'r3');"
        "INSERT INTO rolerow (id, roleid) VALUES (1101, 1100), (1201, 1200), (1202, 1200), "
        "(1301, 1300);"
        "INSERT INTO rolerowhost (rolerowid, hostid) VALUES (1101, 1000), (1201, 1000), "
        "(1202, 1001), (1301, 1001);"
        "INSERT INTO rule (id) VALUES (1400), (1500);"
        "INSERT INTO rulerow (id, ruleid) VALUES (1401, 1400), (1501, 1500), (1502, 1500);"
        "INSERT INTO rulerowhost (rulerowid, hostid) VALUES (1401, 1000), (1501, 1000), "
        "(1502, 1001);");
    stop();
    start();
    ASSERT_EQ(2, hosts_->number());
  }
};

TEST_P(HostsTest, HostsAreWrittenThroughTheQueueAndLoadedBackTheSame) {
  std::unique_ptr<HostObject> host = make("agent-1", "alpha");
  std::int64_t id = host->id;
  host->keepName = true;
  host->status = 1;
  host->portIn = 2812, host->portOut = 2900, host->sslIn = 1, host->sslOut = 0;
  host->poll = 30, host->startDelay = 5, host->serviceSkew = 3;
  host->serviceUp = 4, host->serviceDown = 1, host->serviceUnmonitorAuto = 2;
  host->serviceUnmonitorManual = 1, host->statusHeartbeat = 1, host->platformCpu = 8;
  host->controlFileNameId = names_->id("/etc/tavrorc");
  host->platformMemory = 1LL << 34, host->platformSwap = 1LL << 31, host->platformUptime = 86400;
  host->statusModified = 1700000000, host->serviceModified = 1700000100;
  host->incarnation = 1699999999;
  host->ipAddrOut = "192.0.2.1", host->uname = "admin", host->password = "secret";
  host->description = "the first", host->version = "5.1";
  host->platformName = "Linux", host->platformRelease = "6.1", host->platformVersion = "#1";
  host->platformMachine = "x86_64";
  std::int64_t disk = names_->id("disk"), web = names_->id("web");
  ServiceObject &service = host->addService(disk);
  service.type = 0, service.status = 2, service.monitoringState = 1;
  service.everyType = ServiceObject::kEveryCycles, service.everyCycleNumber = 3;
  service.everyCycleCounter = 1;
  service.setInt(1, "", 1700000000, 42);
  service.setString(2, "mount", 1700000000, "/var");
  ServiceObject &process = host->addService(web);
  process.type = 3, process.everyType = ServiceObject::kEveryCron, process.everyCron = "* * * * *";
  ServiceGroupObject &group = ServiceGroupObject::reported(host->serviceGroups, names_->id("g1"));
  group.members.put(static_cast<std::uint64_t>(disk));
  group.members.put(static_cast<std::uint64_t>(web));

  EXPECT_TRUE(hosts_->save(std::move(host)));
  EXPECT_EQ(1, hosts_->number());
  EXPECT_TRUE(hosts_->has(id));
  EXPECT_EQ(HostObject::kCached | HostObject::kSyncQueued, status(id));
  EXPECT_TRUE(hosts_->getByTavroId("agent-1"));
  EXPECT_FALSE(hosts_->getByTavroId("agent-2"));
  EXPECT_TRUE(ids("SELECT id FROM host;").empty());  // deferred
  EXPECT_EQ("", drainLogged());
  EXPECT_EQ(std::vector<long long>{id}, ids("SELECT id FROM host;"));
  EXPECT_EQ(HostObject::kStored | HostObject::kCached | HostObject::kStatisticsObserver,
            status(id));
  // The agent's own service came with the first save.
  EXPECT_NE(nullptr, hosts_->getForRead(id)->getServiceByNameId(names_->id("tavro")));

  // Two updates before the queue runs make one write, with the second's
  // values.
  for (const char *text : {"changed", "changed again"}) {
    Hosts::WriteBorrow h = hosts_->getForWrite(id);
    h->description = text;
    hosts_->update(std::move(h));
  }
  EXPECT_EQ(1, queue_->size());
  EXPECT_EQ("", drainLogged());
  {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &r = con->executeQuery("SELECT description FROM host WHERE id=?;", id);
    ASSERT_TRUE(r.next());
    EXPECT_EQ("changed again", r.getText(1).value_or(""));
  }

  // The collector logs the address it gives a host, as a text of the
  // agent's service.
  {
    Hosts::WriteBorrow h = hosts_->getForWrite(id);
    h->getTavroService().logString(79, "", 1700000000, h->ipAddrIn);
  }
  storeRun();
  execute("INSERT INTO event (id, hostid, service_nameid) VALUES (5001, " + std::to_string(id) +
          ", " + std::to_string(disk) + "), (5002, " + std::to_string(id) + ", " +
          std::to_string(disk) + "), (5003, " + std::to_string(id) + ", " + std::to_string(web) +
          "), (5004, 77, " + std::to_string(web) + ");");
  std::map<std::int64_t, std::string> before = model();
  ASSERT_NE(std::string::npos, before[id].find("statistic ")) << before[id];
  stop();
  start();
  EXPECT_EQ(before, model());
  EXPECT_EQ(HostObject::kStored | HostObject::kCached | HostObject::kStatisticsObserver,
            status(id));
  {
    Hosts::ReadBorrow h = hosts_->getForRead(id);
    EXPECT_EQ(3, h->events);
    EXPECT_EQ(2, h->getServiceByNameId(disk)->events);
    EXPECT_EQ(1, h->getServiceByNameId(web)->events);
    EXPECT_EQ(3, h->statisticsCount());  // the disk's two and the agent's address
  }
  EXPECT_TRUE(hosts_->getByTavroId("agent-1"));

  // The questions over service groups and host groups.
  std::int64_t g1 = names_->id("g1"), g2 = names_->id("g2");
  EXPECT_TRUE(hosts_->hasServiceInGroup(id, g1, web));
  EXPECT_FALSE(hosts_->hasServiceInGroup(id, g2, web));
  EXPECT_FALSE(hosts_->hasServiceInGroup(id + 1000, g1, web));
  yurn::Bit groupNames;
  groupNames.put(static_cast<std::uint64_t>(g2));
  EXPECT_FALSE(hosts_->hasServiceInGroups(id, disk, groupNames));
  groupNames.put(static_cast<std::uint64_t>(g1));
  EXPECT_TRUE(hosts_->hasServiceInGroups(id, disk, groupNames));
  EXPECT_FALSE(hosts_->hasServiceInGroups(id, names_->id("other"), groupNames));
  std::unique_ptr<HostGroupObject> hostGroup = groups_->newGroup("hg");
  std::int64_t hg = hostGroup->id;
  hostGroup->addHost(id, GroupedHostObject::kWeb);
  groups_->save(std::move(hostGroup));
  yurn::Bit groupIds;
  EXPECT_FALSE(hosts_->isHostGroupMember(id, groupIds));
  groupIds.put(static_cast<std::uint64_t>(hg + 5000));  // not cached: skipped
  EXPECT_FALSE(hosts_->isHostGroupMember(id, groupIds));
  groupIds.put(static_cast<std::uint64_t>(hg));
  EXPECT_TRUE(hosts_->isHostGroupMember(id, groupIds));
  EXPECT_FALSE(hosts_->isHostGroupMember(id + 1, groupIds));
}

TEST_P(HostsTest, ADuplicateAgentIdIsDiscarded) {
  std::int64_t first = save("same", "one");
  // A second new host of one agent id is the loser of the race between
  // that agent's first reports, no duplicate agent: nothing to alarm of.
  std::unique_ptr<HostObject> second = make("same", "two");
  std::int64_t secondId = second->id;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(hosts_->save(std::move(second)));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ("", log);
  EXPECT_EQ(1, hosts_->number());
  EXPECT_FALSE(hosts_->has(secondId));
  EXPECT_EQ(first, hosts_->getByTavroId("same")->id);

  // Two rows of one agent id (the column made free of its constraint):
  // one of them is loaded.
  stop();
  withoutHostConstraints(
      "INSERT INTO host (id, nameid, tavroid, ipaddrin) SELECT id + 1, nameid, tavroid, "
      "'10.0.0.9' FROM host;");
  testing::internal::CaptureStderr();
  start();
  log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1, hosts_->number());
  EXPECT_EQ(0u, log.find("Host with duplicate TavroID 'same' detected on Tavro agent 'one' (10.0."))
      << log;
  EXPECT_NE(std::string::npos,
            log.find("Please reset the TavroID on the host using e.g. 'tavro -r'\n"))
      << log;
  EXPECT_TRUE(hosts_->getByTavroId("same"));
}

TEST_P(HostsTest, DeleteTakesTheRoleAndRuleRowsThatNameTheHost) {
  seed();
  ASSERT_TRUE(groups_->hasHost(2000, 1000));
  int observer = 0;
  std::vector<long long> seen;
  observable_.addObserver(&observer, Hosts::kChangeTopic, [&](void *, void *data) {
    dunnel::ResultSet &r =
        static_cast<dunnel::Connection *>(data)->executeQuery("SELECT id FROM host;");
    while (r.next()) seen.push_back(r.getLLong(1));
  });

  testing::internal::CaptureStderr();
  // Answered once the rows are gone: the host leaves memory with them (until
  // then it stays, as AHostBeingDeletedIsTheOneHostOfItsAgent shows).
  hosts_->remove(1000).get();
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_FALSE(hosts_->has(1000));
  EXPECT_FALSE(hosts_->getByTavroId("a"));
  EXPECT_EQ(1, hosts_->number());
  EXPECT_EQ("Host not found (id=1000)",
            yurn::test::messageOf<yurn::ServletException>([&] { hosts_->remove(1000); }));
  EXPECT_EQ(std::vector<long long>{1001}, seen);
  EXPECT_EQ(std::vector<long long>{1001}, ids("SELECT id FROM host;"));
  EXPECT_EQ((std::vector<long long>{1200, 1300}),
            ids("SELECT id FROM roles WHERE id >= 1000 ORDER BY id;"));
  EXPECT_EQ((std::vector<long long>{1202, 1301}),
            ids("SELECT id FROM rolerow WHERE id >= 1000 ORDER BY id;"));
  EXPECT_EQ(std::vector<long long>{1500}, ids("SELECT id FROM rule ORDER BY id;"));
  EXPECT_EQ(std::vector<long long>{1502}, ids("SELECT id FROM rulerow ORDER BY id;"));
  drain();  // the group's synchronisation, queued by the delete
  EXPECT_FALSE(groups_->hasHost(2000, 1000));
  EXPECT_TRUE(groups_->hasHost(2000, 1001));

  // A host never written cannot be deleted and stays as it was.
  std::int64_t fresh = save("fresh", "fresh");
  EXPECT_EQ("Host delete operation in progress already (id=" + std::to_string(fresh) + ")",
            yurn::test::messageOf([&] { hosts_->remove(fresh); }));
  EXPECT_TRUE(hosts_->getByTavroId("fresh"));
  EXPECT_EQ(2, hosts_->number());
  observable_.removeObserver(&observer);
  drain();

  stop();
  start();
  EXPECT_FALSE(hosts_->has(1000));
  EXPECT_FALSE(groups_->hasHost(2000, 1000));
  EXPECT_EQ(2, hosts_->number());
}

// The queue writes in the order of queuing: a host queued after a delete
// (the deleted host's agent reporting again) is written after the delete,
// and a host queued before it still goes before it.
TEST_P(HostsTest, AHostQueuedAfterADeleteIsWrittenAfterIt) {
  seed();
  auto describeAs = [&](std::int64_t id, const std::string &description) {
    Hosts::WriteBorrow host = hosts_->getForWrite(id);
    host->description = description;
    hosts_->update(std::move(host));
  };
  describeAs(1001, "before");
  // The agent's host is its own until its row is gone.
  hosts_->remove(1000).get();
  std::int64_t again = save("a", "a again");
  // Twice in a row, the second delete queued right behind the first.
  std::int64_t other = save("c", "c");
  EXPECT_EQ("", drainLogged());
  Hosts::Deletion first = hosts_->remove(again);
  Hosts::Deletion second = hosts_->remove(other);
  first.get();
  second.get();
  std::int64_t third = save("a", "a third");
  std::int64_t fourth = save("c", "c again");
  describeAs(1001, "after");
  EXPECT_EQ("", drainLogged());
  std::vector<long long> expected{1001, third, fourth};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, ids("SELECT id FROM host ORDER BY id;"));
  EXPECT_TRUE(status(third) & HostObject::kStored);
  EXPECT_TRUE(status(fourth) & HostObject::kStored);
  dunnel::PooledConnection con = pool_->getConnectionOrException();
  dunnel::ResultSet &r = con->executeQuery("SELECT description FROM host WHERE id=1001;");
  ASSERT_TRUE(r.next());
  EXPECT_EQ("after", r.getText(1).value_or(""));
}

// A failed delete leaves the host as it was, and the deleter learns of it.
TEST_P(HostsTest, AFailedDeleteLeavesTheHostWritableAndTellsTheDeleter) {
  seed();
  int notified = 0;
  observable_.addObserver(&notified, Hosts::kChangeTopic, [&](void *, void *) { notified++; });
  auto listed = [&] {
    std::vector<std::int64_t> order;
    hosts_->mapSort(HostIndex::Name, SortDirection::Ascending,
                    [&](const HostListing &h) { order.push_back(h.id); });
    return order;
  };
  constexpr std::uint32_t kLoaded =
      HostObject::kStored | HostObject::kCached | HostObject::kStatisticsObserver;

  auto refused = [&] {
    testing::internal::CaptureStderr();
    std::string message =
        yurn::test::messageOf<yurn::Exception>([&] { hosts_->remove(1000).get(); });
    drain();
    return std::make_pair(message, testing::internal::GetCapturedStderr());
  };
  // A host kept by a failed delete has its changes written again.
  auto writtenAgain = [&](const std::string &description) {
    {
      Hosts::WriteBorrow h = hosts_->getForWrite(1000);
      h->description = description;
      hosts_->update(std::move(h));
    }
    EXPECT_EQ(1, queue_->size());
    EXPECT_EQ("", drainLogged());
    EXPECT_EQ(std::vector<long long>{1000},
              ids("SELECT id FROM host WHERE description='" + description + "';"));
  };
  {
    SCOPED_TRACE("a statement fails");
    execute("DROP TABLE rulerowhost;");
    auto [message, log] = refused();
    EXPECT_EQ(0u, message.find("delete from the database failed (id=1000) -- ")) << message;
    EXPECT_EQ(0u, log.find("Host: delete from the database failed (hostid=1000) -- SQLException: "))
        << log;
    EXPECT_EQ(0, notified);
    EXPECT_EQ(kLoaded, status(1000));
    EXPECT_EQ(1000, hosts_->getByTavroId("a")->id);
    EXPECT_EQ((std::vector<std::int64_t>{1000, 1001}), listed());
    EXPECT_TRUE(groups_->hasHost(2000, 1000));
    EXPECT_EQ((std::vector<long long>{1100, 1200, 1300}),
              ids("SELECT id FROM roles WHERE id >= 1000 ORDER BY id;"));
    EXPECT_EQ((std::vector<long long>{1000, 1001}), ids("SELECT id FROM host ORDER BY id;"));
    writtenAgain("back");
  }
  // No connection to be had: every one in use, or the pool stopped under
  // the delete (whose getConnection raises; before, the host stayed being
  // deleted for good, never written and refusing every other delete).
  std::vector<dunnel::PooledConnection> held;
  const struct {
    const char *name;
    std::function<void()> takeAway, giveBack;
  } unconnected[] = {
      {"every connection in use", [&] { held = dunnel::test::everyConnection(*pool_); },
       [&] { held.clear(); }},
      {"the pool stopped", [&] { pool_->stop(); }, [&] { pool_->start(); }},
  };
  for (const auto &c : unconnected) {
    SCOPED_TRACE(c.name);
    c.takeAway();
    auto [message, log] = refused();
    c.giveBack();
    EXPECT_EQ("delete from the database failed (id=1000) -- database connection not available",
              message);
    EXPECT_NE(std::string::npos,
              log.find("delete from the database failed (id=1000) -- database connection not "
                       "available"))
        << log;
    EXPECT_EQ(kLoaded, status(1000));
    EXPECT_EQ((std::vector<std::int64_t>{1000, 1001}), listed());
    writtenAgain(c.name);
  }
  {
    SCOPED_TRACE("deleted again");
    execute("CREATE TABLE rulerowhost (rulerowid BIGINT, hostid BIGINT);");
    testing::internal::CaptureStderr();
    hosts_->remove(1000).get();
    drain();
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_EQ(1, notified);
    EXPECT_FALSE(hosts_->has(1000));
    EXPECT_EQ(std::vector<long long>{1001}, ids("SELECT id FROM host;"));
    EXPECT_EQ((std::vector<long long>{1200, 1300}),
              ids("SELECT id FROM roles WHERE id >= 1000 ORDER BY id;"));
    drain();
    EXPECT_FALSE(groups_->hasHost(2000, 1000));
  }
  observable_.removeObserver(&notified);
}

// A host being deleted stays its agent's until its rows are gone: a report
// of the agent meanwhile meets it, and no second host of the agent is made,
// whose row the old one's would refuse were the delete to fail. A failed
// delete leaves the host as it was and writes what changed meanwhile; one
// that goes through drops the change, and the agent may make its host anew.
// The delete waits behind an operation that holds the queue.
// A delete while store runs write the host's statistics goes through: a
// run's transaction holds its rows, and on SQLite the database's one write
// lock, for a moment well within the delete's bound.
TEST_P(HostsTest, ADeleteDuringStoreRunsOfTheHostGoesThrough) {
  const std::int64_t id = save("stored", "stored");
  drain();
  std::atomic<int> runs = 0;
  std::atomic<bool> deleted = false;
  std::thread store([&] {
    for (int run = 1; !deleted && run <= 500; run++) {
      if (Hosts::WriteBorrow host = hosts_->getForWrite(id))
        host->getTavroService().setInt(7, "", yurn::Time::now() + run, run);
      storeRun();
      runs = run;
    }
  });
  EXPECT_TRUE(yurn::test::eventually([&] { return runs >= 2; }));
  EXPECT_NO_THROW(hosts_->remove(id).get());
  deleted = true;
  store.join();
  EXPECT_FALSE(hosts_->has(id));
  EXPECT_EQ(std::vector<long long>{}, ids("SELECT id FROM host WHERE id=" + std::to_string(id)));
}

TEST_P(HostsTest, AHostBeingDeletedIsTheOneHostOfItsAgent) {
  seed();
  constexpr std::uint32_t kLoaded =
      HostObject::kStored | HostObject::kCached | HostObject::kStatisticsObserver;
  for (bool refuse : {true, false}) {
    SCOPED_TRACE(refuse ? "the database refuses the delete" : "the delete goes through");
    std::promise<void> release;
    ASSERT_TRUE(test::held(*queue_, release.get_future().share()));

    Hosts::Deletion deleted = hosts_->remove(1000);
    {
      Hosts::WriteBorrow host = hosts_->getByTavroId("a");
      ASSERT_TRUE(host);
      EXPECT_EQ(1000, host->id);
      EXPECT_TRUE(host->syncStatus & HostObject::kDeletePending);
      host->description = "meanwhile";
      hosts_->update(std::move(host));
    }
    EXPECT_EQ(1, queue_->size());  // the delete alone
    std::unique_ptr<HostObject> twin = make("a", "a twin");
    EXPECT_FALSE(hosts_->save(std::move(twin)));
    EXPECT_EQ("Host delete operation in progress already (id=1000)",
              yurn::test::messageOf([&] { hosts_->remove(1000); }));
    EXPECT_TRUE(hosts_->has(1000));
    EXPECT_EQ(2, hosts_->number());

    if (refuse) execute(dunnel::test::refusing(GetParam(), "refuse", "DELETE", "host"));
    testing::internal::CaptureStderr();
    release.set_value();
    std::string message = yurn::test::messageOf<yurn::Exception>([&] { deleted.get(); });
    drain();
    std::string log = testing::internal::GetCapturedStderr();
    if (refuse) {
      execute(dunnel::test::notRefusing(GetParam(), "refuse", "host"));
      EXPECT_EQ(0u, message.find("delete from the database failed (id=1000) -- ")) << message;
      EXPECT_NE(std::string::npos, message.find("refused")) << message;
      EXPECT_EQ(0u, log.find("Host: delete from the database failed (hostid=1000)")) << log;
      EXPECT_EQ(kLoaded, status(1000));
      EXPECT_EQ(1000, hosts_->getByTavroId("a")->id);
      EXPECT_TRUE(groups_->hasHost(2000, 1000));
      EXPECT_EQ(std::vector<long long>{1000},
                ids("SELECT id FROM host WHERE description='meanwhile';"));
      EXPECT_EQ((std::vector<long long>{1100, 1200, 1300}),
                ids("SELECT id FROM roles WHERE id >= 1000 ORDER BY id;"));
    } else {
      EXPECT_EQ(yurn::test::kNothingRaised, message);
      EXPECT_EQ("", log);
      EXPECT_FALSE(hosts_->has(1000));
      EXPECT_FALSE(hosts_->getByTavroId("a"));
      EXPECT_EQ(std::vector<long long>{1001}, ids("SELECT id FROM host;"));
      std::int64_t again = save("a", "a again");
      EXPECT_EQ("", drainLogged());
      EXPECT_EQ(std::vector<long long>{again}, ids("SELECT id FROM host WHERE tavroid='a';"));
    }
  }
}

// A failed write marks the host, so that its agent's next report writes it
// whole; the first write that wholly succeeds takes the mark away, else
// every report after a database outage would write every service for good.
// A write whose row went in but a service's did not keeps the mark.
TEST_P(HostsTest, AWriteThatWhollySucceedsTakesTheFailedMarkAway) {
  struct Refusal {
    const char *name;
    const char *event;
    const char *table;
  } refusals[] = {
      {"a new host's row", "INSERT", "host"},
      {"a stored host's row", "UPDATE", "host"},
      {"a service's row", "UPDATE", "service"},
      {"no connection", nullptr, nullptr},
  };
  std::unique_ptr<HostObject> made = make("marked", "marked");
  const std::int64_t id = made->id;
  made->getTavroService();
  made->addService(names_->id("web"));
  auto write = [&] {
    if (made) {
      EXPECT_TRUE(hosts_->save(std::move(made)));
    } else {
      Hosts::WriteBorrow host = hosts_->getForWrite(id);
      host->description += "+";
      hosts_->update(std::move(host));
    }
    std::string log = drainLogged();
    return log;
  };
  for (const Refusal &refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    {
      std::vector<dunnel::PooledConnection> held;
      if (refusal.table) {
        execute(dunnel::test::refusing(GetParam(), "refuse", refusal.event, refusal.table));
      } else {
        held = dunnel::test::everyConnection(*pool_);
      }
      EXPECT_NE("", write());
      if (refusal.table) execute(dunnel::test::notRefusing(GetParam(), "refuse", refusal.table));
    }
    EXPECT_TRUE(status(id) & HostObject::kSyncFailed);
    EXPECT_EQ("", write());
    EXPECT_EQ(HostObject::kStored | HostObject::kCached | HostObject::kStatisticsObserver,
              status(id));
  }
}

TEST_P(HostsTest, AFailedWriteIsLoggedAndRepeatedAtTheNextChange) {
  auto resave = [&](std::int64_t id) {
    Hosts::WriteBorrow h = hosts_->getForWrite(id);
    ASSERT_TRUE(h);
    hosts_->save(std::move(h));
  };
  {
    SCOPED_TRACE("first insert");
    std::unique_ptr<HostObject> host = make("new", "new");
    std::int64_t id = host->id;
    execute("INSERT INTO host (id, tavroid) VALUES (" + std::to_string(id) + ", 'squatter');");
    EXPECT_TRUE(hosts_->save(std::move(host)));
    std::string log = drainLogged();
    EXPECT_EQ(0u, log.find("Host: synchronization of cached object with database failed "
                           "(tavroid=new, cache-db synchronization status=0x2, hostid=" +
                           std::to_string(id) + ") -- SQLException: "))
        << log;
    EXPECT_NE(std::string::npos, log.find(" -- will retry\n")) << log;
    EXPECT_EQ(HostObject::kCached | HostObject::kSyncFailed, status(id));
    EXPECT_EQ("Host delete operation in progress already (id=" + std::to_string(id) + ")",
              yurn::test::messageOf([&] { hosts_->remove(id); }));
    EXPECT_TRUE(hosts_->getByTavroId("new"));

    execute("DELETE FROM host WHERE tavroid='squatter';");
    resave(id);
    EXPECT_EQ("", drainLogged());
    EXPECT_EQ(std::vector<long long>{id}, ids("SELECT id FROM host WHERE tavroid='new';"));
    EXPECT_TRUE(status(id) & HostObject::kStored);
    EXPECT_TRUE(status(id) & HostObject::kStatisticsObserver);
  }
  {
    SCOPED_TRACE("no connection");
    std::int64_t id = save("lonely", "lonely");
    std::vector<dunnel::PooledConnection> held = dunnel::test::everyConnection(*pool_);
    std::string log = drainLogged();
    held.clear();
    EXPECT_NE(std::string::npos, log.find("Cannot synchronize the host (id=" + std::to_string(id) +
                                          ") -- database connection not available, will retry"))
        << log;
    EXPECT_EQ(HostObject::kCached | HostObject::kSyncFailed, status(id));
    resave(id);
    EXPECT_EQ("", drainLogged());
    EXPECT_EQ(std::vector<long long>{id}, ids("SELECT id FROM host WHERE tavroid='lonely';"));
  }
}

// An agent's id, its host's name and address are the agent's texts, and the
// database's refusal may quote them (a duplicate entry): every line a
// failure logs stays one line, the controls in them shown as \xNN. Before,
// a line feed in an agent's id made a line of the agent's choosing.
TEST_P(HostsTest, TheAgentsTextsInTheLinesOfAFailedWriteAreEscaped) {
  // Each text ends so; as logged, so.
  const std::string forged = "\nFAKE\x1b[31m", shown = "\\x0aFAKE\\x1b[31m";
  const struct {
    const char *name;
    std::function<std::string()> fail;  // what the failure logged
    std::string line;                   // within one of the lines
  } cases[] = {
      {"a new host's agent id is another row's",
       [&] {
         pool_->getConnectionOrException()->execute("INSERT INTO host (id, tavroid) VALUES (?, ?);",
                                                    sequence_.next(), "taken" + forged);
         save("taken" + forged, "taken");
         return drainLogged();
       },
       "Host: synchronization of cached object with database failed (tavroid=taken" + shown +
           ", cache-db synchronization status="},
      {"a stored host's row refused",
       [&] {
         const std::int64_t id = save("stored" + forged, "stored");
         drain();
         execute(dunnel::test::refusing(GetParam(), "refuse", "UPDATE", "host"));
         {
           Hosts::WriteBorrow h = hosts_->getForWrite(id);
           h->description = "changed";
           hosts_->update(std::move(h));
         }
         std::string log = drainLogged();
         execute(dunnel::test::notRefusing(GetParam(), "refuse", "host"));
         return log;
       },
       "Host: synchronization of cached object with database failed (tavroid=stored" + shown +
           ", cache-db synchronization status="},
      {"a host's name refused",
       [&] {
         execute(dunnel::test::refusing(GetParam(), "refuse", "INSERT", "name"));
         save("named", "box" + forged);
         std::string log = drainLogged();
         execute(dunnel::test::notRefusing(GetParam(), "refuse", "name"));
         return log;
       },
       "when storing Name 'box" + shown + "' with id="},
      // Last: the table loses its constraints.
      {"two rows of one agent id at the load",
       [&] {
         std::unique_ptr<HostObject> host = make("twin" + forged, "twin" + forged);
         host->ipAddrIn = "10.0.0.1" + forged;
         const std::int64_t id = host->id;
         EXPECT_TRUE(hosts_->save(std::move(host)));
         drain();
         stop();
         withoutHostConstraints(
             "INSERT INTO host (id, nameid, tavroid, ipaddrin) SELECT id + 1, nameid, tavroid, "
             "ipaddrin FROM host WHERE id=" +
             std::to_string(id) + ";");
         testing::internal::CaptureStderr();
         start();
         return testing::internal::GetCapturedStderr();
       },
       "Host with duplicate TavroID 'twin" + shown + "' detected on Tavro agent 'twin" + shown +
           "' (10.0.0.1" + shown + ") -- cannot save"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = c.fail();
    EXPECT_NE(std::string::npos, log.find(c.line)) << log;
    EXPECT_EQ(std::string::npos, log.find("\nFAKE")) << log;
    EXPECT_EQ(std::string::npos, log.find('\x1b')) << log;
  }
}

// A held host's write that the watcher gives up is logged as the queue logs
// the same failure: with no connection to be had (the pool stopped under
// it), and at the stop (the row still held), with the exception's name.
TEST_P(HostsTest, AHeldHostsWriteGivenUpIsLoggedAsTheQueueLogsIt) {
  if (GetParam() == Dialect::SQLite) GTEST_SKIP() << "one write lock: no row is held apart";
  hosts_->setLockWait(std::chrono::milliseconds(300));
  const struct {
    const char *name;
    std::function<void()> giveUp;
    std::string logged;  // with %lld for the host id
  } cases[] = {
      {"no connection", [&] { pool_->stop(); },
       "Cannot synchronize the host (id=%lld) -- database connection not available, will "
       "retry\n"},
      {"the stop", [&] { hosts_->stopping(); }, ", hostid=%lld) -- SQLException: "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = save(c.name, c.name);
    drain();
    dunnel::PooledConnection holder = pool_->getConnectionOrException();
    holder->beginTransaction();
    holder->executeQuery("SELECT id FROM host WHERE id=" + std::to_string(id) + " FOR UPDATE;");
    {
      Hosts::WriteBorrow h = hosts_->getForWrite(id);
      h->description = "changed";
      hosts_->save(std::move(h));
    }
    drainLogged();
    ASSERT_EQ(1u, hosts_->held());
    testing::internal::CaptureStderr();
    c.giveUp();
    EXPECT_TRUE(yurn::test::eventually([&] { return hosts_->held() == 0; }));
    std::string log = testing::internal::GetCapturedStderr();
    holder->rollback();
    holder = {};
    pool_->start();
    std::string logged = c.logged;
    logged.replace(logged.find("%lld"), 4, std::to_string(id));
    EXPECT_NE(std::string::npos, log.find(logged)) << log;
    EXPECT_TRUE(status(id) & HostObject::kSyncFailed);
  }
}

// The held rows of many hosts cost the stop its one bound in all: the
// watcher gives each up with what is left of it, not a least wait of the
// database's own per host.
TEST_P(HostsTest, ManyHeldHostsAreGivenUpAtTheStopWithinItsBound) {
  if (GetParam() == Dialect::SQLite) GTEST_SKIP() << "one write lock: no row is held apart";
  const auto wait = std::chrono::milliseconds(300);
  hosts_->setLockWait(wait);
  std::vector<std::int64_t> ids;
  std::string list;
  for (const char *name : {"held1", "held2", "held3", "held4", "held5", "held6"}) {
    ids.push_back(save(name, name));
    list += (list.empty() ? "" : ",") + std::to_string(ids.back());
  }
  drain();
  dunnel::PooledConnection holder = pool_->getConnectionOrException();
  holder->beginTransaction();
  holder->executeQuery("SELECT id FROM host WHERE id IN (" + list + ") FOR UPDATE;");
  for (std::int64_t id : ids) {
    Hosts::WriteBorrow h = hosts_->getForWrite(id);
    h->description = "changed";
    hosts_->save(std::move(h));
  }
  drainLogged();
  ASSERT_EQ(ids.size(), hosts_->held());
  const auto begun = std::chrono::steady_clock::now();
  hosts_->stopping();
  EXPECT_TRUE(yurn::test::eventually([&] { return hosts_->held() == 0; }));
  const auto took = std::chrono::steady_clock::now() - begun;
  holder->rollback();
  holder = {};
  // A second a host would take six.
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  for (std::int64_t id : ids) EXPECT_TRUE(status(id) & HostObject::kSyncFailed);
}

// A batch of host writes begun before the stop meets rows another session
// holds: its host written before the stop goes to the watcher, which gives
// it up within the stop's bound; its host written after the stop fails
// there at once rather than wait behind it. The unload writes both once
// the rows are free.
TEST_P(HostsTest, ABatchBegunBeforeTheStopGivesUpItsHeldRowsWithinTheStopsBound) {
  if (GetParam() == Dialect::SQLite) GTEST_SKIP() << "one write lock: no row is held apart";
  const auto wait = std::chrono::milliseconds(1000);
  hosts_->setLockWait(wait);
  const std::int64_t before = save("before", "before"), middle = save("middle", "middle"),
                     after = save("after", "after");
  drain();
  dunnel::PooledConnection holder = pool_->getConnectionOrException();
  holder->beginTransaction();
  // Each by its key: a scan of the small table would hold the middle row too.
  for (const std::int64_t id : {before, after})
    holder->executeQuery("SELECT id FROM host WHERE id=? FOR UPDATE;", id);
  // One batch, in this order.
  std::promise<void> open;
  ASSERT_TRUE(test::held(*queue_, open.get_future().share()));
  reportLast({before, middle, after});
  // The batch waits for the host in the middle while the stop comes.
  Hosts::WriteBorrow borrowed = hosts_->getForWrite(middle);
  open.set_value();
  queue_->invoke();
  ASSERT_TRUE(yurn::test::eventually([&] { return hosts_->held() == 1; }));
  const auto begun = std::chrono::steady_clock::now();
  hosts_->stopping();
  borrowed = {};
  drainLogged();
  EXPECT_TRUE(status(after) & HostObject::kSyncFailed);
  EXPECT_TRUE(yurn::test::eventually([&] { return hosts_->held() == 0; }));
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_LT(took, 2 * wait);
  EXPECT_TRUE(status(before) & HostObject::kSyncFailed);
  EXPECT_FALSE(status(middle) & HostObject::kSyncFailed);
  EXPECT_EQ(std::vector<long long>{middle},
            ids("SELECT id FROM host WHERE description='last report';"));
  holder->rollback();
  holder = {};
  stop();
  EXPECT_EQ((std::vector<long long>{before, middle, after}),
            ids("SELECT id FROM host WHERE description='last report' ORDER BY id;"));
}

// On SQLite the stop does not shorten a queued host write's wait for the one
// write lock: past the stop's bound another writer of the server (a store
// run still going) holds it a while, and the last reports' host writes wait
// for it rather than fail.
TEST_P(HostsTest, OnSQLiteAQueuedHostWritePastTheStopsBoundWaitsForTheLock) {
  if (GetParam() != Dialect::SQLite) GTEST_SKIP() << "rows are held one by one";
  const std::int64_t id = save("late", "late");
  drain();
  stopWithItsBoundSpent(Hosts::kLockWait);
  reportLast({id});
  dunnel::PooledConnection writer = pool_->getConnectionOrException();
  writer->beginTransaction();
  // Held well within the busy time-out.
  auto letGo = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    writer->commit();
  });
  EXPECT_EQ("", drainLogged());
  letGo.get();
  writer = {};
  EXPECT_EQ(std::vector<long long>{id},
            ids("SELECT id FROM host WHERE description='last report';"));
  EXPECT_FALSE(status(id) & HostObject::kSyncFailed);
}

// A lock held past a queued write's whole wait at the stop is held
// elsewhere: the writes after it wait only what is left of the stop's bound,
// so that the stop pays the wait once, not once per host.
TEST_P(HostsTest, OnSQLiteOneQueuedWriteFailingAtTheStopSpendsItsBound) {
  if (GetParam() != Dialect::SQLite) GTEST_SKIP() << "rows are held one by one";
  std::vector<std::int64_t> held;
  for (const char *name : {"held1", "held2", "held3"}) held.push_back(save(name, name));
  drain();
  const auto wait = std::chrono::milliseconds(1500);
  stopWithItsBoundSpent(wait);
  reportLast(held);
  const auto [took, logged] = withWriteLockHeld([] {});
  // One whole wait, then none: three would take three.
  EXPECT_LT(took, 2 * wait) << logged;
  for (std::int64_t id : held) EXPECT_TRUE(status(id) & HostObject::kSyncFailed);
}

// A delete refused for the lock at the stop spends the bound as a failed
// write does: the host write queued behind it waits only what is left.
TEST_P(HostsTest, OnSQLiteADeleteFailingAtTheStopSpendsItsBound) {
  if (GetParam() != Dialect::SQLite) GTEST_SKIP() << "rows are held one by one";
  const std::int64_t gone = save("gone", "gone");
  const std::int64_t kept = save("kept", "kept");
  drain();
  const auto wait = std::chrono::milliseconds(1500);
  stopWithItsBoundSpent(wait);
  std::string failure;
  const auto [took, logged] = withWriteLockHeld([&] {
    Hosts::Deletion deleted = hosts_->remove(gone);
    reportLast({kept});
    failure = yurn::test::messageOf<yurn::Exception>([&] { deleted.get(); });
  });
  // The delete's whole wait, then none: two whole waits before.
  EXPECT_LT(took, 2 * wait) << logged;
  EXPECT_NE(std::string::npos, failure.find("delete from the database failed")) << failure;
  EXPECT_TRUE(status(kept) & HostObject::kSyncFailed);
  EXPECT_EQ(std::vector<long long>{gone},
            ids("SELECT id FROM host WHERE id=" + std::to_string(gone) + ";"));
}

// A batch of host writes already under way when the stop is asked for costs
// the stop no more than one begun after it: once one of its writes has
// failed at the stop, the rest wait only what is left of the stop's bound.
TEST_P(HostsTest, OnSQLiteABatchUnderWayAtTheStopSpendsItsBoundOnce) {
  if (GetParam() != Dialect::SQLite) GTEST_SKIP() << "rows are held one by one";
  std::vector<std::int64_t> held;
  for (const char *name : {"busy1", "busy2", "busy3", "busy4"}) held.push_back(save(name, name));
  drain();
  const auto wait = std::chrono::milliseconds(1500);
  hosts_->setLockWait(wait);
  // The queue is held until every write is queued, so that they go in one
  // batch.
  std::promise<void> open;
  ASSERT_TRUE(test::held(*queue_, open.get_future().share()));
  reportLast(held);
  const auto [took, logged] = withWriteLockHeld([&] {
    open.set_value();
    queue_->invoke();
    // The batch's first write is waiting for the lock when the stop comes.
    std::this_thread::sleep_for(wait / 3);
    hosts_->stopping();
  });
  // The stop's bound once: four whole waits before.
  EXPECT_LT(took, 2 * wait) << logged;
  for (std::int64_t id : held) EXPECT_TRUE(status(id) & HostObject::kSyncFailed);
}

// What a database refuses costs only the refused rows: every statement of a
// synchronisation commits on its own, the walk goes on past a refused
// service, and what went in stays and is marked, so that a new host whose
// service is refused has its row and can be deleted. The service groups
// wait until every service is in. The next synchronisation writes what was
// refused. Refused by a row holding the id the service takes, on every
// database, and by a text that is not UTF-8, on the database servers.
TEST_P(HostsTest, ARefusedServiceCostsOnlyItsOwnRow) {
  struct Refusal {
    const char *name;
    bool onSQLite;
    // Makes the database refuse service, whose insert takes the nth next id.
    std::function<void(ServiceObject &, int nth)> refuse;
    // Takes the refusal away again, with service's host held for writing.
    std::function<void(ServiceObject &)> mend;
  };
  std::vector<long long> blocked;
  const Refusal refusals[] = {
      {"a row holds the service's id", true,
       [&](ServiceObject &, int nth) {
         blocked.push_back(sequence_.next() + nth);
         execute("INSERT INTO service (id, hostid) VALUES (" + std::to_string(blocked.back()) +
                 ", 0);");
       },
       [&](ServiceObject &) {
         execute("DELETE FROM service WHERE id=" + std::to_string(blocked.back()) + ";");
       }},
      {"a text that is not UTF-8", false,
       [](ServiceObject &s, int) {
         s.everyType = ServiceObject::kEveryCron;
         s.everyCron = "caf\xe9";
       },
       [](ServiceObject &s) { s.everyCron = "caf\xc3\xa9"; }},
  };
  auto resave = [&](std::int64_t id) {
    Hosts::WriteBorrow h = hosts_->getForWrite(id);
    ASSERT_TRUE(h);
    hosts_->save(std::move(h));
  };
  int made = 0;
  for (const Refusal &refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    if (GetParam() == Dialect::SQLite && !refusal.onSQLite) continue;
    std::string agent = "whole" + std::to_string(++made);
    std::unique_ptr<HostObject> host = make(agent, agent);
    std::int64_t id = host->id;
    std::string hostid = std::to_string(id);
    // The agent's service takes the first id, web the second, db the third.
    host->getTavroService();
    std::int64_t web = names_->id("web"), db = names_->id("db"), g = names_->id("g");
    host->addService(web).events = 2;
    host->addService(db);
    host->events = 2;
    ServiceGroupObject::reported(host->serviceGroups, g)
        .members.put(static_cast<std::uint64_t>(web));
    auto services = [&] {
      return ids("SELECT id FROM service WHERE hostid=" + hostid + " ORDER BY id;");
    };
    {
      SCOPED_TRACE("a new host");
      refusal.refuse(*host->getServiceByNameId(web), 2);
      EXPECT_TRUE(hosts_->save(std::move(host)));
      std::string log = drainLogged();
      EXPECT_EQ(1u, occurrences(log, "Service: database insert error (hostid=" + hostid)) << log;
      EXPECT_EQ(0u, occurrences(log, "ServiceGroup:")) << log;
      EXPECT_EQ(HostObject::kStored | HostObject::kCached | HostObject::kSyncFailed |
                    HostObject::kStatisticsObserver,
                status(id));
      std::vector<long long> in;
      {
        Hosts::ReadBorrow h = hosts_->getForRead(id);
        for (const auto &s : h->services()) {
          EXPECT_EQ(s->nameId() != web, s->stored()) << s->nameId();
          if (s->stored()) in.push_back(s->id());
        }
        ASSERT_EQ(1u, h->serviceGroups.size());
        EXPECT_EQ(0u, h->serviceGroups[0]->flags);
      }
      EXPECT_EQ(std::vector<long long>{id}, ids("SELECT id FROM host WHERE id=" + hostid + ";"));
      EXPECT_EQ(2u, in.size());
      EXPECT_EQ(in, services());
      EXPECT_TRUE(ids("SELECT id FROM servicegroup WHERE hostid=" + hostid + ";").empty());

      {
        Hosts::WriteBorrow h = hosts_->getForWrite(id);
        refusal.mend(*h->getServiceByNameId(web));
      }
      resave(id);
      EXPECT_EQ("", drainLogged());
      in.clear();
      {
        Hosts::ReadBorrow h = hosts_->getForRead(id);
        for (const auto &s : h->services()) {
          EXPECT_TRUE(s->stored());
          in.push_back(s->id());
        }
        EXPECT_EQ(ServiceGroupObject::kStored, h->serviceGroups[0]->flags);
      }
      std::sort(in.begin(), in.end());
      EXPECT_EQ(in, services());
      EXPECT_EQ(1u, ids("SELECT id FROM servicegroup WHERE hostid=" + hostid + ";").size());
    }
    {
      SCOPED_TRACE("a stored host: the row's update and a delete before the refusal stay");
      std::int64_t other = names_->id("other");
      {
        Hosts::WriteBorrow h = hosts_->getForWrite(id);
        h->description = "changed";
        h->getServiceByNameId(web)->setFlags(ServiceObject::kStored | ServiceObject::kDelete);
        ServiceGroupObject::beginReport(h->serviceGroups);
        refusal.refuse(h->addService(other), 1);
        hosts_->update(std::move(h));
      }
      std::string log = drainLogged();
      EXPECT_EQ(1u, occurrences(log, "Service: database insert error (hostid=" + hostid)) << log;
      {
        Hosts::ReadBorrow h = hosts_->getForRead(id);
        EXPECT_TRUE(h->syncStatus & HostObject::kSyncFailed);
        EXPECT_EQ(nullptr, h->getServiceByNameId(web));
        EXPECT_EQ(0, h->events);
        EXPECT_TRUE(h->getServiceByNameId(db)->stored());
        EXPECT_FALSE(h->getServiceByNameId(other)->stored());
        // The groups wait for every service.
        ASSERT_EQ(1u, h->serviceGroups.size());
        EXPECT_EQ(ServiceGroupObject::kStored | ServiceGroupObject::kDelete,
                  h->serviceGroups[0]->flags);
      }
      EXPECT_EQ(2u, services().size());
      EXPECT_TRUE(ids("SELECT id FROM service WHERE nameid=" + std::to_string(web) +
                      " AND hostid=" + hostid + ";")
                      .empty());
      EXPECT_EQ(std::vector<long long>{id},
                ids("SELECT id FROM host WHERE description='changed' AND id=" + hostid + ";"));
      EXPECT_EQ(1u, ids("SELECT id FROM servicegroup WHERE hostid=" + hostid + ";").size());

      {
        Hosts::WriteBorrow h = hosts_->getForWrite(id);
        refusal.mend(*h->getServiceByNameId(other));
      }
      resave(id);
      EXPECT_EQ("", drainLogged());
      {
        Hosts::ReadBorrow h = hosts_->getForRead(id);
        EXPECT_TRUE(h->getServiceByNameId(other)->stored());
        EXPECT_TRUE(h->serviceGroups.empty());
      }
      EXPECT_EQ(3u, services().size());
      EXPECT_TRUE(ids("SELECT id FROM servicegroup WHERE hostid=" + hostid + ";").empty());
    }
    // A host with a row can go.
    hosts_->remove(id);
    EXPECT_EQ("", drainLogged());
    EXPECT_TRUE(ids("SELECT id FROM host WHERE id=" + hostid + ";").empty());
  }
}

// Every store run calls a host once: a second registration would try the
// refused insert of its new statistic twice.
TEST_P(HostsTest, AStoredHostObservesTheStoreRunsOnce) {
  std::int64_t loaded = save("loaded", "loaded");
  drain();
  stop();
  start();
  auto refusals = [&](std::int64_t id) {
    for (int i = 0; i < 2; i++) {  // each synchronisation must leave it alone
      Hosts::WriteBorrow h = hosts_->getForWrite(id);
      hosts_->update(std::move(h));
      drain();
    }
    {
      Hosts::WriteBorrow h = hosts_->getForWrite(id);
      h->getTavroService().setInt(7, "", yurn::Time::now(), 1);
    }
    // The id the new statistic will take is taken already.
    std::int64_t next = sequence_.next() + 1;
    execute("INSERT INTO statistics (id, serviceid, type, datatype) VALUES (" +
            std::to_string(next) + ", 0, 0, 0);");
    testing::internal::CaptureStderr();
    storeRun();
    std::string log = testing::internal::GetCapturedStderr();
    execute("DELETE FROM statistics WHERE id=" + std::to_string(next) + ";");
    int count = 0;
    std::string refused = "Statistics: database insert error (serviceid=";
    for (std::size_t at = log.find(refused); at != std::string::npos;
         at = log.find(refused, at + 1))
      count++;
    return count;
  };
  EXPECT_EQ(1, refusals(loaded));
  // A host saved after the start registers with its first synchronisation.
  std::int64_t fresh = save("fresh", "fresh");
  drain();
  EXPECT_EQ(1, refusals(fresh));
}

// A store run commits once for each host: waiting for the disk at each of
// them would make a run of many hosts outlast its level. Its rows are
// written under a commit that does not wait for the disk, both batched and
// a row at a time (after a refused row), and the writes of the queue still
// wait. The stop's store waits: nothing after it brings its rows there.
TEST_P(HostsTest, AStoreRunsCommitsDoNotWaitForTheDiskButTheStopsDo) {
  if (GetParam() != Dialect::PostgreSQL)
    GTEST_SKIP() << "only PostgreSQL sets the wait per transaction";
  execute(
      "CREATE TABLE seen (tablename TEXT, setting TEXT);"
      "CREATE FUNCTION note() RETURNS trigger AS $$ BEGIN INSERT INTO seen VALUES "
      "(TG_TABLE_NAME, current_setting('synchronous_commit')); RETURN NEW; END $$ "
      "LANGUAGE plpgsql;"
      "CREATE TRIGGER note AFTER INSERT ON statistics FOR EACH ROW EXECUTE FUNCTION note();"
      "CREATE TRIGGER note AFTER INSERT ON statistics_aggregate_1m FOR EACH ROW EXECUTE "
      "FUNCTION note();"
      "CREATE TRIGGER note AFTER INSERT ON statistics_string FOR EACH ROW EXECUTE FUNCTION "
      "note();"
      "CREATE TRIGGER note AFTER INSERT OR UPDATE ON host FOR EACH ROW EXECUTE FUNCTION note();");
  auto seen = [&] {
    std::vector<std::string> rows;
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &r =
        con->executeQuery("SELECT DISTINCT tablename || ' ' || setting FROM seen ORDER BY 1;");
    while (r.next()) rows.push_back(std::string(r.getText(1).value_or("")));
    con->execute("DELETE FROM seen;");
    return rows;
  };
  std::vector<std::int64_t> hosts{save("one", "one"), save("two", "two")};
  drain();
  EXPECT_EQ((std::vector<std::string>{"host on"}), seen());
  const std::int64_t now = yurn::Time::now();
  for (std::int64_t id : hosts) {
    Hosts::WriteBorrow h = hosts_->getForWrite(id);
    // A timeframe that has ended, which a periodic run writes.
    h->getTavroService().setAggregate(8, "", StatisticsAggregate::timeframes(now - 120), 2.5);
    h->getTavroService().logString(35, "", now, "out");
  }
  // The second host's first statistic is refused once: it is written a row
  // at a time.
  const std::int64_t blocked = sequence_.next() + 3;
  execute("INSERT INTO statistics (id, serviceid, type, datatype) VALUES (" +
          std::to_string(blocked) + ", 0, 0, 0);");
  EXPECT_EQ((std::vector<std::string>{"statistics on"}), seen());
  testing::internal::CaptureStderr();
  storeRun(false);
  testing::internal::GetCapturedStderr();
  execute("DELETE FROM statistics WHERE id=" + std::to_string(blocked) + ";");
  EXPECT_EQ((std::vector<std::string>{"statistics off", "statistics_aggregate_1m off",
                                      "statistics_string off"}),
            seen());
  // The refused statistic's host wrote its other one a row at a time.
  EXPECT_EQ(3u, ids("SELECT id FROM statistics WHERE serviceid<>0;").size());
  for (std::int64_t id : hosts)
    hosts_->getForWrite(id)->getTavroService().setAggregate(
        8, "", StatisticsAggregate::timeframes(now), 3.5);
  storeRun(true);
  EXPECT_EQ((std::vector<std::string>{"statistics on", "statistics_aggregate_1m on"}), seen());
}

// New hosts written together commit once: a commit for each multi-row
// statement waited for the disk hundreds of times a batch, with every event
// queued behind. Counted by the transactions the statements ran in.
TEST_P(HostsTest, NewHostsWrittenTogetherCommitOnce) {
  if (GetParam() != Dialect::PostgreSQL)
    GTEST_SKIP() << "the transaction of a statement is read on PostgreSQL";
  execute(
      "CREATE TABLE seen (tx BIGINT);"
      "CREATE FUNCTION note() RETURNS trigger AS $$ BEGIN INSERT INTO seen VALUES "
      "(txid_current()); RETURN NULL; END $$ LANGUAGE plpgsql;"
      "CREATE TRIGGER note AFTER INSERT ON host FOR EACH STATEMENT EXECUTE FUNCTION note();"
      "CREATE TRIGGER note AFTER INSERT ON service FOR EACH STATEMENT EXECUTE FUNCTION note();");
  // More service rows than a statement takes.
  std::vector<std::int64_t> made;
  for (int i = 0; i < 3; i++) {
    std::string agent = "many" + std::to_string(i);
    std::unique_ptr<HostObject> host = make(agent, agent);
    host->getTavroService();
    for (int s = 0; s < 100; s++) host->addService(names_->id("s" + std::to_string(s)));
    made.push_back(host->id);
    ASSERT_TRUE(hosts_->save(std::move(host)));
  }
  drain();
  EXPECT_LT(1u, ids("SELECT tx FROM seen;").size());
  EXPECT_EQ(1u, ids("SELECT DISTINCT tx FROM seen;").size());
  EXPECT_EQ(303u, ids("SELECT id FROM service;").size());
  for (std::int64_t id : made)
    EXPECT_EQ(HostObject::kCached | HostObject::kStored | HostObject::kStatisticsObserver,
              status(id));
}

// The stored hosts written in one turn of the queue, a, b and c in that
// order, each with a change of its row, a's with a new service and a new
// service group too; b's row says what.
class HostsTurnTest : public HostsTest {
 protected:
  void SetUp() override {
    HostsTest::SetUp();
    if (IsSkipped()) return;
    for (const char *name : {"a", "b", "c"}) hosts.push_back(save(name, name));
    drain();
  }

  void change(const std::string &b) {
    for (std::size_t i = 0; i < hosts.size(); i++) {
      Hosts::WriteBorrow h = hosts_->getForWrite(hosts[i]);
      h->description = i == 1 ? b : "changed";
      if (i == 0 && !h->getServiceByNameId(names_->id("web"))) {
        h->addService(names_->id("web"));
        ServiceGroupObject::reported(h->serviceGroups, names_->id("g"))
            .members.put(static_cast<std::uint64_t>(names_->id("web")));
      }
      hosts_->update(std::move(h));
    }
  }

  // The hosts whose row holds the change.
  std::vector<long long> changed() {
    return ids("SELECT id FROM host WHERE description='changed' ORDER BY id;");
  }

  bool failed(std::size_t i) { return status(hosts[i]) & HostObject::kSyncFailed; }

  // A's new service and group, as marked in memory and as in the database.
  std::pair<bool, bool> webStored() {
    Hosts::ReadBorrow h = hosts_->getForRead(hosts[0]);
    return {h->getServiceByNameId(names_->id("web"))->stored(),
            (h->serviceGroups.at(0)->flags & ServiceGroupObject::kStored) != 0};
  }
  std::size_t webRows() {
    return ids("SELECT id FROM service WHERE nameid=" + std::to_string(names_->id("web")) +
               " UNION ALL SELECT id FROM servicegroup;")
        .size();
  }

  // The name ids that rows of hosts, services and groups carry and the name
  // table lacks.
  std::vector<long long> unnamed() {
    const std::string missing = " NOT IN (SELECT id FROM name)";
    return ids("SELECT nameid FROM host WHERE nameid" + missing +
               " UNION ALL SELECT controlfilenameid FROM host WHERE controlfilenameid <> 0 AND "
               "controlfilenameid" +
               missing + " UNION ALL SELECT nameid FROM service WHERE nameid" + missing +
               " UNION ALL SELECT nameid FROM servicegroup WHERE nameid" + missing +
               " UNION ALL SELECT service_nameid FROM groupedservices WHERE service_nameid" +
               missing + ";");
  }

  // The name id of host i's row.
  std::vector<long long> rowName(std::size_t i) {
    return ids("SELECT nameid FROM host WHERE id=" + std::to_string(hosts[i]) + ";");
  }

  // A trigger refusing the update of a host row whose description is
  // 'refused': on SQLite with raise (ABORT or ROLLBACK); on PostgreSQL at
  // the commit when atCommit.
  std::string refusingRow(const std::string &raise = "ABORT", bool atCommit = false) {
    switch (GetParam()) {
      case Dialect::SQLite:
        return "CREATE TRIGGER refuse BEFORE UPDATE ON host FOR EACH ROW WHEN "
               "NEW.description='refused' BEGIN SELECT RAISE(" +
               raise + ", 'refused'); END;";
      case Dialect::PostgreSQL:
        return std::string(
                   "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION "
                   "'refused'; END $$ LANGUAGE plpgsql;") +
               (atCommit ? "CREATE CONSTRAINT TRIGGER refuse AFTER UPDATE ON host DEFERRABLE "
                           "INITIALLY DEFERRED"
                         : "CREATE TRIGGER refuse BEFORE UPDATE ON host") +
               " FOR EACH ROW WHEN (NEW.description = 'refused') EXECUTE FUNCTION refuse();";
      case Dialect::MySQL:
        return "CREATE TRIGGER refuse BEFORE UPDATE ON host FOR EACH ROW BEGIN IF "
               "NEW.description = 'refused' THEN SIGNAL SQLSTATE '45000' SET "
               "MESSAGE_TEXT='refused'; END IF; END;";
    }
    return "";
  }

  std::vector<std::int64_t> hosts;
  // In front of the database for a test that builds the model over it; it
  // outlives the model, which the fixture stops after the test.
  std::unique_ptr<dunnel::test::DatabaseProxy> proxy_;
};

// The stored hosts of a turn go in one transaction, as new hosts do: a
// commit for each statement waited for the disk once a row, and every
// report's event queued behind as long. Counted by the transactions the
// statements ran in.
TEST_P(HostsTurnTest, StoredHostsOfATurnAreWrittenInOneTransaction) {
  if (GetParam() != Dialect::PostgreSQL)
    GTEST_SKIP() << "the transaction of a statement is read on PostgreSQL";
  execute(
      "CREATE TABLE seen (tx BIGINT);"
      "CREATE FUNCTION note() RETURNS trigger AS $$ BEGIN INSERT INTO seen VALUES "
      "(txid_current()); RETURN NULL; END $$ LANGUAGE plpgsql;"
      "CREATE TRIGGER note AFTER UPDATE ON host FOR EACH STATEMENT EXECUTE FUNCTION note();"
      "CREATE TRIGGER note AFTER INSERT OR UPDATE ON service FOR EACH STATEMENT EXECUTE "
      "FUNCTION note();"
      "CREATE TRIGGER note AFTER INSERT ON servicegroup FOR EACH STATEMENT EXECUTE FUNCTION "
      "note();");
  change("changed");
  EXPECT_EQ("", drainLogged());
  EXPECT_LE(7u, ids("SELECT tx FROM seen;").size());
  EXPECT_EQ(1u, ids("SELECT DISTINCT tx FROM seen;").size());
  EXPECT_EQ((std::vector<long long>{hosts.begin(), hosts.end()}), changed());
  EXPECT_EQ(std::make_pair(true, true), webStored());
  EXPECT_EQ(2u, webRows());
}

// A turn writes its stored hosts for a bound at most: the hosts after go
// back to the head of the queue and are written by the next operation, in a
// transaction of their own, so that the events queued meanwhile go first.
TEST_P(HostsTurnTest, TheHostsAfterATurnsBoundAreWrittenByTheNextOperation) {
  if (GetParam() != Dialect::PostgreSQL)
    GTEST_SKIP() << "the transaction of a statement is read on PostgreSQL";
  execute(
      "CREATE TABLE seen (id BIGINT, tx BIGINT);"
      "CREATE FUNCTION note() RETURNS trigger AS $$ BEGIN INSERT INTO seen VALUES (NEW.id, "
      "txid_current()); PERFORM pg_sleep(CASE WHEN NEW.id = " +
      std::to_string(hosts[0]) +
      " THEN 0.3 ELSE 0 END); RETURN NEW; END $$ LANGUAGE plpgsql;"
      "CREATE TRIGGER note BEFORE UPDATE ON host FOR EACH ROW EXECUTE FUNCTION note();");
  change("changed");
  // The first drain runs the turn, the second the operation it left.
  EXPECT_EQ("", drainLogged());
  EXPECT_EQ("", drainLogged());
  EXPECT_EQ((std::vector<long long>{hosts.begin(), hosts.end()}), changed());
  for (std::size_t i = 0; i < hosts.size(); i++) EXPECT_FALSE(failed(i)) << i;
  const std::string tx = "SELECT tx FROM seen WHERE id=";
  EXPECT_NE(ids(tx + std::to_string(hosts[0])), ids(tx + std::to_string(hosts[1])));
  EXPECT_EQ(ids(tx + std::to_string(hosts[1])), ids(tx + std::to_string(hosts[2])));
}

// The hosts a turn's bound left were due when it began: the next batch
// writes them at once, with no other flush of the queue and before its
// time-out (600 s here). A trigger makes A's row take longer than the bound.
TEST_P(HostsTurnTest, TheHostsAfterATurnsBoundAreWrittenWithoutWaitingForTheQueue) {
  const std::string a = std::to_string(hosts[0]);
  switch (GetParam()) {
    case Dialect::SQLite:
      GTEST_SKIP() << "a trigger cannot sleep on SQLite";
    case Dialect::PostgreSQL:
      execute(
          "CREATE FUNCTION slow() RETURNS trigger AS $$ BEGIN PERFORM pg_sleep(0.3); RETURN NEW; "
          "END $$ LANGUAGE plpgsql;"
          "CREATE TRIGGER slow BEFORE UPDATE ON host FOR EACH ROW WHEN (NEW.id = " +
          a + ") EXECUTE FUNCTION slow();");
      break;
    case Dialect::MySQL:
      execute("CREATE TRIGGER slow BEFORE UPDATE ON host FOR EACH ROW BEGIN IF NEW.id = " + a +
              " THEN DO SLEEP(0.3); END IF; END;");
      break;
  }
  change("changed");
  queue_->invoke();
  EXPECT_TRUE(yurn::test::eventually([&] {
    return changed() == std::vector<long long>{hosts.begin(), hosts.end()};
  }));
  for (std::size_t i = 0; i < hosts.size(); i++) EXPECT_FALSE(failed(i)) << i;
  drain();
}

// A statement refused in the turn's transaction is undone alone: it fails
// its own host, marked so, and the other hosts of the turn are written and
// stay unmarked. Its host's next write takes the mark away.
TEST_P(HostsTurnTest, ARefusedStatementFailsItsOwnHostOnly) {
  const struct {
    const char *name;
    std::function<void()> refuse;
  } refusals[] = {
      {"b's row", [&] { execute(refusingRow()); }},
      {"b's new service",
       [&] {
         {
           Hosts::WriteBorrow h = hosts_->getForWrite(hosts[1]);
           h->addService(names_->id("db" + std::to_string(sequence_.next())));
         }
         // The service's insert takes the next id.
         execute("INSERT INTO service (id, hostid) VALUES (" +
                 std::to_string(sequence_.next() + 1) + ", 0);");
       }},
  };
  for (const auto &refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    refusal.refuse();
    change("refused");
    std::string log = drainLogged();
    EXPECT_NE(std::string::npos, log.find("hostid=" + std::to_string(hosts[1]))) << log;
    EXPECT_EQ(std::string::npos, log.find("hostid=" + std::to_string(hosts[0]))) << log;
    EXPECT_EQ(std::string::npos, log.find("hostid=" + std::to_string(hosts[2]))) << log;
    EXPECT_EQ((std::vector<long long>{hosts[0], hosts[2]}), changed());
    EXPECT_FALSE(failed(0));
    EXPECT_TRUE(failed(1));
    EXPECT_FALSE(failed(2));
    EXPECT_EQ(std::make_pair(true, true), webStored());
    EXPECT_EQ(2u, webRows());
    execute(GetParam() == Dialect::PostgreSQL
                ? "DROP TRIGGER IF EXISTS refuse ON host; DROP FUNCTION IF EXISTS refuse();"
                : "DROP TRIGGER IF EXISTS refuse;");
    execute("DELETE FROM service WHERE hostid=0;");
    change("changed");
    EXPECT_EQ("", drainLogged());
    EXPECT_EQ((std::vector<long long>{hosts.begin(), hosts.end()}), changed());
    for (std::size_t i = 0; i < hosts.size(); i++) EXPECT_FALSE(failed(i)) << i;
    execute("UPDATE host SET description=NULL;");
  }
}

// A transaction that does not commit leaves none of its hosts written:
// each is marked failed, what its write marked stored is taken back, and
// its next write writes it whole, the new service and group under the ids
// they took. PostgreSQL refuses the commit; SQLite ends the transaction at
// b's row, and the hosts after it go in a transaction of their own.
TEST_P(HostsTurnTest, AHostOfATransactionThatDoesNotCommitIsWrittenAgain) {
  if (GetParam() == Dialect::MySQL) GTEST_SKIP() << "no refusal ends a transaction at will";
  const bool atCommit = GetParam() == Dialect::PostgreSQL;
  execute(refusingRow("ROLLBACK", atCommit));
  change("refused");
  std::string log = drainLogged();
  for (std::size_t i = 0; i < hosts.size(); i++) {
    const bool lost = i <= 1 || atCommit;
    EXPECT_EQ(lost, failed(i)) << i;
    EXPECT_EQ(lost, log.find("hostid=" + std::to_string(hosts[i])) != std::string::npos)
        << i << log;
  }
  EXPECT_EQ(atCommit ? std::vector<long long>{} : std::vector<long long>{hosts[2]}, changed());
  EXPECT_EQ(std::make_pair(false, false), webStored());
  EXPECT_EQ(0u, webRows());
  execute(dunnel::test::notRefusing(GetParam(), "refuse", "host"));
  change("changed");
  EXPECT_EQ("", drainLogged());
  EXPECT_EQ((std::vector<long long>{hosts.begin(), hosts.end()}), changed());
  for (std::size_t i = 0; i < hosts.size(); i++) EXPECT_FALSE(failed(i)) << i;
  EXPECT_EQ(std::make_pair(true, true), webStored());
  EXPECT_EQ(2u, webRows());
}

// A host keeps the poll its row holds as the poll last written: after a
// turn that does not commit, that of the row before the turn, so that a
// report of the new poll writes it again and is answered once it is
// written, rather than take it for written already; the next write that
// commits writes it.
TEST_P(HostsTurnTest, AHostKnowsThePollItsRowHoldsAfterATurnThatDoesNotCommit) {
  if (GetParam() == Dialect::MySQL) GTEST_SKIP() << "no refusal ends a transaction at will";
  execute(refusingRow("ROLLBACK", GetParam() == Dialect::PostgreSQL));
  for (std::int64_t id : hosts) hosts_->getForWrite(id)->poll = 600;
  change("refused");
  drainLogged();
  for (std::size_t i = 0; i < hosts.size(); i++) {
    const std::vector<long long> row =
        ids("SELECT poll FROM host WHERE id=" + std::to_string(hosts[i]) + ";");
    ASSERT_EQ(1u, row.size());
    EXPECT_EQ(row[0], hosts_->getForRead(hosts[i])->writtenPoll) << i;
  }
  execute(dunnel::test::notRefusing(GetParam(), "refuse", "host"));
  change("changed");
  EXPECT_EQ("", drainLogged());
  EXPECT_EQ(std::vector<long long>(hosts.size(), 600),
            ids("SELECT poll FROM host WHERE description='changed';"));
  for (std::int64_t id : hosts) EXPECT_EQ(600, hosts_->getForRead(id)->writtenPoll) << id;
}

// An event needs nothing of the queued write of a stored host whose
// services all have their rows: the event store goes past it, leaving it
// queued, rather than wait for it and every host's write queued before it.
// A stored host with a new service keeps its write's place, and a new
// host's first write is taken ahead.
TEST_P(HostsTurnTest, AnEventGoesPastTheQueuedWriteOfAHostWhoseServicesAreStored) {
  // a's new service is its write's.
  change("changed");
  const std::int64_t fresh = save("fresh", "fresh");
  EXPECT_EQ(0u, hosts_->writeAhead({hosts[0], hosts[1]}));
  EXPECT_EQ(2u, hosts_->writeAhead({hosts[1], hosts[2]}));
  EXPECT_EQ(2u, hosts_->writeAhead({hosts[2], fresh}));
  EXPECT_EQ(std::vector<long long>{}, changed());
  EXPECT_EQ(std::vector<long long>{fresh}, ids("SELECT id FROM host WHERE tavroid='fresh';"));
  EXPECT_EQ("", drainLogged());
  EXPECT_EQ((std::vector<long long>{hosts.begin(), hosts.end()}), changed());
  EXPECT_EQ(std::make_pair(true, true), webStored());
}

// A service or service group that a new incarnation of its agent no longer
// names leaves memory at its host's write, and its rows go with the turn's
// commit. A turn that does not commit undoes the deletes while they stay
// gone from memory: the host's next write, or the stop, deletes the rows
// again, so that no start brings them back (before, nothing deleted them
// until the agent's next new incarnation; a group never). The database ends
// the turn at a statement after the deletes, the insert of the host's new
// group (SQLite's RAISE(ROLLBACK), a deadlock on MySQL), or refuses its
// commit (PostgreSQL); or the commit's answer is lost and the database is
// asked how it went (by the new service's row on MySQL), or cannot be
// asked: the deletes are then done again, which does no harm where they
// went in. A group of that name reported again meanwhile is a new one and
// stays.
TEST_P(HostsTurnTest, ADroppedServiceOrGroupOfATurnThatDoesNotCommitIsDeletedByTheHostsNextWrite) {
  using Loss = dunnel::test::DatabaseProxy::Loss;
  const Dialect dialect = GetParam();
  // The model over a proxy that loses commits; SQLite commits in the
  // process.
  if (dialect != Dialect::SQLite) {
    proxy_ =
        std::make_unique<dunnel::test::DatabaseProxy>(database_->url(), yurn::test::listenPort());
    ASSERT_NE(proxy_->port(), 0);
    stop();
    pool_ = dunnel::test::startedPool(proxy_->url(), 1, 6);
    start();
  }
  // Has the database end the turn at the insert of a's group of that name
  // (refuse its commit on PostgreSQL); what it gives lets the inserts go
  // again once the turn is over.
  auto refuse = [&](std::int64_t name) -> std::function<void()> {
    const std::string when = "NEW.nameid = " + std::to_string(name);
    execute(dunnel::test::pick<std::string>(
        dialect,
        "CREATE TRIGGER refuse BEFORE INSERT ON servicegroup FOR EACH ROW WHEN " + when +
            " BEGIN SELECT RAISE(ROLLBACK, 'refused'); END;",
        "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$ "
        "LANGUAGE plpgsql;"
        "CREATE CONSTRAINT TRIGGER refuse AFTER INSERT ON servicegroup DEFERRABLE INITIALLY "
        "DEFERRED FOR EACH ROW WHEN (" +
            when + ") EXECUTE FUNCTION refuse();",
        // The turn waits for a row another session holds, heavier than the
        // turn, and that session waits for a's row, which the turn holds. A
        // lock of the database's and the name's, seen by every session at
        // once, tells that session when (the turn's session keeps it).
        "CREATE TABLE gate (id INT PRIMARY KEY);"
        "CREATE TRIGGER refuse BEFORE INSERT ON servicegroup FOR EACH ROW BEGIN IF " +
            when +
            " THEN DO GET_LOCK(CONCAT('refuse ', DATABASE(), ' ', NEW.nameid), 0); "
            "SET SESSION innodb_lock_wait_timeout = 30; "
            "UPDATE gate SET id = id WHERE id = 1; END IF; END;"));
    auto dropped = [this, dialect] {
      execute(dunnel::test::notRefusing(dialect, "refuse", "servicegroup"));
    };
    if (dialect != Dialect::MySQL) return dropped;
    auto other = std::make_shared<dunnel::PooledConnection>(pool_->getConnectionOrException());
    (*other)->setLockWait(std::chrono::seconds(30));
    (*other)->beginTransaction();
    std::string rows = "INSERT INTO gate (id) VALUES (1)";
    for (int i = 2; i <= 100; i++) rows += ", (" + std::to_string(i) + ")";
    (*other)->execute(rows);
    auto waited =
        std::make_shared<std::future<bool>>(std::async(std::launch::async, [this, other, name] {
          EXPECT_TRUE(yurn::test::eventually([&] {
            return ids("SELECT IS_USED_LOCK(CONCAT('refuse ', DATABASE(), ' ', " +
                       std::to_string(name) + ")) IS NOT NULL;")
                       .front() == 1;
          }));
          try {
            (*other)->execute("UPDATE host SET poll=poll WHERE id=?;", hosts[0]);
            return true;
          } catch (const dunnel::SQLException &) {
            return false;
          }
        }));
    return [this, other, waited, dropped] {
      EXPECT_TRUE(waited->get()) << "the database undid the other session, not the turn";
      (*other)->rollback();
      dropped();
      execute("DROP TABLE gate;");
    };
  };
  struct Case {
    const char *what;
    bool refused;
    Loss loss;
    bool away;
    bool undone;              // the rows are back after the turn
    bool failed;              // a is marked so
    bool stopped = false;     // a stop, not a's next write, follows
    bool again = false;       // the group is reported again before the next write
    bool rowRefused = false;  // the stop's update of a's row is refused
  };
  std::vector<Case> cases = {
      {"a turn that commits", false, Loss::None, false, false, false},
      {"a turn that does not commit", true, Loss::None, false, true, true},
      {"a turn that does not commit, then a stop", true, Loss::None, false, true, true, true},
      {"a turn that does not commit, then the group reported again", true, Loss::None, false, true,
       true, false, true},
      {"a turn that does not commit, then a stop refusing a's row", true, Loss::None, false, true,
       true, true, false, true},
  };
  if (proxy_) {
    cases.push_back(
        {"its commit's answer lost, committed", false, Loss::Answer, false, false, false});
    cases.push_back(
        {"its commit lost on its way, not committed", false, Loss::Request, false, true, true});
    cases.push_back(
        {"its commit's answer lost, not known", false, Loss::Answer, true, false, true});
  }
  auto rows = [&](std::int64_t service) {
    return ids("SELECT id FROM service WHERE id=" + std::to_string(service) + ";").size();
  };
  // A group's row and member rows.
  auto groupRows = [&](std::int64_t group) {
    return ids("SELECT id FROM servicegroup WHERE id=" + std::to_string(group) +
               " UNION ALL SELECT servicegroupid FROM groupedservices WHERE servicegroupid=" +
               std::to_string(group) + ";")
        .size();
  };
  auto groupOf = [&](std::int64_t name) -> std::int64_t {
    Hosts::ReadBorrow h = hosts_->getForRead(hosts[0]);
    const ServiceGroupObject *group = ServiceGroupObject::find(h->serviceGroups, name);
    return group ? group->id : 0;
  };
  // One write of each host; with drop, a's service and group of that name
  // dropped, and with name, a new service and a new group of that name, its
  // member, added after them.
  auto write = [&](std::int64_t drop, std::int64_t name) {
    for (std::size_t i = 0; i < hosts.size(); i++) {
      Hosts::WriteBorrow h = hosts_->getForWrite(hosts[i]);
      h->description = "changed";
      if (i == 0 && drop != 0) {
        ServiceObject *service = h->getServiceByNameId(drop);
        service->setFlags(service->flags() | ServiceObject::kDelete);
        ServiceGroupObject::find(h->serviceGroups, drop)->flags |= ServiceGroupObject::kDelete;
      }
      if (i == 0 && name != 0) {
        h->addService(name);
        ServiceGroupObject::reported(h->serviceGroups, name)
            .members.put(static_cast<std::uint64_t>(name));
      }
      hosts_->update(std::move(h));
    }
  };
  // Every round's dropped service and group, and the group of its name
  // reported again, if any.
  std::vector<std::int64_t> dropped;
  std::vector<std::int64_t> droppedGroups;
  std::vector<std::int64_t> kept;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string round = std::to_string(dropped.size());
    // The names go first, so that the commit lost is the turn's.
    const std::int64_t name = names_->id("new" + round);
    const std::int64_t oldName = names_->id("old" + round);
    write(0, oldName);
    EXPECT_EQ("", drainLogged());
    const std::int64_t old = hosts_->getForRead(hosts[0])->getServiceByNameId(oldName)->id();
    const std::int64_t oldGroup = groupOf(oldName);
    dropped.push_back(old);
    droppedGroups.push_back(oldGroup);
    kept.push_back(0);
    ASSERT_EQ(1u, rows(old));
    ASSERT_EQ(2u, groupRows(oldGroup));

    std::function<void()> refused = c.refused ? refuse(name) : nullptr;
    if (c.loss != Loss::None) proxy_->loseNextCommit(c.loss, c.away);
    write(oldName, name);
    drainLogged();
    if (refused) refused();
    if (c.loss != Loss::None) {
      EXPECT_TRUE(proxy_->lost());
      proxy_->setAway(false);
    }
    EXPECT_EQ(nullptr, hosts_->getForRead(hosts[0])->getServiceById(old));
    EXPECT_EQ(0, groupOf(oldName));
    EXPECT_EQ(c.undone ? 1u : 0u, rows(old));
    EXPECT_EQ(c.undone ? 2u : 0u, groupRows(oldGroup));
    EXPECT_EQ(c.failed, failed(0));

    if (c.stopped) {
      if (c.rowRefused) {
        execute(refusingRow());
        hosts_->getForWrite(hosts[0])->description = "refused";
        testing::internal::CaptureStderr();
      }
      stop();
      if (c.rowRefused) {
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos,
                  log.find(" when updating hostid " + std::to_string(hosts[0]) + " on shutdown\n"))
            << log;
        EXPECT_EQ(std::string::npos, log.find(" when deleting")) << log;
        execute(dunnel::test::notRefusing(dialect, "refuse", "host"));
      }
      EXPECT_EQ(0u, rows(old));
      EXPECT_EQ(0u, groupRows(oldGroup));
      start();
      EXPECT_EQ(nullptr, hosts_->getForRead(hosts[0])->getServiceById(old));
      EXPECT_EQ(0, groupOf(oldName));
      continue;
    }
    if (c.again) {
      Hosts::WriteBorrow h = hosts_->getForWrite(hosts[0]);
      ServiceGroupObject::reported(h->serviceGroups, oldName)
          .members.put(static_cast<std::uint64_t>(oldName));
      hosts_->update(std::move(h));
    }
    write(0, 0);
    EXPECT_EQ("", drainLogged());
    EXPECT_EQ(0u, rows(old));
    EXPECT_EQ(0u, groupRows(oldGroup));
    if (c.again) {
      const std::int64_t group = groupOf(oldName);
      EXPECT_NE(oldGroup, group);
      EXPECT_EQ(2u, groupRows(group));
      kept.back() = group;
    }
    for (std::size_t i = 0; i < hosts.size(); i++) EXPECT_FALSE(failed(i)) << i;
  }
  // Nor does a start bring any back.
  stop();
  start();
  for (std::int64_t old : dropped) {
    EXPECT_EQ(0u, rows(old)) << old;
    EXPECT_EQ(nullptr, hosts_->getForRead(hosts[0])->getServiceById(old)) << old;
  }
  for (std::size_t i = 0; i < droppedGroups.size(); i++) {
    EXPECT_EQ(0u, groupRows(droppedGroups[i])) << i;
    EXPECT_EQ(kept[i], groupOf(names_->id("old" + std::to_string(i)))) << i;
  }
}

// A name given while a host write's operation waits in the queue is
// stored before the write's rows that name it commit: the name's own store
// is queued behind that operation, which takes the host with those queued
// before it, and a crash between the two left the host (its service, its
// group) without its name after the start, until its agent's next report.
// The write's operation waits behind a holder in its batch while the names
// are given, and each row is checked once the write has committed, before
// the queue's next batch. A name shared by two new hosts is stored once.
TEST_P(HostsTurnTest, ANameGivenWhileAHostsWriteIsQueuedIsStoredBeforeTheRowsThatNameIt) {
  const struct {
    const char *name;
    std::function<void()> meanwhile;
    std::function<bool()> written;
  } cases[] = {
      {"a new host", [&] { save("new", "new"); },
       [&] { return ids("SELECT id FROM host WHERE tavroid='new';").size() == 1; }},
      {"a name two new hosts share",
       [&] {
         save("twin1", "twin");
         save("twin2", "twin");
       },
       [&] {
         return ids("SELECT id FROM host WHERE nameid=" + std::to_string(names_->id("twin")) + ";")
                    .size() == 2;
       }},
      {"a stored host renamed",
       [&] {
         EXPECT_EQ(Hosts::Rename::Done, hosts_->rename(hosts[2], "renamed", [](HostObject &) {}));
       },
       [&] { return rowName(2) == std::vector<long long>{names_->id("renamed")}; }},
      {"a stored host's new service and group",
       [&] {
         Hosts::WriteBorrow h = hosts_->getForWrite(hosts[1]);
         h->addService(names_->id("new service"));
         ServiceGroupObject::reported(h->serviceGroups, names_->id("new group"))
             .members.put(static_cast<std::uint64_t>(names_->id("new service")));
         hosts_->update(std::move(h));
       },
       [&] {
         return ids("SELECT id FROM servicegroup WHERE nameid=" +
                    std::to_string(names_->id("new group")) + ";")
                    .size() == 1;
       }},
  };
  // a's new service and group first: the store of their names, queued in
  // the write's batch, would take the names given after it too.
  change("changed");
  drain();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto holding = std::make_shared<std::atomic<bool>>(false);
    std::promise<void> open;
    queue_->add(std::make_unique<yurn::Operation>([holding, opened = open.get_future().share()] {
      *holding = true;
      opened.wait();
    }));
    // The write's operation, behind the holder in its batch.
    change("changed");
    queue_->invoke();
    ASSERT_TRUE(yurn::test::eventually([&] { return holding->load(); }));
    c.meanwhile();
    open.set_value();
    ASSERT_TRUE(yurn::test::eventually(c.written));
    EXPECT_EQ(std::vector<long long>{}, unnamed());
    EXPECT_EQ("", drainLogged());
    EXPECT_EQ(std::vector<long long>{}, unnamed());
  }
  EXPECT_EQ(std::vector<long long>{names_->id("twin")},
            ids("SELECT id FROM name WHERE name='twin';"));
}

// A name given to a host while its turn's transaction is under way, after
// the turn stored the names given before it began: the hosts written so far
// commit first, and the host goes in a transaction of its own, after the
// name's row. The turn waits for the host, which the test holds, once a's
// row is written (a's new poll marked written).
TEST_P(HostsTurnTest, ANameGivenDuringATurnIsStoredBeforeTheHostsRow) {
  for (std::size_t i : {0, 2}) {
    Hosts::WriteBorrow h = hosts_->getForWrite(hosts[i]);
    h->description = "changed";
    h->poll = 600;
    hosts_->update(std::move(h));
  }
  Hosts::WriteBorrow c = hosts_->getForWrite(hosts[2]);
  queue_->invoke();
  ASSERT_TRUE(
      yurn::test::eventually([&] { return hosts_->getForRead(hosts[0])->writtenPoll == 600; }));
  // As a rename gives it.
  c->nameId = names_->id("renamed");
  c = {};
  ASSERT_TRUE(yurn::test::eventually(
      [&] { return rowName(2) == std::vector<long long>{names_->id("renamed")}; }));
  EXPECT_EQ(std::vector<long long>{}, unnamed());
  EXPECT_EQ("", drainLogged());
  EXPECT_EQ((std::vector<long long>{hosts[0], hosts[2]}), changed());
  for (std::size_t i = 0; i < hosts.size(); i++) EXPECT_FALSE(failed(i)) << i;
}

// A name given to a host whose row another session holds, while the
// watcher waits for the row: the watcher's write stores it before the row.
TEST_P(HostsTurnTest, ANameGivenToAHeldHostIsStoredBeforeItsRow) {
  if (GetParam() == Dialect::SQLite) GTEST_SKIP() << "one write lock: no row is held apart";
  hosts_->setLockWait(std::chrono::milliseconds(300));
  dunnel::PooledConnection holder = pool_->getConnectionOrException();
  holder->beginTransaction();
  holder->executeQuery("SELECT id FROM host WHERE id=? FOR UPDATE;", hosts[2]);
  {
    Hosts::WriteBorrow h = hosts_->getForWrite(hosts[2]);
    h->description = "changed";
    hosts_->update(std::move(h));
  }
  drainLogged();
  ASSERT_EQ(1u, hosts_->held());
  EXPECT_EQ(Hosts::Rename::Done, hosts_->rename(hosts[2], "renamed", [](HostObject &) {}));
  holder->rollback();
  holder = {};
  ASSERT_TRUE(yurn::test::eventually(
      [&] { return rowName(2) == std::vector<long long>{names_->id("renamed")}; }));
  EXPECT_EQ(std::vector<long long>{}, unnamed());
  EXPECT_TRUE(yurn::test::eventually([&] { return hosts_->held() == 0; }));
  EXPECT_EQ("", drainLogged());
  EXPECT_FALSE(failed(2));
}

INSTANTIATE_TEST_SUITE_P(Databases, HostsTurnTest, testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

// A new statistic whose row is refused in the middle of a run is skipped
// alone: the hosts before and after it and the host's other statistic are
// written, and the next run inserts it.
TEST_P(HostsTest, ARefusedStatisticInTheMiddleOfAStoreRunIsWrittenByTheNext) {
  std::vector<std::int64_t> hosts;
  for (const char *name : {"first", "middle", "last"}) hosts.push_back(save(name, name));
  drain();
  const std::int64_t now = yurn::Time::now();
  for (std::int64_t id : hosts) {
    Hosts::WriteBorrow h = hosts_->getForWrite(id);
    h->getTavroService().setInt(7, "", now, 1);
    h->getTavroService().setAggregate(8, "", StatisticsAggregate::timeframes(now), 2.5);
  }
  // Run in id order, two new statistics a host: the middle host's first
  // id is taken.
  const std::int64_t blocked = sequence_.next() + 3;
  execute("INSERT INTO statistics (id, serviceid, type, datatype) VALUES (" +
          std::to_string(blocked) + ", 0, 0, 0);");
  auto written = [&](std::int64_t id) {
    std::string host = std::to_string(id);
    return std::make_pair(
        ids("SELECT s.id FROM statistics s, service v WHERE s.serviceid=v.id AND v.hostid=" + host +
            ";")
            .size(),
        ids("SELECT a.statisticsid FROM statistics_aggregate_1m a, statistics s, service v "
            "WHERE a.statisticsid=s.id AND s.serviceid=v.id AND v.hostid=" +
            host + ";")
            .size());
  };
  const std::pair<std::size_t, std::size_t> all{2, 1}, allButTheRefused{1, 1};
  testing::internal::CaptureStderr();
  // Those written a row at a time count as new too.
  EXPECT_EQ(5u, storeRun());
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1u, occurrences(log, "Statistics: database insert error (serviceid=")) << log;
  EXPECT_EQ(0u, occurrences(log, "when storing hostid")) << log;
  EXPECT_EQ(all, written(hosts[0]));
  EXPECT_EQ(allButTheRefused, written(hosts[1]));
  EXPECT_EQ(all, written(hosts[2]));
  EXPECT_TRUE(hosts_->getForWrite(hosts[1])->getTavroService().statistics(8, "")->stored());
  EXPECT_FALSE(hosts_->getForWrite(hosts[1])->getTavroService().statistics(7, "")->stored());

  execute("DELETE FROM statistics WHERE id=" + std::to_string(blocked) + ";");
  testing::internal::CaptureStderr();
  EXPECT_EQ(1u, storeRun());
  log = testing::internal::GetCapturedStderr();
  EXPECT_EQ("", log);
  for (std::int64_t id : hosts) EXPECT_EQ(all, written(id)) << id;
}

// Hosts with stored aggregates, three each, and the store runs of level 1
// at chosen moments, as the statistics manager runs them.
class HostsStoreTest : public HostsTest {
 protected:
  static constexpr int kHosts = 40;
  static constexpr int kTypes[] = {8, 10, 18};
  // A minute long past, so that the clock's minute plays no part.
  static constexpr std::int64_t kMinute = 1700000040;

  void SetUp() override {
    HostsTest::SetUp();
    if (IsSkipped()) return;
    for (int h = 0; h < kHosts; h++) made_.push_back(save("a" + std::to_string(h), "a"));
    drain();
  }

  double value(int host, int type, int round) const { return host * 100 + type + round * 0.5; }

  // A sample of every aggregate of every host at t.
  void sample(std::int64_t t, int round) {
    for (int h = 0; h < kHosts; h++) {
      Hosts::WriteBorrow host = hosts_->getForWrite(made_[h]);
      for (int type : kTypes)
        host->getTavroService().setAggregate(type, "", StatisticsAggregate::timeframes(t),
                                             value(h, type, round));
    }
  }

  void storeAt(std::int64_t now, bool unfinished) {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    StatisticsStore store = StatisticsStore::prepare(*con, sequence_, 1, now, unfinished);
    observable_.notifyObservers(Hosts::kStatisticsStoreTopic, &store);
  }

  // The rows of the 1m table as "host type start count average", sorted.
  std::vector<std::string> rows() {
    std::vector<std::string> seen;
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &r = con->executeQuery(
        "SELECT v.hostid, s.type, a.collectedsec, a.count, a.value_avg FROM "
        "statistics_aggregate_1m a, statistics s, service v WHERE a.statisticsid=s.id AND "
        "s.serviceid=v.id ORDER BY v.hostid, s.type, a.collectedsec;");
    while (r.next()) {
      char line[128];
      std::snprintf(line, sizeof line, "%lld %d %lld %lld %.2f",
                    static_cast<long long>(r.getLLong(1)), r.getInt(2),
                    static_cast<long long>(r.getLLong(3)), static_cast<long long>(r.getLLong(4)),
                    r.getDouble(5));
      seen.push_back(line);
    }
    return seen;
  }

  // The rows every aggregate has for the minutes given as {start, rounds
  // averaged}.
  std::vector<std::string> expected(
      const std::vector<std::pair<std::int64_t, std::vector<int>>> &minutes) {
    std::vector<std::string> lines;
    for (int h = 0; h < kHosts; h++)
      for (int type : kTypes)
        for (const auto &[start, rounds] : minutes) {
          double sum = 0;
          for (int round : rounds) sum += value(h, type, round);
          char line[128];
          std::snprintf(line, sizeof line, "%lld %d %lld %zu %.2f",
                        static_cast<long long>(made_[h]), type, static_cast<long long>(start),
                        rounds.size(), sum / static_cast<double>(rounds.size()));
          lines.push_back(line);
        }
    return lines;
  }

  std::vector<std::int64_t> made_;
};

// A store run writes many hosts' rows in one transaction and the same rows
// as host by host: a transaction and its statements for each host made a
// run over 10,000 hosts outlast its minute, and the minutes waiting for it
// piled up in memory. The unfinished minute written at a stop is replaced
// by the whole minute, once.
TEST_P(HostsStoreTest, ARunWritesManyHostsRowsInOneTransaction) {
  const std::int64_t minute = kMinute;
  sample(minute + 10, 0);
  // New statistics: each host writes on its own.
  storeAt(minute + 30, true);
  EXPECT_EQ(expected({{minute, {0}}}), rows());
  sample(minute + 20, 1);
  testing::internal::CaptureStderr();
  storeAt(minute + 65, false);
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_EQ(expected({{minute, {0, 1}}}), rows());
  if (GetParam() == Dialect::PostgreSQL)
    EXPECT_EQ(1u, ids("SELECT DISTINCT CAST(CAST(xmin AS TEXT) AS BIGINT) FROM "
                      "statistics_aggregate_1m;")
                      .size());
  // Taken off as written: nothing more goes.
  storeAt(minute + 66, false);
  EXPECT_EQ(expected({{minute, {0, 1}}}), rows());
  for (std::int64_t id : made_) {
    const Statistics *st = hosts_->getForWrite(id)->getTavroService().statistics(8, "");
    EXPECT_EQ(minute + 60, st->data().slot(1).start);
    EXPECT_EQ(0u, st->data().slot(1).type & StatisticsData::kUnsaved);
  }
}

// A run whose batch of hosts fails writes each host on its own: a row the
// database refuses is lost alone, logged, and the other rows go in, each
// once; the minute completed meanwhile waits and goes with the next run.
TEST_P(HostsStoreTest, ARefusedRowInABatchCostsThatRowAlone) {
  const std::int64_t minute = kMinute;
  // Stored statistics first.
  sample(minute + 10, 0);
  storeAt(minute + 65, false);
  // Host 7's type 18 averages 718.5 in round 1, which the table refuses.
  execute(
      "ALTER TABLE statistics_aggregate_1m RENAME TO kept_1m;"
      "CREATE TABLE statistics_aggregate_1m (statisticsid BIGINT, collectedsec BIGINT, "
      "value_avg DOUBLE PRECISION, count BIGINT, CHECK (value_avg <> 718.5));");
  sample(minute + 130, 1);
  testing::internal::CaptureStderr();
  storeAt(minute + 185, false);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1u, occurrences(log, "Statistics aggregate data: database insert error")) << log;
  EXPECT_EQ(0u, occurrences(log, "when storing hostid")) << log;
  // The run after it writes the minutes completed since, one pending.
  sample(minute + 190, 2);
  sample(minute + 250, 3);
  testing::internal::CaptureStderr();
  storeAt(minute + 305, false);
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  execute(
      "INSERT INTO kept_1m SELECT * FROM statistics_aggregate_1m;"
      "DROP TABLE statistics_aggregate_1m;"
      "ALTER TABLE kept_1m RENAME TO statistics_aggregate_1m;");
  std::vector<std::string> want =
      expected({{minute, {0}}, {minute + 120, {1}}, {minute + 180, {2}}, {minute + 240, {3}}});
  std::string refused =
      std::to_string(made_[7]) + " 18 " + std::to_string(minute + 120) + " 1 718.50";
  ASSERT_EQ(1, std::count(want.begin(), want.end(), refused));
  want.erase(std::find(want.begin(), want.end(), refused));
  std::vector<std::string> got = rows();
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(want, got);
}

INSTANTIATE_TEST_SUITE_P(Databases, HostsStoreTest, testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

// Many new hosts, each with new statistics as an agent's first reports make
// them: three aggregates, a current value and its logged address.
class HostsNewStatisticsTest : public HostsTest {
 protected:
  static constexpr int kHosts = 60;
  static constexpr int kAggregates[] = {8, 10, 18};
  static constexpr std::size_t kStatistics = 5;  // a host's: the above, 7 and 79
  static constexpr std::int64_t kMinute = 1700000040;

  void SetUp() override {
    HostsTest::SetUp();
    if (IsSkipped()) return;
    made_.clear();
    for (int h = 0; h < kHosts; h++) made_.push_back(save("n" + std::to_string(h), "n"));
    drain();
    for (int h = 0; h < kHosts; h++) {
      Hosts::WriteBorrow host = hosts_->getForWrite(made_[h]);
      ServiceObject &s = host->getTavroService();
      for (int type : kAggregates)
        s.setAggregate(type, "", StatisticsAggregate::timeframes(kMinute + 10), h + type);
      s.setInt(7, "", kMinute + 10, h);
      s.logString(79, "", kMinute + 10, "10.0.0." + std::to_string(h));
    }
  }

  StatisticsStore prepare(dunnel::Connection &con, int level, std::int64_t now) {
    return StatisticsStore::prepare(con, sequence_, level, now, /*unfinished=*/false);
  }

  void storeAt(int level, std::int64_t now) {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    StatisticsStore store = prepare(*con, level, now);
    observable_.notifyObservers(Hosts::kStatisticsStoreTopic, &store);
  }

  // Rows of table, and the distinct keys among them.
  std::pair<std::size_t, std::size_t> rows(const std::string &table, const std::string &key) {
    return {
        ids("SELECT COUNT(*) FROM " + table + ";").front(),
        ids("SELECT COUNT(*) FROM (SELECT DISTINCT " + key + " FROM " + table + ") k;").front()};
  }

  // A run of level at now, quiet, after which every statistic, each
  // aggregate of the level's table and each host's text is stored once.
  void storeAndExpectEachRowOnce(int level, std::int64_t now, const char *table) {
    testing::internal::CaptureStderr();
    storeAt(level, now);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    const std::size_t all = kHosts * kStatistics, aggregates = kHosts * std::size(kAggregates);
    EXPECT_EQ(std::make_pair(all, all), rows("statistics", "id"));
    EXPECT_EQ(std::make_pair(aggregates, aggregates), rows(table, "statisticsid"));
    const std::size_t texts = kHosts;
    EXPECT_EQ(std::make_pair(texts, texts), rows("statistics_string", "value"));
    expectMarksMatchRows();
  }

  // What the model says of its statistics against the table: every one
  // stored exactly when its row is there, none left in flight, the stored
  // ones found by id.
  void expectMarksMatchRows() {
    std::vector<long long> inTable = ids("SELECT id FROM statistics;");
    std::size_t stored = 0;
    for (std::int64_t id : made_) {
      Hosts::WriteBorrow host = hosts_->getForWrite(id);
      for (const auto &st : host->getTavroService().statistics()) {
        SCOPED_TRACE(st->type());
        EXPECT_FALSE(st->inFlight());
        bool there = std::count(inTable.begin(), inTable.end(), st->id()) == 1;
        EXPECT_EQ(there, st->stored());
        if (st->stored()) {
          EXPECT_EQ(st.get(), host->getStatisticsById(st->id()));
          stored++;
        }
      }
    }
    EXPECT_EQ(inTable.size(), stored);
  }

  std::vector<std::int64_t> made_;
};

// The first run after many new hosts writes their new rows and texts with
// their data in a transaction for many hosts, each once: host by host, the
// first store of 10,000 new hosts took minutes, while the timeframes piled
// up in memory. The next run writes none of it again.
TEST_P(HostsNewStatisticsTest, AFirstRunWritesManyNewHostsInOneTransaction) {
  storeAndExpectEachRowOnce(1, kMinute + 65, "statistics_aggregate_1m");
  if (GetParam() == Dialect::PostgreSQL) {
    EXPECT_EQ(1u, ids("SELECT DISTINCT CAST(CAST(xmin AS TEXT) AS BIGINT) FROM (SELECT xmin "
                      "FROM statistics UNION ALL SELECT xmin FROM statistics_aggregate_1m UNION "
                      "ALL SELECT xmin FROM statistics_string) x;")
                      .size());
  }

  testing::internal::CaptureStderr();
  storeAt(1, kMinute + 66);
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  storeAndExpectEachRowOnce(2, kMinute + 125, "statistics_aggregate_2m");
}

// While one run has gathered new rows and texts and given the hosts back,
// another run, of another level, that meets them waits until they have
// landed, or failed, and then writes its own rows of those statistics in
// its own run: left to its next run, a minute's samples waited a minute
// more, and a kill meanwhile lost them; both inserting them, one would fail
// on the other's rows or write the texts twice. A text logged meanwhile
// goes with the second run, and every row goes in once.
TEST_P(HostsNewStatisticsTest, ARunMeetingRowsInFlightWritesItsOwnOnceTheyLand) {
  struct Case {
    const char *name;
    bool fails;  // the first run's flush fails at its texts, after its other rows
  } cases[] = {{"lands", false}, {"fails", true}};
  const std::size_t all = kHosts * kStatistics, aggregates = kHosts * std::size(kAggregates);
  // Every address, and the one logged meanwhile, once.
  const std::size_t texts = kHosts + 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    StatisticsStore first = prepare(*con, 1, kMinute + 65);
    std::vector<std::size_t> notes{0};
    for (std::int64_t id : made_) {
      hosts_->getForWrite(id)->gatherStatistics(first);
      notes.push_back(first.noted.size());
    }
    {
      Hosts::WriteBorrow host = hosts_->getForWrite(made_[0]);
      host->getTavroService().logString(79, "", kMinute + 70, "10.9.9.9");
    }
    // Refuses the text of the middle host.
    if (c.fails)
      execute(
          "ALTER TABLE statistics_string RENAME TO kept_string;"
          "CREATE TABLE statistics_string (statisticsid BIGINT, collectedsec BIGINT, value TEXT "
          "CHECK (value <> '10.0.0.30'));");

    // The second run takes the flight of the first host it meets, held by
    // the first run's store, each of its hosts and this test. It waits for
    // it far longer than this test holds it, on any machine.
    hosts_->setLockWait(std::chrono::minutes(5));
    const std::shared_ptr<StatisticsFlight> flight = first.flight();
    const long held = flight.use_count();
    testing::internal::CaptureStderr();
    std::future<void> second = std::async(std::launch::async, [&] { storeAt(2, kMinute + 125); });
    auto done = [&] {
      return second.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    ASSERT_TRUE(yurn::test::eventually([&] { return flight.use_count() > held || done(); }));
    EXPECT_FALSE(done()) << "the second run went on without the rows in flight";

    bool written = true;
    try {
      first.flush();
    } catch (const yurn::Exception &) {
      first.discard();
      written = false;
    }
    EXPECT_EQ(!c.fails, written);
    if (c.fails) {
      execute("DROP TABLE statistics_string;");
      execute("ALTER TABLE kept_string RENAME TO statistics_string;");
    }
    for (std::size_t h = 0; h < made_.size(); h++) {
      Hosts::WriteBorrow host = hosts_->getForWrite(made_[h]);
      if (written)
        host->statisticsGathered(first, notes[h], notes[h + 1]);
      else
        host->statisticsUngathered(first, notes[h], notes[h + 1]);
    }
    first.settled();
    second.get();
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    // The second run's rows of its level, and the new rows and texts the
    // first did not write.
    EXPECT_EQ(std::make_pair(all, all), rows("statistics", "id"));
    EXPECT_EQ(std::make_pair(aggregates, aggregates),
              rows("statistics_aggregate_2m", "statisticsid"));
    EXPECT_EQ(std::make_pair(texts, texts), rows("statistics_string", "value"));
    const std::size_t minutes = written ? aggregates : 0;
    EXPECT_EQ(std::make_pair(minutes, minutes), rows("statistics_aggregate_1m", "statisticsid"));
    expectMarksMatchRows();

    testing::internal::CaptureStderr();
    storeAt(1, kMinute + 66);
    storeAt(2, kMinute + 126);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_EQ(std::make_pair(all, all), rows("statistics", "id"));
    EXPECT_EQ(std::make_pair(aggregates, aggregates),
              rows("statistics_aggregate_1m", "statisticsid"));
    EXPECT_EQ(std::make_pair(aggregates, aggregates),
              rows("statistics_aggregate_2m", "statisticsid"));
    EXPECT_EQ(std::make_pair(texts, texts), rows("statistics_string", "value"));
    expectMarksMatchRows();
  }
}

// A statistic whose new row another run has in flight and that went stale
// meanwhile (its agent restarted without it) is dropped by the run that
// meets it once that row has landed, row and all: dropped before, it left
// the row behind for good; skipped, it waited for the next run.
TEST_P(HostsNewStatisticsTest, AStaleStatisticInFlightIsDroppedWithItsRowOnceItLanded) {
  hosts_->setLockWait(std::chrono::minutes(5));
  dunnel::PooledConnection con = pool_->getConnectionOrException();
  StatisticsStore first = prepare(*con, 1, kMinute + 65);
  std::int64_t staleId = 0;
  {
    Hosts::WriteBorrow host = hosts_->getForWrite(made_[0]);
    host->gatherStatistics(first);
    Statistics *st = host->getTavroService().statistics(kAggregates[0], "");
    ASSERT_TRUE(st && st->inFlight());
    staleId = st->id();
    st->data().setStale(true);
  }
  const std::size_t noted = first.noted.size();
  const std::shared_ptr<StatisticsFlight> flight = first.flight();
  const long held = flight.use_count();
  testing::internal::CaptureStderr();
  std::future<void> second = std::async(std::launch::async, [&] { storeAt(2, kMinute + 125); });
  auto done = [&] { return second.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  ASSERT_TRUE(yurn::test::eventually([&] { return flight.use_count() > held || done(); }));
  EXPECT_FALSE(done()) << "the second run went on without the rows in flight";
  first.flush();
  hosts_->getForWrite(made_[0])->statisticsGathered(first, 0, noted);
  first.settled();
  second.get();
  EXPECT_EQ("", testing::internal::GetCapturedStderr());

  std::vector<long long> inTable = ids("SELECT id FROM statistics;");
  EXPECT_EQ(0, std::count(inTable.begin(), inTable.end(), staleId));
  EXPECT_EQ(kHosts * kStatistics - 1, inTable.size());
  {
    Hosts::WriteBorrow host = hosts_->getForWrite(made_[0]);
    EXPECT_EQ(nullptr, host->getTavroService().statistics(kAggregates[0], ""));
    EXPECT_EQ(nullptr, host->getStatisticsById(staleId));
  }
  expectMarksMatchRows();
}

// A run whose wait for another run's rows passes its bound goes on with
// the other hosts and says which host it left: that host's rows of its
// level go with its next run, each once, once the rows in flight have
// landed.
TEST_P(HostsNewStatisticsTest, ARunWaitingPastItsBoundLeavesThatHostToItsNextRun) {
  hosts_->setLockWait(std::chrono::milliseconds(50));
  dunnel::PooledConnection con = pool_->getConnectionOrException();
  StatisticsStore first = prepare(*con, 1, kMinute + 65);
  const std::size_t firstNotes = [&] {
    hosts_->getForWrite(made_[0])->gatherStatistics(first);
    return first.noted.size();
  }();
  testing::internal::CaptureStderr();
  storeAt(2, kMinute + 125);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1u, occurrences(log, "StatisticsManager store: hostid " + std::to_string(made_[0]) +
                                     " statistics left to the next store of "
                                     "statistics_aggregate_2m -- another store has not written "
                                     "the host's new statistics within 50 ms\n"))
      << log;
  const std::size_t others = (kHosts - 1) * std::size(kAggregates);
  EXPECT_EQ(std::make_pair(others, others), rows("statistics_aggregate_2m", "statisticsid"));

  first.flush();
  hosts_->getForWrite(made_[0])->statisticsGathered(first, 0, firstNotes);
  first.settled();
  storeAndExpectEachRowOnce(2, kMinute + 126, "statistics_aggregate_2m");
}

// A batch of new hosts that fails halfway, its new rows in and its data
// refused, leaves no statistic marked stored without its row nor in flight:
// each host writes on its own, where the refused rows are logged alone, and
// the next run inserts nothing twice.
TEST_P(HostsNewStatisticsTest, ABatchOfNewHostsFailingHalfwayLeavesNothingHalfMarked) {
  execute(
      "ALTER TABLE statistics_aggregate_1m RENAME TO kept_1m;"
      "CREATE TABLE statistics_aggregate_1m (statisticsid BIGINT, collectedsec BIGINT, "
      "value_avg DOUBLE PRECISION, count BIGINT, CHECK (value_avg < 0));");
  testing::internal::CaptureStderr();
  storeAt(1, kMinute + 65);
  std::string log = testing::internal::GetCapturedStderr();
  execute("DROP TABLE statistics_aggregate_1m;");
  execute("ALTER TABLE kept_1m RENAME TO statistics_aggregate_1m;");
  EXPECT_EQ(kHosts * std::size(kAggregates),
            occurrences(log, "Statistics aggregate data: database insert error"))
      << log;
  EXPECT_EQ(0u, occurrences(log, "when storing hostid")) << log;
  const std::size_t all = kHosts * kStatistics, texts = kHosts;
  EXPECT_EQ(std::make_pair(all, all), rows("statistics", "id"));
  EXPECT_EQ(std::make_pair(texts, texts), rows("statistics_string", "value"));
  expectMarksMatchRows();

  testing::internal::CaptureStderr();
  storeAt(1, kMinute + 66);
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_EQ(std::make_pair(all, all), rows("statistics", "id"));
  EXPECT_EQ(std::make_pair(texts, texts), rows("statistics_string", "value"));
  expectMarksMatchRows();
}

INSTANTIATE_TEST_SUITE_P(Databases, HostsNewStatisticsTest,
                         testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

// A text row the database refuses is left out alone: the statistic's row
// and its other texts go in, and the next run neither inserts the
// statistic again nor tries the refused text once more.
TEST_P(HostsTest, ARefusedTextOfAStatisticCostsOnlyThatText) {
  std::int64_t id = save("texts", "texts");
  drain();
  // A text the table cannot take, on every database.
  execute("DROP TABLE statistics_string;");
  execute(
      "CREATE TABLE statistics_string (statisticsid BIGINT, collectedsec BIGINT, value TEXT "
      "CHECK (value <> 'refused'));");
  const std::int64_t now = yurn::Time::now();
  {
    Hosts::WriteBorrow h = hosts_->getForWrite(id);
    ServiceObject &s = h->getTavroService();
    s.logString(35, "", now - 2, "first");
    s.logString(35, "", now - 1, "refused");
    s.logString(35, "", now, "last");
  }
  auto texts = [&] {
    std::vector<std::string> seen;
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &r =
        con->executeQuery("SELECT value FROM statistics_string ORDER BY collectedsec;");
    while (r.next()) seen.push_back(std::string(r.getText(1).value_or("")));
    return seen;
  };
  testing::internal::CaptureStderr();
  storeRun();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1u, occurrences(log, "Statistics string data: database insert error")) << log;
  EXPECT_EQ(1u, occurrences(log, "data=refused)")) << log;
  EXPECT_EQ(0u, occurrences(log, "when storing hostid")) << log;
  EXPECT_EQ(std::vector<std::string>({"first", "last"}), texts());
  EXPECT_EQ(1u, ids("SELECT id FROM statistics WHERE type=35;").size());
  EXPECT_TRUE(hosts_->getForWrite(id)->getTavroService().statistics(35, "")->stored());

  testing::internal::CaptureStderr();
  storeRun();
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_EQ(std::vector<std::string>({"first", "last"}), texts());
}

TEST_P(HostsTest, AfterARestartTheAgentServiceShowsTheHostsAddress) {
  // The address is logged once, when it changes; its rows go within the
  // hour, the host row keeps it.
  const std::int64_t now = yurn::Time::now();
  struct Case {
    const char *name;
    const char *address;    // the host's stored address
    const char *logged;     // what its agent's log holds, if anything
    std::int64_t expected;  // the restored time
  } cases[] = {
      {"logged", "10.0.0.1", "10.0.0.1", now - 100},
      {"moved", "10.0.0.2", "10.0.0.9", 0},    // the row of an address gone
      {"expired", "10.0.0.3", "10.0.0.3", 0},  // its rows gone
      {"unlogged", "10.0.0.5", nullptr, 0},    // its statistic never stored
      {"nowhere", "", "", 0},
  };
  std::map<std::string, std::int64_t> id;
  for (const Case &c : cases) {
    std::unique_ptr<HostObject> host = make(c.name, c.name);
    host->ipAddrIn = c.address;
    id[c.name] = host->id;
    ASSERT_TRUE(hosts_->save(std::move(host)));
  }
  drain();
  for (const Case &c : cases) {
    if (!c.logged) continue;
    Hosts::WriteBorrow h = hosts_->getForWrite(id[c.name]);
    h->getTavroService().logString(79, "", now - 200, "10.0.0.8");
    h->getTavroService().logString(79, "", now - 100, c.logged);
  }
  storeRun();
  execute("DELETE FROM statistics_string WHERE value='10.0.0.3';");
  ASSERT_EQ(6u, ids("SELECT statisticsid FROM statistics_string;").size());
  stop();
  start();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Hosts::ReadBorrow h = hosts_->getForRead(id[c.name]);
    const Statistics *address = h->getServiceByNameId(names_->id("tavro"))->statistics(79, "");
    ASSERT_NE(nullptr, address);
    EXPECT_EQ(c.address, address->data().text());
    EXPECT_EQ(c.expected, address->data().time());
  }
  // Restored, not logged: the store writes no text for it, and the next
  // change is logged as any other. A statistic made from the host's row
  // gets its own row, and so its address is there again after the next
  // start, still without a time.
  storeRun();
  EXPECT_EQ(6u, ids("SELECT statisticsid FROM statistics_string;").size());
  EXPECT_TRUE(hosts_->getForRead(id["unlogged"])
                  ->getServiceByNameId(names_->id("tavro"))
                  ->statistics(79, "")
                  ->stored());
  stop();
  start();
  {
    Hosts::ReadBorrow h = hosts_->getForRead(id["unlogged"]);
    const Statistics *address = h->getServiceByNameId(names_->id("tavro"))->statistics(79, "");
    ASSERT_NE(nullptr, address);
    EXPECT_TRUE(address->stored());
    EXPECT_EQ("10.0.0.5", address->data().text());
    EXPECT_EQ(0, address->data().time());
  }
  {
    Hosts::WriteBorrow h = hosts_->getForWrite(id["expired"]);
    h->getTavroService().logString(79, "", now, "10.0.0.4");
  }
  storeRun();
  EXPECT_EQ(1u, ids("SELECT statisticsid FROM statistics_string WHERE value='10.0.0.4';").size());
  EXPECT_EQ(7u, ids("SELECT statisticsid FROM statistics_string;").size());
}

TEST_P(HostsTest, UnloadWritesStoredHostsOnlyAndLeavesNoObserver) {
  std::int64_t stored = save("stored", "stored");
  drain();
  std::unique_ptr<HostObject> host = make("never", "never");
  std::int64_t never = host->id;
  execute("INSERT INTO host (id, tavroid) VALUES (" + std::to_string(never) + ", 'squatter');");
  hosts_->save(std::move(host));
  drainLogged();
  ASSERT_FALSE(status(never) & HostObject::kStored);
  // Every statement fails: only the stored host tries one.
  execute("DROP TABLE host;");
  queue_.reset();
  testing::internal::CaptureStderr();
  {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    hosts_->onunload(*con);
  }
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos,
            log.find(" when updating hostid " + std::to_string(stored) + " on shutdown\n"))
      << log;
  EXPECT_EQ(std::string::npos, log.find("hostid " + std::to_string(never))) << log;
  EXPECT_EQ(0, hosts_->number());
  EXPECT_FALSE(hosts_->getByTavroId("stored"));
  hosts_.reset();
  // No callback of the gone module is left.
  storeRun();
  names_->onunload();
  groups_->onunload();
}

// A walk in the order and direction of the one before places again only the
// hosts borrowed for writing since: every way a host is changed or comes
// and goes must reach the order.
TEST_P(HostsTest, ASortedWalkSeesEveryWayOfChangingAHost) {
  std::map<std::string, std::int64_t> id;
  std::map<std::int64_t, std::string> name;
  for (const char *h : {"h1", "h2", "h3", "h4"}) {
    id[h] = save(h, h);
    name[id[h]] = h;
    hosts_->getForWrite(id[h])->events = h[1] - '0';
  }
  drain();
  auto walk = [&] {
    std::vector<std::string> seen;
    hosts_->mapSort(HostIndex::Events, SortDirection::Ascending,
                    [&](const HostListing &h) { seen.push_back(name[h.id]); });
    return seen;
  };
  EXPECT_EQ(walk(), (std::vector<std::string>{"h1", "h2", "h3", "h4"}));
  struct Case {
    const char *what;
    std::function<void()> change;
    std::vector<std::string> expected;
  } cases[] = {
      {"borrowed", [&] { hosts_->getForWrite(id["h1"])->events = 10; }, {"h2", "h3", "h4", "h1"}},
      {"by agent id", [&] { hosts_->getByTavroId("h4")->events = 0; }, {"h4", "h2", "h3", "h1"}},
      {"every host",
       [&] { hosts_->mapWrite([](HostObject &h) { h.events = 20 - h.events; }); },
       {"h1", "h3", "h2", "h4"}},
      {"new",
       [&] {
         id["h5"] = save("h5", "h5");
         name[id["h5"]] = "h5";
       },
       {"h5", "h1", "h3", "h2", "h4"}},
      {"removed", [&] { hosts_->remove(id["h3"]).get(); }, {"h5", "h1", "h2", "h4"}},
  };
  for (const Case &c : cases) {
    c.change();
    EXPECT_EQ(walk(), c.expected) << c.what;
  }
  drain();
}

// A rename whose other changes fail names nothing: the host keeps its name
// in memory and in the list, and another host may take the new name.
TEST_P(HostsTest, ARenameWhoseChangeFailsKeepsTheOldName) {
  const std::int64_t h1 = save("h1", "h1"), h2 = save("h2", "h2");
  drain();
  EXPECT_THROW(hosts_->rename(h1, "h3", [](HostObject &) { THROW(yurn::AssertException, "stop"); }),
               yurn::AssertException);
  EXPECT_EQ(names_->id("h1"), hosts_->getForRead(h1)->nameId);
  std::vector<std::string> listed;
  hosts_->mapSort(HostIndex::Name, SortDirection::Ascending,
                  [&](const HostListing &h) { listed.push_back(h.name.value_or("")); });
  EXPECT_EQ(listed, (std::vector<std::string>{"h1", "h2"}));
  EXPECT_EQ(Hosts::Rename::Done, hosts_->rename(h2, "h3", [](HostObject &) {}));
  drain();
}

// An order of many hosts is kept in stretches, of which a change copies only
// its own: through changes, arrivals, deletes and many equal keys every
// host stands at its place in both directions, and a page read at its place
// is that part of the whole walk.
TEST_P(HostsTest, ALargeOrderStaysSortedAndAPageIsReadAtItsPlace) {
  std::map<std::int64_t, std::string> name;
  std::vector<std::int64_t> ids;
  std::mt19937 random(34);
  auto add = [&] {
    char text[16];
    std::snprintf(text, sizeof text, "h%05zu", name.size());
    std::int64_t id = save(text, text);
    name[id] = text;
    ids.push_back(id);
    hosts_->getForWrite(id)->events = static_cast<int>(random() % 50);
  };
  for (int i = 0; i < 700; i++) add();
  auto expected = [&](SortDirection direction) {
    std::vector<std::pair<int, std::string>> keys;
    hosts_->mapRead([&](const HostObject &h) { keys.emplace_back(h.events, name[h.id]); });
    std::sort(keys.begin(), keys.end(), [&](const auto &a, const auto &b) {
      if (a.first != b.first)
        return direction == SortDirection::Ascending ? a.first < b.first : a.first > b.first;
      return a.second < b.second;
    });
    std::vector<std::string> names;
    for (const auto &key : keys) names.push_back(key.second);
    return names;
  };
  for (int round = 0; round < 10; round++) {
    if (round > 0) {
      for (int i = 0; i < 40; i++)
        hosts_->getForWrite(ids[random() % ids.size()])->events = static_cast<int>(random() % 50);
    }
    if (round % 3 == 2) {
      drain();
      for (int i = 0; i < 30; i++) {
        std::size_t at = random() % ids.size();
        hosts_->remove(ids[at]).get();
        ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(at));
      }
      for (int i = 0; i < 300; i++) add();
    }
    if (round % 4 == 1) hosts_->mapWrite([](HostObject &h) { h.events = h.id % 3 ? 7 : 1; });
    for (SortDirection direction : {SortDirection::Ascending, SortDirection::Descending}) {
      std::vector<std::string> all = expected(direction), seen;
      hosts_->mapSort(HostIndex::Events, direction,
                      [&](const HostListing &h) { seen.push_back(name[h.id]); });
      ASSERT_EQ(all, seen) << "round " << round;
      for (std::size_t from :
           {std::size_t{0}, std::size_t{1}, std::size_t{127}, std::size_t{128}, std::size_t{255},
            std::size_t{300}, all.size() - 5, all.size(), all.size() + 10}) {
        std::vector<std::string> page;
        std::size_t total =
            hosts_->mapSort(HostIndex::Events, direction, from, from + 50,
                            [&](const HostListing &h) { page.push_back(name[h.id]); });
        EXPECT_EQ(all.size(), total);
        std::vector<std::string> part(
            all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())),
            all.begin() + static_cast<std::ptrdiff_t>(std::min(from + 50, all.size())));
        EXPECT_EQ(part, page) << "round " << round << ", from " << from;
      }
    }
  }
  drain();
}

TEST_P(HostsTest, MapSortWalksTheChosenOrderAndRefusesBadArguments) {
  std::map<std::int64_t, std::string> name;
  struct Host {
    const char *name;
    int events;
  };
  for (const Host &h : {Host{"beta", 1}, Host{"alpha", 3}, Host{"gamma", 2}}) {
    std::int64_t id = save(h.name, h.name);
    hosts_->getForWrite(id)->events = h.events;
    name[id] = h.name;
  }
  struct Case {
    HostIndex index;
    SortDirection direction;
    std::vector<std::string> expected;
  } cases[] = {
      {HostIndex::Name, SortDirection::Ascending, {"alpha", "beta", "gamma"}},
      {HostIndex::Name, SortDirection::Descending, {"gamma", "beta", "alpha"}},
      {HostIndex::Events, SortDirection::Ascending, {"beta", "gamma", "alpha"}},
      {HostIndex::Events, SortDirection::Descending, {"alpha", "gamma", "beta"}},
  };
  for (const Case &c : cases) {
    std::vector<std::string> seen;
    hosts_->mapSort(c.index, c.direction,
                    [&](const HostListing &h) { seen.push_back(name[h.id]); });
    EXPECT_EQ(c.expected, seen) << static_cast<int>(c.index) << "/"
                                << static_cast<int>(c.direction);
  }

  int called = 0;
  std::function<void(const HostListing &)> count = [&](const HostListing &) { called++; };
  struct Bad {
    int index;
    int direction;
    bool apply;
  } bad[] = {{6, 0, true}, {-1, 0, true}, {0, 2, true}, {0, 0, false}};
  for (const Bad &b : bad)
    EXPECT_THROW(
        hosts_->mapSort(static_cast<HostIndex>(b.index), static_cast<SortDirection>(b.direction),
                        b.apply ? count : std::function<void(const HostListing &)>()),
        yurn::AssertException)
        << b.index << "/" << b.direction;
  EXPECT_EQ(0, called);

  // An exception from apply leaves every lock released: the cache takes a
  // new host and the lookup answers.
  EXPECT_THROW(hosts_->mapSort(HostIndex::Led, SortDirection::Ascending,
                               [](const HostListing &) { THROW(yurn::AssertException, "stop"); }),
               yurn::AssertException);
  save("delta", "delta");
  EXPECT_TRUE(hosts_->getByTavroId("delta"));
  EXPECT_EQ(4, hosts_->number());
}

INSTANTIATE_TEST_SUITE_P(Databases, HostsTest, testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
