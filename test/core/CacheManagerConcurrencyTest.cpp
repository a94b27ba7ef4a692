// The caches' lock order under load: threads that read hosts while holding
// one and reading the host groups, walk the hosts in order, change hosts and
// groups through the operation queue, delete a group and read users and
// message formats, all at once. Run under ThreadSanitizer; a deadlock ends in
// the test's time-out. What they wrote is then read back the same.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CacheManagerSupport.hpp"
#include "DatabaseSupport.hpp"
#include "TestSupport.hpp"
#include "authenticate/Realm.hpp"
#include "core/CacheManager.hpp"
#include "core/Name.hpp"
#include "core/Sequence.hpp"
#include "core/SystemMessages.hpp"
#include "system/Crypto.hpp"
#include "thread/Operation.hpp"
#include "thread/OperationQueue.hpp"
#include "util/Observable.hpp"

namespace ostrane {
namespace {

const auto *cryptoStarted = yurn::test::beforeAllTests(yurn::Crypto::start);

using dunnel::test::Dialect;

constexpr int kHosts = 24, kGroups = 4, kRounds = 150;
constexpr std::int64_t kFirstHost = 1000, kFirstGroup = 2000, kFirstName = 3000;

std::int64_t hostId(int n) { return kFirstHost + n; }
std::int64_t groupId(int n) { return kFirstGroup + n; }

// kHosts hosts of three services each, host n a member of group n % kGroups.
std::string seed() {
  std::string sql =
      "INSERT INTO name (id, name) VALUES (3000, 'tavro'), (3001, 'sshd'), (3002, 'rootfs');";
  for (int n = 0; n < kHosts; n++) {
    std::string id = std::to_string(hostId(n)), name = std::to_string(kFirstName + 10 + n);
    sql += "INSERT INTO name (id, name) VALUES (" + name + ", 'host" + std::to_string(n) + "');";
    sql += "INSERT INTO host (id, nameid, tavroid, ipaddrin, portin, poll, description) VALUES (" +
           id + ", " + name + ", 'agent" + std::to_string(n) + "', '10.0.0.1', 2812, 30, '0');";
    for (int s = 0; s < 3; s++)
      sql += "INSERT INTO service (id, nameid, hostid, type, monitoringstate, everytype) VALUES (" +
             std::to_string(hostId(n) * 10 + s) + ", " + std::to_string(kFirstName + s) + ", " +
             id + ", 3, 1, 0);";
  }
  for (int g = 0; g < kGroups; g++) {
    std::string name = std::to_string(kFirstName + 100 + g);
    sql += "INSERT INTO name (id, name) VALUES (" + name + ", 'group" + std::to_string(g) + "');";
    sql += "INSERT INTO hostgroup (id, nameid) VALUES (" + std::to_string(groupId(g)) + ", " +
           name + ");";
  }
  for (int n = 0; n < kHosts; n++)
    sql += "INSERT INTO groupedhost (groupid, hostid, origin) VALUES (" +
           std::to_string(groupId(n % kGroups)) + ", " + std::to_string(hostId(n)) + ", 0);";
  return sql;
}

class CacheManagerConcurrencyTest : public test::CacheManagerFixture {
 protected:
  // Batches of a few operations, so that the queue's thread writes while
  // the others go on.
  CacheManagerConcurrencyTest() : CacheManagerFixture(seed(), 8, {1, 4}) {}

  // The hosts' description and poll, and the groups' members.
  using Model = std::pair<std::map<std::int64_t, std::pair<std::string, int>>,
                          std::map<std::int64_t, std::set<std::int64_t>>>;

  Model model() {
    Model seen;
    manager_->hosts().mapRead([&](const HostObject &h) {
      seen.first[h.id] = {h.description, h.poll};
    });
    manager_->hostGroups().mapRead([&](const HostGroupObject &g) {
      std::set<std::int64_t> &members = seen.second[g.id];
      for (const auto &[host, member] : g.members) members.insert(host);
    });
    return seen;
  }
};

TEST_P(CacheManagerConcurrencyTest, ReadersAndWritersAcrossTheCachesNeitherDeadlockNorRace) {
  Hosts &hosts = manager_->hosts();
  HostGroups &groups = manager_->hostGroups();
  const std::int64_t deleted = groupId(kGroups - 1);
  std::atomic<bool> running = true;
  std::vector<std::thread> threads;

  // A host held for reading while the groups are read: the cache order
  // hosts before host groups.
  for (int r = 0; r < 2; r++)
    threads.emplace_back([&, r] {
      for (int i = 0; i < kRounds; i++) {
        std::int64_t id = hostId((i * 7 + r) % kHosts);
        Hosts::ReadBorrow host = hosts.getForRead(id);
        ASSERT_TRUE(host);
        int memberships = 0, walked = 0;
        for (int g = 0; g < kGroups; g++) memberships += groups.hasHost(groupId(g), id);
        groups.mapRead([&](const HostGroupObject &group) { walked += group.hasHost(id); });
        EXPECT_LE(memberships, kGroups);
        EXPECT_LE(walked, kGroups);
        EXPECT_EQ(3u, host->services().size());
      }
    });
  // The sorted walk, over the hosts' listings.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; i++) {
      std::vector<std::int64_t> order;
      hosts.mapSort(HostIndex::Name, i % 2 ? SortDirection::Descending : SortDirection::Ascending,
                    [&](const HostListing &h) { order.push_back(h.nameId); });
      EXPECT_EQ(static_cast<std::size_t>(kHosts), order.size());
    }
  });
  // Hosts changed and synchronised on the queue's thread.
  for (int w = 0; w < 2; w++)
    threads.emplace_back([&, w] {
      for (int i = 1; i <= kRounds; i++) {
        Hosts::WriteBorrow host = hosts.getForWrite(hostId((i * 5 + w) % kHosts));
        ASSERT_TRUE(host);
        host->description = std::to_string(i);
        host->poll = 30 + i;
        hosts.update(std::move(host));
      }
    });
  // Memberships changed, and one group deleted half-way.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; i++) {
      if (i == kRounds / 2) {
        EXPECT_TRUE(groups.remove(deleted));
      }
      int g = i % kGroups;
      HostGroups::WriteBorrow group = groups.getForWrite(groupId(g));
      if (!group) {
        EXPECT_EQ(deleted, groupId(g));
        continue;
      }
      std::int64_t host = hostId((i * 3) % kHosts);
      if (!group->addHost(host, GroupedHostObject::kWeb))
        group->removeHost(host, GroupedHostObject::kAnyOrigin);
      groups.update(std::move(group));
    }
  });
  // The other two caches, read alongside.
  threads.emplace_back([&] {
    while (running.load()) {
      EXPECT_TRUE(manager_->users().getForRead(7));
      int formats = 0;
      manager_->messageFormats().mapRead([&](const MessageFormatObject &) { formats++; });
      EXPECT_EQ(3, formats);
    }
  });

  for (std::size_t t = 0; t + 1 < threads.size(); t++) threads[t].join();
  running = false;
  threads.back().join();
  drain();

  Model written = model();
  EXPECT_EQ(static_cast<std::size_t>(kHosts), written.first.size());
  EXPECT_FALSE(written.second.contains(deleted));
  stop();
  start();
  EXPECT_EQ(written, model());
}

INSTANTIATE_TEST_SUITE_P(Dialects, CacheManagerConcurrencyTest,
                         testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
