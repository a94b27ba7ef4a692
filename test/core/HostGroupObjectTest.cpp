// Host groups on each database: groups made, renamed and changed, written by
// the operation queue and loaded back the same after a restart; memberships
// from the web interface and from agent reports; deletes with the role and
// rule rows that name a group; failed writes, logged and repeated at the next
// change; and readers alongside writers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "DatabaseSupport.hpp"
#include "QueueSupport.hpp"
#include "TestSupport.hpp"
#include "core/HostGroupObject.hpp"
#include "core/Name.hpp"
#include "core/Sequence.hpp"
#include "thread/Operation.hpp"
#include "thread/OperationQueue.hpp"
#include "util/Observable.hpp"

namespace ostrane {
namespace {

using dunnel::test::Dialect;
constexpr auto kWeb = GroupedHostObject::kWeb;
constexpr auto kAgent = GroupedHostObject::kAgent;

// A group as the model holds it: name and each member's origin, by id.
using Model = std::map<std::int64_t, std::pair<std::string, std::map<std::int64_t, int>>>;

class HostGroupObjectTest : public testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    if (!dunnel::test::isConfigured(GetParam())) GTEST_SKIP() << "no database configured";
    database_ = std::make_unique<dunnel::test::SchemaDatabase>(GetParam());
    pool_ = dunnel::test::startedPool(database_->url(), 1, 4);
    start();
  }

  void TearDown() override {
    if (groups_) stop();
  }

  // As the server starts: the sequence seeded, then names and groups loaded.
  // The queue runs only when drained, so that tests see what is pending.
  void start() {
    sequence_.init(*pool_);
    queue_ = std::make_unique<yurn::OperationQueue>(600, 0);
    cache_ = std::make_unique<HostGroups::Cache>(128);
    names_ = std::make_unique<Name>(*pool_, *queue_, sequence_);
    groups_ =
        std::make_unique<HostGroups>(*pool_, *queue_, observable_, *cache_, sequence_, *names_);
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    names_->onload(*con);
    groups_->onload(*con);
  }

  // As the server stops: the queue first, then the groups and the names.
  void stop() {
    queue_.reset();
    groups_->onunload();
    names_->onunload();
    groups_.reset();
    names_.reset();
    cache_.reset();
  }

  // Runs what the queue holds and waits until it has run.
  void drain() { ASSERT_TRUE(ostrane::test::drained(*queue_)); }

  // drain(), returning what it logged.
  std::string drainLogged() {
    testing::internal::CaptureStderr();
    drain();
    return testing::internal::GetCapturedStderr();
  }

  std::int64_t make(const std::string &name, std::vector<std::int64_t> webHosts = {}) {
    std::unique_ptr<HostGroupObject> group = groups_->newGroup(name);
    std::int64_t id = group->id;
    for (std::int64_t host : webHosts) group->addHost(host, kWeb);
    groups_->save(std::move(group));
    return id;
  }

  Model model() {
    Model seen;
    groups_->mapRead([&](const HostGroupObject &group) {
      auto &[name, members] = seen[group.id];
      name = std::string(names_->string(group.nameid).value_or("?"));
      for (const auto &[host, member] : group.members) members[host] = member->origin;
    });
    return seen;
  }

  // The rows of groupedhost of group id: host to origin.
  std::map<std::int64_t, int> rows(std::int64_t id) {
    std::map<std::int64_t, int> seen;
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &r =
        con->executeQuery("SELECT hostid, origin FROM groupedhost WHERE groupid=?;", id);
    while (r.next()) seen[r.getLLong(1)] = r.getInt(2);
    return seen;
  }

  std::vector<long long> ids(const std::string &sql) {
    std::vector<long long> seen;
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &r = con->executeQuery(sql);
    while (r.next()) seen.push_back(r.getLLong(1));
    return seen;
  }

  void execute(const std::string &sql) { pool_->getConnectionOrException()->execute(sql); }

  // On PostgreSQL or MariaDB.
  bool aSessionWaitsForALock() {
    return !ids(GetParam() == Dialect::PostgreSQL
                    ? "SELECT 1 FROM pg_locks WHERE NOT granted AND database=(SELECT oid FROM "
                      "pg_database WHERE datname=current_database());"
                    : "SELECT 1 FROM information_schema.processlist WHERE db=DATABASE() AND "
                      "state LIKE 'Waiting for table%';")
                .empty();
  }

