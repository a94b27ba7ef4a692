// The host module under load, on each database (and under ThreadSanitizer):
// reports changing hosts, readers and group questions, sorted walks, store
// runs, and hosts saved and deleted, with the queue writing all along. In
// the end the database holds what memory holds. Edits of many hosts whose
// rows other sessions hold, and rows let go among them, waited for by one
// thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HostsSupport.hpp"
#include "SQLException.hpp"
#include "core/Statistics.hpp"
#include "system/Time.hpp"
#include "util/Bit.hpp"

namespace ostrane {
namespace {

constexpr int kHosts = 8;
constexpr int kChurns = 8;
// Fixed rounds rather than "until the others are done": the cache's locks
// prefer readers, so readers looping without end would starve the writers.
constexpr int kRounds = 100;

class HostsConcurrencyTest : public test::HostsFixture {
 protected:
  std::int64_t save(const std::string &tavroId) {
    std::unique_ptr<HostObject> host = hosts_->newHost();
    std::int64_t id = host->id;
    host->tavroId = tavroId;
    host->nameId = names_->id(tavroId);
    host->statusHeartbeat = 1;
    ServiceObject &system = host->addService(names_->id("system"));
    system.type = 5;
    system.monitoringState = 1;
    system.setFloat(1, "", yurn::Time::now(), 10);
    ServiceGroupObject::reported(host->serviceGroups, names_->id("g"))
        .members.put(static_cast<std::uint64_t>(names_->id("system")));
    EXPECT_TRUE(hosts_->save(std::move(host)));
    return id;
  }

  bool stored(std::int64_t id) {
    Hosts::ReadBorrow host = hosts_->getForRead(id);
    return host && (host->syncStatus & HostObject::kStored);
  }

  // New hosts whose rows sessions of elsewhere hold, each changed meanwhile.
  struct Held {
    std::vector<std::int64_t> ids;
    std::vector<std::string> agents;
    std::vector<dunnel::PooledConnection> holders;
    // When the watcher had the first.
    std::chrono::steady_clock::time_point first;
  };
  // count new hosts, their agent ids prefix and a number from made on, each
  // held in turn by a session of elsewhere (a transaction left open at a
  // database prompt) and changed meanwhile: the queue's write meets the row
  // and hands the host to the watcher, which begins its wait with the first.
  Held holdChanged(dunnel::ConnectionPool &elsewhere, std::size_t count, const std::string &prefix,
                   int &made) {
    Held held;
    for (std::size_t i = 0; i < count; i++) {
      held.agents.push_back(prefix + std::to_string(made++));
      const std::int64_t id = save(held.agents.back());
      drain();
      held.holders.push_back(elsewhere.getConnectionOrException());
      held.holders.back()->beginTransaction();
      held.holders.back()->executeQuery("SELECT id FROM host WHERE id=? FOR UPDATE;", id);
      {
        Hosts::WriteBorrow host = hosts_->getForWrite(id);
        host->description = "queued";
        hosts_->update(std::move(host));
      }
      drain();
      EXPECT_EQ(i + 1, hosts_->held());
      if (i == 0) held.first = std::chrono::steady_clock::now();
      held.ids.push_back(id);
    }
    return held;
  }

  // What host id's row has for its description; "none" without the row.
  std::string description(std::int64_t id) {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &r = con->executeQuery("SELECT description FROM host WHERE id=?;", id);
    return r.next() ? r.getText(1).value_or("") : std::string("none");
  }
};

TEST_P(HostsConcurrencyTest, ReportsReadersWalksStoresAndDeletesRunTogether) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < kHosts; i++) ids.push_back(save("agent" + std::to_string(i)));
  std::unique_ptr<HostGroupObject> group = groups_->newGroup("all");
  std::int64_t groupId = group->id;
  for (std::int64_t id : ids) group->addHost(id, GroupedHostObject::kWeb);
  groups_->save(std::move(group));
  drain();

