// Permission checks on several threads while roles are refreshed from
// committed changes and group memberships change. A refresh replaces the
// roles as a whole under the manager's lock, so a user whose role never
// changes keeps every answer throughout. Run under ThreadSanitizer; a
// deadlock between the manager's lock and the groups' ends in the time-out.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CacheManagerSupport.hpp"
#include "DatabaseSupport.hpp"
#include "TestSupport.hpp"
#include "core/AccessManager.hpp"
#include "core/CacheManager.hpp"
#include "core/HostGroupObject.hpp"
#include "system/Crypto.hpp"
#include "util/Bit.hpp"
#include "util/Observable.hpp"

namespace ostrane {
namespace {

const auto *cryptoStarted = yurn::test::beforeAllTests(yurn::Crypto::start);

constexpr int kCheckers = 3, kRounds = 200, kRefreshes = 40;
// kSteady sees every host through a row that never changes; kGrouped sees
// the members of group 601; kToggled joins and leaves the admin role.
constexpr std::int64_t kSteady = 10, kGrouped = 11, kToggled = 12, kGroup = 601;
constexpr std::int64_t kHosts[] = {201, 202, 203};

constexpr const char *kSeed =
    "INSERT INTO name (id, name) VALUES (101, 'one'), (102, 'two'), (103, 'three'), (106, 'web');"
    "INSERT INTO host (id, nameid, tavroid, ipaddrin, portin, poll, description) VALUES "
    "(201, 101, 'a1', '10.0.0.1', 2812, 30, ''), (202, 102, 'a2', '10.0.0.2', 2812, 30, ''), "
    "(203, 103, 'a3', '10.0.0.3', 2812, 30, '');"
    "INSERT INTO hostgroup (id, nameid) VALUES (601, 106);"
    "INSERT INTO groupedhost (groupid, hostid, origin) VALUES (601, 202, 0);"
    "INSERT INTO users (id, uname) VALUES (10, 'steady'), (11, 'grouped'), (12, 'toggled');"
    "INSERT INTO roles (id, role, description, admin, active, builtin) VALUES "
    "(21, 'viewers', '', 0, 1, 0), (22, 'grouped', '', 0, 1, 0);"
    "INSERT INTO rolerow (id, roleid) VALUES (31, 21), (32, 22);"
    "INSERT INTO rolerowpermission (rolerowid, permission) VALUES (31, 2), (32, 2);"
    "INSERT INTO rolerowhostgroup (rolerowid, hostgroupid) VALUES (32, 601);"
    "INSERT INTO userroles (userid, roleid) VALUES (10, 21), (11, 22);";

class AccessManagerConcurrencyTest : public test::CacheManagerFixture {
 protected:
  AccessManagerConcurrencyTest() : CacheManagerFixture(kSeed, 6, {1, 4}) {}
};

TEST_P(AccessManagerConcurrencyTest, ChecksRunWhileRolesAndGroupsChange) {
  AccessManager access(*pool_, observable_, manager_->hostGroups(), manager_->users());
  std::atomic<int> done = 0;
  std::atomic<int> wrong = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kCheckers; t++)
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; round++) {
        for (std::int64_t host : kHosts)
          if (!access.checkHostPermission(host, kSteady, AccessManager::kView)) wrong++;
        if (!AccessManager::isAllHosts(access.listAllowedHosts(kSteady, AccessManager::kView)))
          wrong++;
        if (!access.getHostFilterForSql(kSteady, AccessManager::kView, "hostid").empty()) wrong++;
        // Group 601 only ever holds hosts 202 and 203.
        yurn::Bit grouped = access.listAllowedHosts(kGrouped, AccessManager::kView);
        if (grouped.member(201) || access.checkHostPermission(201, kGrouped, AccessManager::kView))
          wrong++;
        access.checkHostPermission(203, kGrouped, AccessManager::kView);
        access.isAdminUser(kToggled);
        access.getHostFilterForSql(kToggled, AccessManager::kView, "hostid");
      }
      done++;
    });
  // Host 203 joins and leaves the group.
  threads.emplace_back([&] {
    for (int round = 0; done < kCheckers; round++) {
      HostGroups::WriteBorrow group = manager_->hostGroups().getForWrite(kGroup);
      if (!group) continue;
      if (round % 2 == 0)
        group->addHost(203, HostGroupObject::Origin::kWeb);
      else
        group->removeHost(203, HostGroupObject::Origin::kAnyOrigin);
      manager_->hostGroups().save(std::move(group));
    }
  });
  // Committed role changes, each notified on its connection.
  threads.emplace_back([&] {
    for (int round = 0; round < kRefreshes; round++) {
      dunnel::PooledConnection con = pool_->getConnectionOrException();
      con->execute(round % 2 == 0 ? "INSERT INTO userroles (userid, roleid) VALUES (12, 4);"
                                  : "DELETE FROM userroles WHERE userid=12;");
      if (!observable_.notifyObservers(
              round % 2 == 0 ? AccessManager::kRoleChangeTopic : "hostgroup change", con.get()))
        wrong++;
    }
  });
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  // The last change removed the membership.
  EXPECT_FALSE(access.isAdminUser(kToggled));
  drain();
}

INSTANTIATE_TEST_SUITE_P(Dialects, AccessManagerConcurrencyTest,
                         testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