  std::unique_ptr<dunnel::test::SchemaDatabase> database_;
  std::unique_ptr<dunnel::ConnectionPool> pool_;
  Sequence sequence_;
  yurn::Observable observable_;
  std::unique_ptr<yurn::OperationQueue> queue_;
  std::unique_ptr<HostGroups::Cache> cache_;
  std::unique_ptr<Name> names_;
  std::unique_ptr<HostGroups> groups_;
};

TEST_P(HostGroupObjectTest, GroupsAreWrittenInTheBackgroundAndLoadedBackTheSame) {
  std::int64_t web = make("web", {1});
  std::int64_t db = make("db");
  EXPECT_TRUE(groups_->hasName("web"));
  EXPECT_FALSE(groups_->hasName("Web"));
  EXPECT_EQ(2, groups_->number());
  EXPECT_TRUE(ids("SELECT id FROM hostgroup;").empty());  // deferred
  drain();
  EXPECT_EQ((std::vector<long long>{std::min(web, db), std::max(web, db)}),
            ids("SELECT id FROM hostgroup ORDER BY id;"));
  EXPECT_EQ((std::map<std::int64_t, int>{{1, kWeb}}), rows(web));

  {
    HostGroups::WriteBorrow group = groups_->getForWrite(web);
    ASSERT_TRUE(group);
    group->nameid = names_->id("www");
    EXPECT_TRUE(group->addHost(2, kAgent));
    EXPECT_TRUE(group->removeHost(1, kWeb));
    groups_->update(std::move(group));
  }
  EXPECT_TRUE(groups_->hasName("www"));
  EXPECT_FALSE(groups_->hasName("web"));
  // A removal counts at once, as an addition does, not once it is written.
  EXPECT_FALSE(groups_->hasHost(web, 1));
  EXPECT_TRUE(groups_->hasHost(web, 2));
  drain();
  EXPECT_FALSE(groups_->hasHost(web, 1));
  EXPECT_EQ((std::map<std::int64_t, int>{{2, kAgent}}), rows(web));
  EXPECT_EQ((std::vector<long long>{names_->id("www")}),
            ids("SELECT nameid FROM hostgroup WHERE id=" + std::to_string(web) + ";"));

  // Not synchronised: written when the cache is unloaded.
  groups_->getForWrite(db)->addHost(3, kWeb);
  Model before = model();
  stop();
  start();
  EXPECT_EQ(before, model());
  groups_->mapRead([](const HostGroupObject &group) {
    EXPECT_EQ(HostGroupObject::kStored, group.flags);
    for (const auto &[host, member] : group.members)
      EXPECT_EQ(GroupedHostObject::kStored, member->flags);
  });
  EXPECT_TRUE(groups_->hasName("db"));
  EXPECT_GT(make("later"), std::max(web, db));
}

// A group renamed while a write of it is queued: the write stores the new
// name's row before the group's row names it. It wrote the row naming a
// name whose store was queued behind it, so that a crash between the two
// left the group without its name.
TEST_P(HostGroupObjectTest, ARenameWhileTheGroupsWriteIsQueuedStoresTheNameFirst) {
  std::int64_t web = make("web");
  drain();
  groups_->getForWrite(web)->addHost(1, kWeb);
  groups_->scheduleSync(*groups_->getForWrite(web));
  auto holding = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> open;
  queue_->add(std::make_unique<yurn::Operation>([holding, opened = open.get_future().share()] {
    *holding = true;
    opened.wait();
  }));
  {
    HostGroups::WriteBorrow group = groups_->getForWrite(web);
    group->nameid = names_->id("www");
    groups_->save(std::move(group));
  }
  queue_->invoke();
  ASSERT_TRUE(yurn::test::eventually([&] { return holding->load(); }));
  const std::string www = std::to_string(names_->id("www"));
  EXPECT_EQ((std::vector<long long>{web}),
            ids("SELECT id FROM hostgroup WHERE nameid=" + www + ";"));
  EXPECT_EQ((std::vector<long long>{names_->id("www")}),
            ids("SELECT id FROM name WHERE id=" + www + ";"));
  open.set_value();
  drain();
}