  std::vector<std::thread> threads;
  for (int w = 0; w < 2; w++)
    threads.emplace_back([&, w] {
      for (int i = 0; i < kRounds; i++) {
        Hosts::WriteBorrow host = hosts_->getByTavroId("agent" + std::to_string((i + w) % kHosts));
        ASSERT_TRUE(host);
        host->events++;
        host->serviceUp = i % 5;
        host->description = "w" + std::to_string(w) + "-" + std::to_string(i);
        host->services().front()->setFloat(1, "", yurn::Time::now(), static_cast<float>(i % 100));
        hosts_->update(std::move(host));
        if (i % 10 == 0) queue_->invoke();
      }
    });
  threads.emplace_back([&] {
    yurn::Bit groupNames, groupIds;
    groupNames.put(static_cast<std::uint64_t>(names_->id("g")));
    groupIds.put(static_cast<std::uint64_t>(groupId));
    std::int64_t system = names_->id("system");
    for (int i = 0; i < kRounds; i++) {
      int seen = 0;
      hosts_->mapRead([&](const HostObject &host) { seen += host.serviceUp >= 0; });
      EXPECT_GE(seen, kHosts);
      std::int64_t id = ids[i % kHosts];
      EXPECT_GE(hosts_->getForRead(id)->events, 0);
      EXPECT_TRUE(hosts_->hasServiceInGroup(id, names_->id("g"), system));
      EXPECT_TRUE(hosts_->hasServiceInGroups(id, system, groupNames));
      hosts_->isHostGroupMember(id, groupIds);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds / 4; i++) {
      auto index = static_cast<HostIndex>(i % (kHostIndexLast + 1));
      // A walk reads listings that never change: the order it gives holds.
      int previous = -1;
      int walked = 0;
      hosts_->mapSort(HostIndex::Events, SortDirection::Ascending, [&](const HostListing &host) {
        EXPECT_LE(previous, host.events);
        previous = host.events;
        walked++;
      });
      EXPECT_GE(walked, kHosts);
      hosts_->mapSort(index, SortDirection::Descending, [&](const HostListing &host) {
        host.cpuUsage();
        host.statusText();
      });
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 4; i++) {
      dunnel::PooledConnection con = pool_->getConnectionOrException();
      StatisticsStore store = StatisticsStore::prepare(*con, sequence_, 1, yurn::Time::now(), true);
      observable_.notifyObservers(Hosts::kStatisticsStoreTopic, &store);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kChurns; i++) {
      std::int64_t id = save("churn" + std::to_string(i));
      std::unique_ptr<HostObject> twin = hosts_->newHost();
      twin->tavroId = "churn" + std::to_string(i);
      EXPECT_FALSE(hosts_->save(std::move(twin)));  // logged
      queue_->invoke();
      ASSERT_TRUE(yurn::test::eventually([&] { return stored(id); }));
      hosts_->remove(id);
      queue_->invoke();
    }
  });
  for (auto &thread : threads) thread.join();
  drain();
  drain();  // the group writes the deletes queued

  EXPECT_EQ(kHosts, hosts_->number());
  std::map<long long, std::string> memory, rows;
  hosts_->mapRead([&](const HostObject &host) { memory[host.id] = host.description; });
  {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &r = con->executeQuery("SELECT id, description FROM host;");
    while (r.next()) rows[r.getLLong(1)] = r.getText(2).value_or("");
  }
  EXPECT_EQ(memory, rows);
  EXPECT_EQ(kHosts, static_cast<int>(groups_->getForRead(groupId)->members.size()));
}

