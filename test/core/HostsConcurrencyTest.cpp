// The host module under load, on each database (and under ThreadSanitizer):
// reports changing hosts, readers and group questions, sorted walks, store
// runs, and hosts saved and deleted, with the queue writing all along. In
// the end the database holds what memory holds.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "HostsSupport.hpp"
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
      // Each host is held while the walk runs: the order it gives holds.
      int previous = -1;
      int walked = 0;
      hosts_->mapSort(HostIndex::Events, SortDirection::Ascending, [&](const HostObject &host) {
        EXPECT_LE(previous, host.events);
        previous = host.events;
        walked++;
      });
      EXPECT_GE(walked, kHosts);
      hosts_->mapSort(index, SortDirection::Descending, [&](const HostObject &host) {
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

INSTANTIATE_TEST_SUITE_P(Databases, HostsConcurrencyTest,
                         testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