TEST_P(HostGroupObjectTest, ReportsAndTheWebInterfaceUndoOnlyTheirOwnMemberships) {
  std::int64_t g = make("g", {1, 3, 6});
  std::int64_t h = make("h");
  drain();

  // Host 2 joins g from its report; the web interface cannot remove it.
  groups_->reportGroups(2, {"g"});
  EXPECT_FALSE(groups_->getForWrite(g)->removeHost(2, kWeb));
  // Host 3, put there through the web interface, keeps that origin.
  groups_->reportGroups(3, {"g"});
  // Host 1 stays although its report does not list g.
  groups_->reportGroups(1, {});
  // A report naming an unknown group makes it.
  groups_->reportGroups(4, {"new", "h"});
  EXPECT_TRUE(groups_->hasName("new"));
  drain();
  EXPECT_EQ((std::map<std::int64_t, int>{{1, kWeb}, {2, kAgent}, {3, kWeb}, {6, kWeb}}), rows(g));
  EXPECT_EQ((std::map<std::int64_t, int>{{4, kAgent}}), rows(h));
  std::int64_t made = 0;
  groups_->mapRead([&](const HostGroupObject &group) {
    if (group.id != g && group.id != h) made = group.id;
  });
  EXPECT_EQ((std::map<std::int64_t, int>{{4, kAgent}}), rows(made));

  // The next report without g takes host 2 out; a deleted host leaves all.
  groups_->reportGroups(2, {});
  groups_->getForWrite(h)->addHost(6, kAgent);
  groups_->removeHostEverywhere(6);
  EXPECT_FALSE(groups_->hasHost(g, 2));
  drain();
  EXPECT_FALSE(groups_->hasHost(g, 2));
  EXPECT_EQ((std::map<std::int64_t, int>{{1, kWeb}, {3, kWeb}}), rows(g));
  EXPECT_EQ((std::map<std::int64_t, int>{{4, kAgent}}), rows(h));

  // Added twice, one membership; removed and added again before the
  // synchronisation, its row stays untouched (the marked origin shows it).
  {
    HostGroups::WriteBorrow group = groups_->getForWrite(g);
    EXPECT_FALSE(group->addHost(1, kAgent));
    EXPECT_TRUE(group->removeHost(1, kWeb));
    EXPECT_FALSE(group->addHost(1, kAgent));
    EXPECT_EQ(kWeb, group->members.at(1)->origin);
    groups_->scheduleSync(*group);
  }
  execute("UPDATE groupedhost SET origin=7 WHERE hostid=1;");
  EXPECT_EQ("", drainLogged());
  EXPECT_EQ((std::map<std::int64_t, int>{{1, 7}, {3, kWeb}}), rows(g));
}