// A store run holds the observers' hub for its whole length. The first
// write of a host saved meanwhile, on the queue's thread, and every write
// queued behind it go on without waiting for the run to end.
// A host list walk in progress holds up no report, no new host and no other
// walk: while one walk waits inside its call, another thread changes a host,
// saves a new one and walks the same order, which shows both. The walk in
// progress goes on over the hosts as they stood when it began.
TEST_P(HostsConcurrencyTest, AWalkInProgressHoldsUpNeitherReportsNorOtherWalks) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < kHosts; i++) ids.push_back(save("agent" + std::to_string(i)));
  drain();
  for (int i = 0; i < kHosts; i++) hosts_->getForWrite(ids[i])->events = i;
  auto walk = [&](const std::function<void()> &inside) {
    std::vector<std::int64_t> seen;
    hosts_->mapSort(HostIndex::Events, SortDirection::Ascending, [&](const auto &host) {
      if (seen.empty() && inside) inside();
      seen.push_back(host.id);
    });
    return seen;
  };
  std::int64_t added = 0;
  std::vector<std::int64_t> inner;
  std::atomic<bool> done = false;
  std::thread other;
  std::vector<std::int64_t> outer = walk([&] {
    other = std::thread([&] {
      {
        Hosts::WriteBorrow host = hosts_->getByTavroId("agent0");
        host->events = 100;
        hosts_->update(std::move(host));
      }
      added = save("added");
      inner = walk(nullptr);
      done = true;
    });
    EXPECT_TRUE(yurn::test::eventually([&] { return done.load(); }));
  });
  other.join();
  EXPECT_EQ(ids, outer);
  std::vector<std::int64_t> expected(ids.begin() + 1, ids.end());
  expected.insert(expected.begin(), added);  // no events yet
  expected.push_back(ids[0]);
  EXPECT_EQ(expected, inner);

  // Nor does a host held for writing hold up a walk, which shows it as its
  // last writer left it.
  Hosts::WriteBorrow held = hosts_->getByTavroId("agent1");
  held->events = 50;
  std::vector<std::int64_t> during;
  std::atomic<bool> walked = false;
  std::thread walker([&] {
    during = walk(nullptr);
    walked = true;
  });
  EXPECT_TRUE(yurn::test::eventually([&] { return walked.load(); }));
  held.giveBack();
  walker.join();
  EXPECT_EQ(expected, during);
  std::rotate(expected.begin() + 1, expected.begin() + 2, expected.end() - 1);
  EXPECT_EQ(expected, walk(nullptr));
  drain();
}

TEST_P(HostsConcurrencyTest, AHostSavedDuringAStoreRunIsWrittenWithoutWaitingForIt) {
  std::atomic<bool> running{false};
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  int slow = 0;
  observable_.addObserver(&slow, Hosts::kStatisticsStoreTopic, [&](void *, void *) {
    running = true;
    std::unique_lock lock(mutex);
    // Longer than the wait for the queue below, which the run must outlast.
    EXPECT_TRUE(released.wait_for(lock, std::chrono::seconds(90), [&] { return release; }));
  });
  std::thread run([&] {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    StatisticsStore store = StatisticsStore::prepare(*con, sequence_, 1, yurn::Time::now(), true);
    observable_.notifyObservers(Hosts::kStatisticsStoreTopic, &store);
  });
  // Shared with the queued operation, which may run after the test gave up.
  auto written = std::make_shared<std::atomic<bool>>(false);
  std::int64_t id = 0;
  bool inTime = false;
  if (yurn::test::eventually([&] { return running.load(); })) {
    id = save("during");
    queue_->add(std::make_unique<yurn::Operation>([written] { *written = true; }));
    queue_->invoke();
    inTime = yurn::test::eventually([&] { return written->load(); });
  }
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
  run.join();
  observable_.removeObserver(&slow);
  EXPECT_TRUE(inTime) << "the queue waited for the store run";
  EXPECT_TRUE(stored(id));
}