TEST_P(HostGroupObjectTest, DeleteTakesTheRoleAndRuleRowsThatNameTheGroup) {
  // Group 1000 goes, 1001 stays. Roles: 1100 has one row on 1000; 1200 has
  // rows on 1000 and 1001; 1300 has a row on host 1 and 1000 and one on
  // host 2. Rules: 1400 has one row on 1000; 1500 rows on 1000 and 1001.
  execute(
      "INSERT INTO name (id, name) VALUES (900, 'doomed'), (901, 'kept');"
      "INSERT INTO hostgroup (id, nameid) VALUES (1000, 900), (1001, 901);"
      "INSERT INTO groupedhost (groupid, hostid, origin) VALUES (1000, 1, 0), (1001, 1, 0);"
      "INSERT INTO roles (id, role) VALUES (1100, 'a'), (1200, 'b'), (1300, 'c');"
      "INSERT INTO rolerow (id, roleid) VALUES (1101, 1100), (1201, 1200), (1202, 1200), "
      "(1301, 1300), (1302, 1300);"
      "INSERT INTO rolerowhostgroup (rolerowid, hostgroupid) VALUES (1101, 1000), (1201, 1000), "
      "(1202, 1001), (1301, 1000);"
      "INSERT INTO rolerowhost (rolerowid, hostid) VALUES (1301, 1), (1302, 2);"
      "INSERT INTO rule (id) VALUES (1400), (1500);"
      "INSERT INTO rulerow (id, ruleid) VALUES (1401, 1400), (1501, 1500), (1502, 1500);"
      "INSERT INTO rulerowhostgroup (rulerowid, hostgroupid) VALUES (1401, 1000), (1501, 1000), "
      "(1502, 1001);");
  stop();
  start();
  ASSERT_EQ(2, groups_->number());
  ASSERT_TRUE(groups_->hasName("doomed"));

  int observer = 0;
  std::vector<long long> seen;
  observable_.addObserver(&observer, HostGroups::kChangeTopic, [&](void *, void *data) {
    dunnel::ResultSet &r =
        static_cast<dunnel::Connection *>(data)->executeQuery("SELECT id FROM hostgroup;");
    while (r.next()) seen.push_back(r.getLLong(1));
  });
  EXPECT_TRUE(groups_->remove(1000));
  EXPECT_EQ(std::vector<long long>{1001}, seen);
  EXPECT_FALSE(groups_->hasName("doomed"));
  EXPECT_EQ(1, groups_->number());
  EXPECT_EQ((std::vector<long long>{1200, 1300}),
            ids("SELECT id FROM roles WHERE id >= 1000 ORDER BY id;"));
  EXPECT_EQ((std::vector<long long>{1202, 1302}),
            ids("SELECT id FROM rolerow WHERE id >= 1000 ORDER BY id;"));
  EXPECT_EQ(std::vector<long long>{1500}, ids("SELECT id FROM rule ORDER BY id;"));
  EXPECT_EQ(std::vector<long long>{1502}, ids("SELECT id FROM rulerow ORDER BY id;"));
  EXPECT_TRUE(rows(1000).empty());
  EXPECT_THROW(groups_->remove(1000), yurn::ServletException);

  // A group never written goes from memory only, unnoticed.
  std::int64_t fresh = make("fresh", {5});
  seen.clear();
  EXPECT_TRUE(groups_->remove(fresh));
  drain();
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(std::vector<long long>{1001}, ids("SELECT id FROM hostgroup;"));
  observable_.removeObserver(&observer);

  stop();
  start();
  EXPECT_EQ(1, groups_->number());
  EXPECT_TRUE(groups_->hasHost(1001, 1));
}

TEST_P(HostGroupObjectTest, AFailedDeleteKeepsTheGroupAndItsRows) {
  execute(
      "INSERT INTO name (id, name) VALUES (900, 'g');"
      "INSERT INTO hostgroup (id, nameid) VALUES (1000, 900);"
      "INSERT INTO roles (id, role) VALUES (1100, 'a');"
      "INSERT INTO rolerow (id, roleid) VALUES (1101, 1100);"
      "INSERT INTO rolerowhostgroup (rolerowid, hostgroupid) VALUES (1101, 1000);"
      "DROP TABLE rulerowhostgroup;");
  stop();
  start();
  int notified = 0;
  observable_.addObserver(&notified, HostGroups::kChangeTopic, [&](void *, void *) { notified++; });
  testing::internal::CaptureStderr();
  EXPECT_FALSE(groups_->remove(1000));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(0u, log.find("HostGroup: delete from the database failed (hostgroupid=1000) -- "
                         "SQLException: "))
      << log;
  EXPECT_EQ(0, notified);
  EXPECT_TRUE(groups_->hasName("g"));
  EXPECT_TRUE(groups_->getForRead(1000));
  EXPECT_EQ(std::vector<long long>{1100}, ids("SELECT id FROM roles WHERE id >= 1000;"));
  EXPECT_EQ(std::vector<long long>{1000}, ids("SELECT id FROM hostgroup;"));

  execute("CREATE TABLE rulerowhostgroup (rulerowid BIGINT, hostgroupid BIGINT);");
  EXPECT_TRUE(groups_->remove(1000));
  EXPECT_EQ(1, notified);
  EXPECT_TRUE(ids("SELECT id FROM roles WHERE id >= 1000;").empty());
  observable_.removeObserver(&notified);
}