// Enough hosts for the load to share them among several connections; the
// service ids of one host are far apart and interleave with those of other
// hosts, and statistic ids fall as types rise.
TEST_P(HostsConcurrencyTest, ManyHostsLoadSideBySideAsSeeded) {
  constexpr int kMany = 1100;
  constexpr std::int64_t kHost = 100000, kService = 200000, kStatistic = 300000, kGroup = 400000;
  std::int64_t disk = names_->id("disk"), web = names_->id("web"), group = names_->id("g");
  // The two services of host h.
  auto services = [](int h) {
    return std::vector<std::int64_t>{kService + h, kService + 2 * kMany - 1 - h};
  };
  {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    con->beginTransaction();
    // Multi-row inserts of rows, a few hundred a statement.
    auto insert = [&](const std::string &head, const std::vector<std::string> &rows) {
      for (std::size_t first = 0; first < rows.size(); first += 400) {
        std::string sql = head;
        for (std::size_t i = first; i < std::min(first + 400, rows.size()); i++)
          sql += (i == first ? " (" : ", (") + rows[i] + ")";
        con->execute(sql + ";");
      }
    };
    std::vector<std::string> hosts, rows, statistics, groups, members;
    for (int h = 0; h < kMany; h++) {
      std::string id = std::to_string(kHost + h);
      hosts.push_back(id + ", " + std::to_string(names_->id("host" + std::to_string(h))) +
                      ", 'many" + std::to_string(h) + "', '10.1.0.1'");
      std::vector<std::int64_t> own = services(h);
      for (int k = 0; k < 2; k++) {
        std::string service = std::to_string(own[k]);
        rows.push_back(service + ", " + std::to_string(k == 0 ? disk : web) + ", " + id + ", " +
                       std::to_string(k));
        // Types 5 and 2, the higher type with the lower id.
        std::int64_t statistic = kStatistic + 2 * (own[k] - kService);
        statistics.push_back(std::to_string(statistic) + ", " + service + ", 5, 2");
        statistics.push_back(std::to_string(statistic + 1) + ", " + service + ", 2, 3");
      }
      groups.push_back(std::to_string(kGroup + h) + ", " + std::to_string(group) + ", " + id);
      members.push_back(std::to_string(kGroup + h) + ", " + std::to_string(web));
    }
    insert("INSERT INTO host (id, nameid, tavroid, ipaddrin) VALUES", hosts);
    insert("INSERT INTO service (id, nameid, hostid, type) VALUES", rows);
    insert("INSERT INTO statistics (id, serviceid, type, datatype) VALUES", statistics);
    insert("INSERT INTO servicegroup (id, nameid, hostid) VALUES", groups);
    insert("INSERT INTO groupedservices (servicegroupid, service_nameid) VALUES", members);
    con->commit();
  }
  stop();
  start();

  ASSERT_EQ(kMany, hosts_->number());
  for (int h = 0; h < kMany; h++) {
    EXPECT_TRUE(hosts_->getByTavroId("many" + std::to_string(h))) << h;
    Hosts::ReadBorrow host = hosts_->getForRead(kHost + h);
    ASSERT_TRUE(host) << h;
    EXPECT_EQ("many" + std::to_string(h), host->tavroId);
    std::vector<std::int64_t> own = services(h);
    ASSERT_EQ(2u, host->services().size()) << h;
    EXPECT_EQ(4, host->statisticsCount()) << h;
    for (int k = 0; k < 2; k++) {
      const ServiceObject &service = *host->services()[k];
      EXPECT_EQ(own[k], service.id()) << h;
      EXPECT_EQ(k == 0 ? disk : web, service.nameId()) << h;
      EXPECT_EQ(k, service.type) << h;
      ASSERT_EQ(2u, service.statistics().size()) << h;
      std::int64_t statistic = kStatistic + 2 * (own[k] - kService);
      EXPECT_EQ(2, service.statistics()[0]->type()) << h;
      EXPECT_EQ(statistic + 1, service.statistics()[0]->id()) << h;
      EXPECT_EQ(5, service.statistics()[1]->type()) << h;
      EXPECT_EQ(statistic, service.statistics()[1]->id()) << h;
      for (const auto &st : service.statistics())
        EXPECT_EQ(st.get(), host->getStatisticsById(st->id())) << h;
    }
    EXPECT_TRUE(
        host->getServiceGroupByNameId(group) &&
        host->getServiceGroupByNameId(group)->members.member(static_cast<std::uint64_t>(web)))
        << h;
  }
}