// Writes meeting a row another session holds (a transaction left open at a
// database prompt) fail after the bound, as refused ones do, instead of
// holding the request's thread or the queue and every operation behind it:
// a delete answers false and keeps the group, a queued rename is logged and
// written at the next change. Both waited without end on PostgreSQL and
// MariaDB; SQLite bounds every wait already.
TEST_P(HostGroupObjectTest, AWriteWaitingForARowAnotherSessionHoldsFailsAfterTheBound) {
  if (GetParam() == Dialect::SQLite) GTEST_SKIP() << "SQLite bounds every wait already";
  using namespace std::chrono_literals;
  execute(
      "INSERT INTO name (id, name) VALUES (900, 'g');"
      "INSERT INTO hostgroup (id, nameid) VALUES (1000, 900);");
  stop();
  start();
  groups_->setLockWait(300ms);
  dunnel::PooledConnection holder = pool_->getConnectionOrException();
  holder->beginTransaction();
  holder->execute("UPDATE hostgroup SET nameid=nameid WHERE id=1000;");

  testing::internal::CaptureStderr();
  auto deleting = std::async(std::launch::async, [&] { return groups_->remove(1000); });
  // Far beyond the bound: the delete waits no longer than it.
  const bool answered = deleting.wait_for(60s) == std::future_status::ready;
  std::string log = testing::internal::GetCapturedStderr();
  if (!answered) holder->rollback();
  ASSERT_TRUE(answered);
  EXPECT_FALSE(deleting.get());
  EXPECT_EQ(0u, log.find("HostGroup: delete from the database failed (hostgroupid=1000) -- "))
      << log;
  EXPECT_TRUE(groups_->getForRead(1000));

  const std::int64_t renamed = names_->id("renamed");
  auto rename = [&] {
    HostGroups::WriteBorrow group = groups_->getForWrite(1000);
    group->nameid = renamed;
    groups_->update(std::move(group));
  };
  rename();
  testing::internal::CaptureStderr();
  const bool ran = ostrane::test::drained(*queue_);
  log = testing::internal::GetCapturedStderr();
  holder->rollback();
  holder = {};
  ASSERT_TRUE(ran);
  EXPECT_NE(std::string::npos,
            log.find("HostGroup: synchronization of cached object with database failed "
                     "(hostgroupid=1000) -- "))
      << log;
  EXPECT_EQ(std::vector<long long>{900}, ids("SELECT nameid FROM hostgroup WHERE id=1000;"));

  rename();
  drain();
  EXPECT_EQ(std::vector<long long>{renamed}, ids("SELECT nameid FROM hostgroup WHERE id=1000;"));
  EXPECT_TRUE(groups_->remove(1000));
  EXPECT_TRUE(ids("SELECT id FROM hostgroup;").empty());
}