// Administrators' edits of hosts whose rows other sessions hold (three
// transactions left open at database prompts) are each answered within about
// one bound of the edit, however many hosts are held: refused, the edit put
// back, while the row stays held; saved when the row is let go meanwhile, as
// soon as the watcher's wait for it ends. The one thread that waits for
// held rows gave each held host a whole bound in turn: the edit of the third
// waited about three bounds, and a row let go waited for the turns of the two
// before it. SQLite has one write lock for the whole database: no row is
// held apart.
TEST_P(HostsConcurrencyTest, EditsOfManyHeldHostsAreEachAnsweredWithinTheirBound) {
  if (GetParam() == dunnel::test::Dialect::SQLite)
    GTEST_SKIP() << "one write lock: no row is held apart";
  using namespace std::chrono_literals;
  // MariaDB waits in whole seconds, the queue's try of each row one of them.
  constexpr auto kBound = 3s;
  constexpr std::size_t kHeld = 3;
  hosts_->setLockWait(kBound);
  const struct {
    const char *name;
    std::vector<std::size_t> edited;  // of the held hosts, in the order held
    bool letGo;                       // the edited rows let go after the edits
  } cases[] = {
      {"the last held, held past the bound", {2}, false},
      {"every held host, held past the bound", {0, 1, 2}, false},
      {"the last held, let go", {2}, true},
  };
  // The holders' own, so that the queue and the watcher have the pool's.
  std::unique_ptr<dunnel::ConnectionPool> elsewhere =
      dunnel::test::startedPool(database_->url(), 1, kHeld);
  int made = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto [ids, agents, holders, firstHeld] = holdChanged(*elsewhere, kHeld, "held", made);
    ASSERT_EQ(kHeld, hosts_->held());

    const auto edited = std::chrono::steady_clock::now();
    std::vector<Hosts::Written> edits;
    for (std::size_t at : c.edited) {
      edits.emplace_back([](HostObject &host) { host.description = "queued"; });
      EXPECT_EQ(Hosts::Rename::Done,
                hosts_->rename(
                    ids[at], agents[at], [](HostObject &host) { host.description = "edited"; },
                    &edits.back()));
    }
    if (c.letGo)
      for (std::size_t at : c.edited) {
        holders[at]->rollback();
        holders[at] = {};
      }
    for (std::size_t e = 0; e < edits.size(); e++) {
      SCOPED_TRACE(c.edited[e]);
      const std::int64_t id = ids[c.edited[e]];
      bool refused = false;
      try {
        edits[e].get();
      } catch (const dunnel::SQLException &) {
        refused = true;
      }
      const auto answered = std::chrono::steady_clock::now();
      EXPECT_EQ(!c.letGo, refused);
      if (c.letGo) {
        // The watcher waits for the edited host's row before the others.
        EXPECT_LT(answered - firstHeld, kBound + kBound / 2);
        EXPECT_EQ("edited", description(id));
      } else {
        EXPECT_LT(answered - edited, 2 * kBound);
        EXPECT_EQ("queued", hosts_->getForRead(id)->description);
      }
    }
    // Refused, the hosts stay held until their rows are let go.
    if (!c.letGo) EXPECT_EQ(kHeld, hosts_->held());
    for (auto &holder : holders)
      if (holder) holder->rollback();
    holders.clear();
    EXPECT_TRUE(yurn::test::eventually([&] { return hosts_->held() == 0; }));
    for (std::size_t at = 0; at < kHeld; at++) {
      const bool edit =
          c.letGo && std::find(c.edited.begin(), c.edited.end(), at) != c.edited.end();
      EXPECT_EQ(edit ? "edited" : "queued", description(ids[at])) << at;
    }
  }
}