TEST_P(HostGroupObjectTest, AFailedWriteIsLoggedAndRepeatedAtTheNextChange) {
  // Membership rows made unique, so that a row already there refuses an
  // insert, and pinned by a foreign key, so that a pinned row refuses its
  // delete.
  execute(
      "CREATE UNIQUE INDEX member_once ON groupedhost (groupid, hostid);"
      "CREATE TABLE pin (g BIGINT, h BIGINT, FOREIGN KEY (g, h) REFERENCES groupedhost "
      "(groupid, hostid));");
  auto change = [&](std::int64_t id, std::int64_t host) {
    HostGroups::WriteBorrow group = groups_->getForWrite(id);
    group->addHost(host, kWeb);
    groups_->scheduleSync(*group);
  };
  auto flags = [&](std::int64_t id) { return groups_->getForRead(id)->flags; };
  const std::string id = "(hostgroupid=";

  {
    SCOPED_TRACE("no connection");
    std::int64_t g = make("a", {1});
    std::vector<dunnel::PooledConnection> held = dunnel::test::everyConnection(*pool_);
    std::string log = drainLogged();
    held.clear();
    EXPECT_NE(std::string::npos,
              log.find("Cannot synchronize the hostgroup (id=" + std::to_string(g) +
                       ") -- database connection not available, will retry"))
        << log;
    EXPECT_EQ(HostGroupObject::kNameChanged | HostGroupObject::kMembersChanged, flags(g));
    change(g, 2);
    EXPECT_EQ("", drainLogged());
    EXPECT_EQ(std::vector<long long>{g}, ids("SELECT id FROM hostgroup;"));
    EXPECT_EQ((std::map<std::int64_t, int>{{1, kWeb}, {2, kWeb}}), rows(g));
  }
  {
    SCOPED_TRACE("group row");
    std::int64_t g = make("b", {1});
    execute("INSERT INTO hostgroup (id, nameid) VALUES (" + std::to_string(g) + ", 0);");
    std::string log = drainLogged();
    EXPECT_EQ(0u, log.find("HostGroup: synchronization of cached object with database failed " +
                           id + std::to_string(g) + ") -- SQLException: "))
        << log;
    EXPECT_NE(std::string::npos, log.find(" -- will retry\n")) << log;
    EXPECT_EQ(HostGroupObject::kNameChanged | HostGroupObject::kMembersChanged, flags(g));
    EXPECT_TRUE(rows(g).empty());  // members wait for their group
    execute("DELETE FROM hostgroup WHERE id=" + std::to_string(g) + ";");
    change(g, 2);
    EXPECT_EQ("", drainLogged());
    EXPECT_EQ(HostGroupObject::kStored, flags(g));
    EXPECT_EQ((std::map<std::int64_t, int>{{1, kWeb}, {2, kWeb}}), rows(g));
  }
  {
    SCOPED_TRACE("membership insert");
    std::int64_t g = make("c");
    drain();
    std::string in = "INSERT INTO groupedhost (groupid, hostid, origin) VALUES (" +
                     std::to_string(g) + ", 7, 5);";
    execute(in);
    change(g, 7);
    std::string log = drainLogged();
    EXPECT_EQ(0u, log.find("GroupedHost: database insert error (groupid=" + std::to_string(g) +
                           ", hostid=7) -- SQLException: "))
        << log;
    EXPECT_EQ(HostGroupObject::kStored | HostGroupObject::kMembersChanged, flags(g));
    execute("DELETE FROM groupedhost WHERE origin=5;");
    change(g, 8);
    EXPECT_EQ("", drainLogged());
    EXPECT_EQ(HostGroupObject::kStored, flags(g));
    EXPECT_EQ((std::map<std::int64_t, int>{{7, kWeb}, {8, kWeb}}), rows(g));
  }
  {
    SCOPED_TRACE("membership delete");
    std::int64_t g = make("d", {9});
    drain();
    execute("INSERT INTO pin VALUES (" + std::to_string(g) + ", 9);");
    {
      HostGroups::WriteBorrow group = groups_->getForWrite(g);
      group->removeHost(9, kWeb);
      groups_->scheduleSync(*group);
    }
    std::string log = drainLogged();
    EXPECT_EQ(0u, log.find("GroupedHost: database delete error (groupid=" + std::to_string(g) +
                           ", hostid=9) -- SQLException: "))
        << log;
    // Its removal stands while the delete waits to be tried again.
    EXPECT_FALSE(groups_->hasHost(g, 9));
    EXPECT_EQ(1, rows(g).count(9));
    execute("DELETE FROM pin;");
    change(g, 10);
    EXPECT_EQ("", drainLogged());
    EXPECT_FALSE(groups_->hasHost(g, 9));
    EXPECT_EQ((std::map<std::int64_t, int>{{10, kWeb}}), rows(g));
  }
}