// Rows of several hosts held by other sessions, each host changed meanwhile,
// and then one row let go: its host is written while the others are still
// held, whichever it is, and also while an edit waits for another, rather
// than after the waits for the rows held before it. The one thread that
// waits for held rows gave each a whole bound in turn, the longest held
// first; an edit's host until that edit's bound passed. The bound here is
// far past the test's patience: no other row's wait may come first.
TEST_P(HostsConcurrencyTest, AHeldRowLetGoIsWrittenWhileTheOthersAreStillHeld) {
  if (GetParam() == dunnel::test::Dialect::SQLite)
    GTEST_SKIP() << "one write lock: no row is held apart";
  hosts_->setLockWait(std::chrono::minutes(5));
  constexpr std::size_t kHeld = 4;
  const struct {
    const char *name;
    std::size_t letGo;                 // of the held hosts, in the order held
    std::optional<std::size_t> edited;  // waiting for its write meanwhile
  } cases[] = {
      {"the last held", kHeld - 1, std::nullopt},
      {"one held in the middle", 1, std::nullopt},
      {"the first held", 0, std::nullopt},
      {"the last held, an edit waiting for the first", kHeld - 1, 0},
  };
  std::unique_ptr<dunnel::ConnectionPool> elsewhere =
      dunnel::test::startedPool(database_->url(), 1, kHeld);
  int made = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto [ids, agents, holders, firstHeld] = holdChanged(*elsewhere, kHeld, "letgo", made);
    ASSERT_EQ(kHeld, hosts_->held());
    Hosts::Written edit([](HostObject &host) { host.description = "queued"; });
    if (c.edited) {
      EXPECT_EQ(Hosts::Rename::Done,
                hosts_->rename(
                    ids[*c.edited], agents[*c.edited],
                    [](HostObject &host) { host.description = "edited"; }, &edit));
    }

    holders[c.letGo]->rollback();
    holders[c.letGo] = {};
    EXPECT_TRUE(yurn::test::eventually([&] { return hosts_->held() == kHeld - 1; }));
    for (std::size_t at = 0; at < kHeld; at++)
      EXPECT_EQ(at == c.letGo ? "queued" : "", description(ids[at])) << at;

    for (auto &holder : holders)
      if (holder) holder->rollback();
    holders.clear();
    EXPECT_TRUE(yurn::test::eventually([&] { return hosts_->held() == 0; }));
    // The edit, never past its bound, is written with its host.
    EXPECT_NO_THROW(edit.get());
    for (std::size_t at = 0; at < kHeld; at++)
      EXPECT_EQ(at == c.edited ? "edited" : "queued", description(ids[at])) << at;
  }
}

// A held host deleted while its row is still held goes to the deleter,
// which waits for the row what is left of the delete's bound. A delete that
// fails there hands the host back, its change still to be written, and it
// stays with the watcher, which writes it once the row is let go; a delete
// that goes through once the row is let go takes it off the watcher's list.
// Either way the host leaves the list only written or deleted.
TEST_P(HostsConcurrencyTest, AHeldHostBeingDeletedLeavesTheWatcherOnlyWrittenOrDeleted) {
  if (GetParam() == dunnel::test::Dialect::SQLite)
    GTEST_SKIP() << "one write lock: no row is held apart";
  // MariaDB waits in whole seconds.
  hosts_->setLockWait(std::chrono::seconds(2));
  const struct {
    const char *name;
    bool letGo;  // the row let go while the delete waits for it
  } cases[] = {{"the delete fails", false}, {"the delete goes through", true}};
  std::unique_ptr<dunnel::ConnectionPool> elsewhere =
      dunnel::test::startedPool(database_->url(), 1, 1);
  int made = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto [ids, agents, holders, firstHeld] = holdChanged(*elsewhere, 1, "deleted", made);
    const std::int64_t id = ids[0];
    Hosts::Deletion deletion = hosts_->remove(id);
    if (c.letGo) {
      holders[0]->rollback();
      holders.clear();
    }
    bool failed = false;
    try {
      deletion.get();
    } catch (const dunnel::SQLException &) {
      failed = true;
    }
    EXPECT_EQ(!c.letGo, failed);
    // Handed back, it stays with the watcher.
    if (failed) {
      EXPECT_EQ(1u, hosts_->held());
    }
    for (auto &holder : holders) holder->rollback();
    holders.clear();
    EXPECT_TRUE(yurn::test::eventually([&] { return hosts_->held() == 0; }));
    EXPECT_EQ(!c.letGo, hosts_->has(id));
    EXPECT_EQ(c.letGo ? "none" : "queued", description(id));
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, HostsConcurrencyTest,
                         testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