TEST_P(HostGroupObjectTest, ReportsOfSeveralHostsMakeEachNewGroupOnce) {
  constexpr int kGroups = 4, kHosts = 60, kWriters = 3;
  std::atomic<bool> writing = true;
  std::thread reader([&] {
    while (writing.load()) {
      std::size_t members = 0;
      groups_->mapRead([&](const HostGroupObject &group) { members += group.members.size(); });
      EXPECT_LE(members, static_cast<std::size_t>(kHosts));
      groups_->hasName("group1");
      groups_->hasHost(1, 1);
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++)
    writers.emplace_back([&, w] {
      for (int host = 1 + w; host <= kHosts; host += kWriters) {
        groups_->reportGroups(host, {"group" + std::to_string(host % kGroups)});
        queue_->invoke();
      }
    });
  for (auto &writer : writers) writer.join();
  drain();
  writing = false;
  reader.join();

  EXPECT_EQ(kGroups, groups_->number());
  std::map<std::string, std::map<std::int64_t, int>> expected, stored;
  for (int host = 1; host <= kHosts; host++)
    expected["group" + std::to_string(host % kGroups)][host] = kAgent;
  for (const auto &[id, group] : model()) stored[group.first] = rows(id);
  EXPECT_EQ(expected, stored);
}

// A group's membership rows go without the group held: while the database
// holds up their write, a report that changes the group is taken at once,
// and its membership is written by the next synchronisation.
TEST_P(HostGroupObjectTest, AReportWaitsForNoMembershipWriteOfItsGroup) {
  // SQLite gives up a write another session holds up after a few seconds.
  if (GetParam() == Dialect::SQLite) GTEST_SKIP() << "no write is held up for long";
  std::int64_t g = make("held");
  drain();
  const bool postgresql = GetParam() == Dialect::PostgreSQL;
  dunnel::PooledConnection lock = pool_->getConnectionOrException();
  if (postgresql) {
    lock->beginTransaction();
    lock->execute("LOCK TABLE groupedhost IN EXCLUSIVE MODE;");
  } else {
    lock->execute("LOCK TABLES groupedhost WRITE;");
  }
  groups_->reportGroups(1, {"held"});
  queue_->invoke();
  // The synchronisation waits for the lock.
  EXPECT_TRUE(yurn::test::eventually([&] { return aSessionWaitsForALock(); }));
  std::atomic<bool> reported = false;
  std::thread report([&] {
    groups_->reportGroups(2, {"held"});
    reported = true;
  });
  EXPECT_TRUE(yurn::test::eventually([&] { return reported.load(); }));
  if (postgresql)
    lock->commit();
  else
    lock->execute("UNLOCK TABLES;");
  report.join();
  drain();
  EXPECT_EQ((std::map<std::int64_t, int>{{1, kAgent}, {2, kAgent}}), rows(g));
}

// A group's delete that fails while rows of the group are being written
// finds them settled on the group it puts back: they were marked unwritten,
// and its next change wrote them again beside the rows already there.
TEST_P(HostGroupObjectTest, ADeleteThatFailsDuringAMembershipWriteKeepsItsRowsOnce) {
  if (GetParam() == Dialect::SQLite) GTEST_SKIP() << "no write is held up for long";
  std::int64_t g = make("held");
  drain();
  // The delete fails at its rule rows.
  execute("DROP TABLE rulerowhostgroup;");
  const bool postgresql = GetParam() == Dialect::PostgreSQL;
  std::unique_ptr<dunnel::ConnectionPool> locks = dunnel::test::startedPool(database_->url(), 1, 2);
  auto hold = [&](dunnel::PooledConnection &con, const char *table) {
    con = locks->getConnectionOrException();
    if (postgresql) {
      con->beginTransaction();
      con->executeFormat("LOCK TABLE %s IN EXCLUSIVE MODE;", table);
    } else {
      con->executeFormat("LOCK TABLES %s WRITE;", table);
    }
  };
  auto release = [&](dunnel::PooledConnection &con) {
    con->execute(postgresql ? "COMMIT;" : "UNLOCK TABLES;");
    con.close();
  };
  dunnel::PooledConnection members, roles;
  hold(members, "groupedhost");
  hold(roles, "roles");
  groups_->reportGroups(1, {"held"});
  queue_->invoke();
  EXPECT_TRUE(yurn::test::eventually([&] { return aSessionWaitsForALock(); }));
  // The delete starts while the rows wait, and waits itself at the roles.
  const int active = pool_->active();
  std::atomic<bool> removed = true;
  testing::internal::CaptureStderr();
  std::thread remove([&] { removed = groups_->remove(g); });
  EXPECT_TRUE(yurn::test::eventually([&] { return pool_->active() > active; }));
  release(members);
  drain();
  release(roles);
  remove.join();
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find(
                                   "HostGroup: delete from the database failed"));
  EXPECT_FALSE(removed);
  groups_->reportGroups(2, {"held"});
  drain();
  EXPECT_EQ((std::vector<long long>{1, 2}), ids("SELECT hostid FROM groupedhost WHERE groupid=" +
                                                std::to_string(g) + " ORDER BY hostid;"));
}

INSTANTIATE_TEST_SUITE_P(Databases, HostGroupObjectTest,
                         testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
