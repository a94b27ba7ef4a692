// The whole model on each database: a seeded database loaded, hosts, host
// groups, message formats and users changed, synchronised and written back,
// and the same model read again by a fresh cache manager; an unload without
// a connection that writes nothing and keeps every object; a failing unload
// step that keeps what the steps before it wrote.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "CacheManagerSupport.hpp"
#include "DatabaseProxy.hpp"
#include "DatabaseSupport.hpp"
#include "PortSupport.hpp"
#include "SQLException.hpp"
#include "TestSupport.hpp"
#include "authenticate/Realm.hpp"
#include "core/CacheManager.hpp"
#include "core/Name.hpp"
#include "core/Sequence.hpp"
#include "core/SystemMessages.hpp"
#include "exceptions/Exception.hpp"
#include "system/Crypto.hpp"
#include "thread/Operation.hpp"
#include "thread/OperationQueue.hpp"
#include "util/Observable.hpp"

namespace ostrane {
namespace {

const auto *cryptoStarted = yurn::test::beforeAllTests(yurn::Crypto::start);

using dunnel::test::Dialect;

// Ids above the seeded users (7, 8) and formats (1..3), unique across tables.
constexpr std::int64_t kAlpha = 201, kBeta = 202, kWebGroup = 601, kAdmin = 7, kAgent = 8;

// Two hosts with services, statistics and a service group, and a host group.
constexpr const char *kSeed =
    "INSERT INTO name (id, name) VALUES (101, 'alpha'), (102, 'beta'), (103, 'tavro'), "
    "(104, 'sshd'), (105, 'rootfs'), (106, 'web'), (107, 'daemons');"
    "INSERT INTO host (id, created_at, updated_at, incarnation, status, nameid, keepname, tavroid, "
    "ipaddrin, portin, sslin, description, poll, startdelay, serviceskew, version, platformname, "
    "platformcpu, platformmemory) VALUES "
    "(201, 1000, 1000, 5, 0, 101, 0, 'agent-a', '10.0.0.1', 2812, 0, 'first', 30, 0, -1, '5.1', "
    "'Linux', 4, 8000000), "
    "(202, 1000, 1000, 6, 0, 102, 1, 'agent-b', '10.0.0.2', 2812, 1, NULL, 60, 10, 2, '5.1', "
    "'Darwin', 8, 16000000);"
    "INSERT INTO service (id, created_at, updated_at, nameid, hostid, status, type, "
    "monitoringstate, monitoringmode, onreboot, statusmodified, everytype, everycyclenumber, "
    "everycyclecounter, everycron) VALUES "
    "(301, 1000, 1000, 103, 201, 0, 3, 1, 0, 0, 1000, 0, 0, 0, NULL), "
    "(302, 1000, 1000, 104, 201, 0, 3, 1, 0, 0, 1000, 1, 3, 1, NULL), "
    "(303, 1000, 1000, 105, 201, 2, 0, 1, 0, 0, 1000, 2, 0, 0, '* 8-19 * * 1-5'), "
    "(304, 1000, 1000, 103, 202, 0, 3, 1, 0, 0, 1000, 0, 0, 0, NULL);"
    "INSERT INTO statistics (id, serviceid, type, datatype, descriptor) VALUES "
    "(401, 302, 8, 6, NULL), (402, 303, 18, 6, NULL), (403, 303, 20, 3, NULL);"
    "INSERT INTO servicegroup (id, nameid, hostid) VALUES (501, 107, 201);"
    "INSERT INTO groupedservices (servicegroupid, service_nameid) VALUES (501, 104);"
    "INSERT INTO hostgroup (id, nameid) VALUES (601, 106);"
    "INSERT INTO groupedhost (groupid, hostid, origin) VALUES (601, 201, 0);";

// The model as a fresh start must read it back, with names as texts.
struct Model {
  using Statistic = std::tuple<std::int64_t, int, std::string, int>;
  using Service = std::tuple<std::int64_t, std::string, int, int, int, int, int, std::string,
                             std::vector<Statistic>>;
  using Host = std::tuple<std::string, std::string, std::string, int, int, int, int, bool,
                          std::string, std::int64_t, std::vector<Service>,
                          std::map<std::string, std::vector<std::int64_t>>>;
  using Group = std::pair<std::string, std::map<std::int64_t, int>>;
  using User = std::tuple<std::string, std::optional<std::string>, std::optional<std::string>,
                          std::optional<std::string>, std::optional<std::string>, int>;

  std::map<std::int64_t, Host> hosts;
  std::map<std::int64_t, Group> groups;
  std::map<std::int64_t, MessageFormatObject> formats;
  std::map<std::int64_t, User> users;

  bool operator==(const Model &) const = default;
};

class CacheManagerTest : public test::CacheManagerFixture {
 protected:
  // The queue runs only when drained.
  CacheManagerTest() : CacheManagerFixture(kSeed, kConnections, {600, 0}) {}

  std::string name(std::int64_t id) { return std::string(names_->string(id).value_or("?")); }

  Model model() {
    Model seen;
    manager_->hosts().mapRead([&](const HostObject &h) {
      std::vector<Model::Service> services;
      for (const auto &s : h.services()) {
        std::vector<Model::Statistic> statistics;
        for (const auto &st : s->statistics())
          statistics.emplace_back(st->id(), st->type(), std::string(st->descriptor()),
                                  st->data().kind());
        services.emplace_back(s->id(), name(s->nameId()), s->type, s->status, s->monitoringState,
                              s->everyType, s->everyCycleNumber, s->everyCron,
                              std::move(statistics));
      }
      std::map<std::string, std::vector<std::int64_t>> serviceGroups;
      for (const auto &g : h.serviceGroups) {
        std::vector<std::int64_t> members;
        g->members.map([&](std::uint64_t m) { members.push_back(static_cast<std::int64_t>(m)); });
        serviceGroups[name(g->nameid)] = members;
      }
      seen.hosts.emplace(
          h.id, Model::Host(name(h.nameId), h.tavroId, h.ipAddrIn, h.portIn, h.sslIn, h.poll,
                            h.serviceSkew, h.keepName, h.description, h.platformMemory,
                            std::move(services), std::move(serviceGroups)));
    });
    manager_->hostGroups().mapRead([&](const HostGroupObject &g) {
      auto &[groupName, members] = seen.groups[g.id];
      groupName = name(g.nameid);
      for (const auto &[host, member] : g.members) members[host] = member->origin;
    });
    manager_->messageFormats().mapRead(
        [&](const MessageFormatObject &f) { seen.formats.emplace(f.id, f); });
    manager_->users().mapRead([&](const UserObject &u) {
      seen.users.emplace(
          u.id, Model::User(u.uname, u.password, u.fullname, u.email, u.imname, u.refresh));
    });
    return seen;
  }

  std::string value(const std::string &query) {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &r = con->executeQuery(query);
    if (!r.next()) return "no row";
    return std::string(r.getString(1).value_or("NULL"));
  }

  // Takes every connection of the pool but leave, so that the code under
  // test finds no more than that.
  std::vector<dunnel::PooledConnection> exhaust(int leave) {
    std::vector<dunnel::PooledConnection> held;
    while (static_cast<int>(held.size()) < kConnections - leave)
      held.push_back(pool_->getConnectionOrException());
    return held;
  }

  void TearDown() override {
    CacheManagerFixture::TearDown();
    // Its sessions end before the proxy they go through.
    pool_.reset();
    proxy_.reset();
  }

  static constexpr int kConnections = 4;
  // In front of the database for a test that watches what its sessions send.
  std::unique_ptr<dunnel::test::DatabaseProxy> proxy_;
};

TEST_P(CacheManagerTest, ChangedModelIsWrittenBackAndReadAgainTheSame) {
  Model seeded = model();
  ASSERT_EQ(2u, seeded.hosts.size());
  ASSERT_EQ(3u, std::get<10>(seeded.hosts.at(kAlpha)).size());  // tavro, sshd, rootfs
  EXPECT_EQ((std::map<std::string, std::vector<std::int64_t>>{{"daemons", {104}}}),
            std::get<11>(seeded.hosts.at(kAlpha)));
  EXPECT_EQ((Model::Group{"web", {{kAlpha, GroupedHostObject::kWeb}}}), seeded.groups[kWebGroup]);
  EXPECT_EQ(3u, seeded.formats.size());
  EXPECT_EQ(2u, seeded.users.size());

  Hosts &hosts = manager_->hosts();
  {
    // A changed host that loses one service and gains another.
    Hosts::WriteBorrow alpha = hosts.getForWrite(kAlpha);
    ASSERT_TRUE(alpha);
    alpha->description = "changed";
    alpha->poll = 120;
    ServiceObject *rootfs = alpha->getServiceById(303);
    ASSERT_NE(nullptr, rootfs);
    rootfs->setFlags(rootfs->flags() | ServiceObject::kDelete);
    ServiceObject &nginx = alpha->addService(names_->id("nginx"));
    nginx.type = 3;
    nginx.monitoringState = 1;
    nginx.everyType = ServiceObject::kEveryCron;
    nginx.everyCron = "*/5 * * * *";
    hosts.update(std::move(alpha));
  }
  std::unique_ptr<HostObject> gamma = hosts.newHost();
  std::int64_t gammaId = gamma->id;
  gamma->tavroId = "agent-c";
  gamma->nameId = names_->id("gamma");
  gamma->ipAddrIn = "10.0.0.3";
  gamma->portIn = 2812;
  ASSERT_TRUE(hosts.save(std::move(gamma)));
  // Written by the unload alone: a host row, a group's members, a format
  // and a user changed without being saved.
  hosts.getForWrite(kBeta)->description = "written at shut-down";

  HostGroups &groups = manager_->hostGroups();
  {
    HostGroups::WriteBorrow web = groups.getForWrite(kWebGroup);
    ASSERT_TRUE(web);
    web->addHost(kBeta, GroupedHostObject::kAgent);
    groups.update(std::move(web));
  }
  std::unique_ptr<HostGroupObject> db = groups.newGroup("db");
  std::int64_t dbId = db->id;
  db->addHost(gammaId, GroupedHostObject::kWeb);
  groups.save(std::move(db));

  MessageFormats &formats = manager_->messageFormats();
  {
    MessageFormats::WriteBorrow alert = formats.getForWrite(MessageFormats::kAlert);
    ASSERT_TRUE(alert);
    alert->subjectsingle = "Alert on $HOST";
    alert->senderaddress = "ostrane@$HOST";
    formats.update(alert);
  }
  formats.getForWrite(MessageFormats::kTest)->sendername = "written at shut-down";

  Users &users = manager_->users();
  {
    Users::WriteBorrow admin = users.getForWrite(kAdmin);
    ASSERT_TRUE(admin);
    admin->fullname = "Ada Admin";
    users.update(admin);
  }
  auto carol = std::make_unique<UserObject>();
  carol->uname = "carol";
  carol->email = "carol@example.com";
  carol->refresh = 5;
  users.save(std::move(carol));
  users.getForWrite(kAgent)->imname = "written at shut-down";

  drain();
  groups.getForWrite(dbId)->addHost(kAlpha, GroupedHostObject::kAgent);

  Model changed = model();
  ASSERT_EQ(3u, changed.hosts.size());
  ASSERT_NE(seeded, changed);
  for (const Model::Service &s : std::get<10>(changed.hosts.at(kAlpha)))
    EXPECT_GT(std::get<0>(s), 0) << std::get<1>(s) << " not written";
  stop();
  start();
  // The load gives each agent's service its host's address as its last
  // change when no report logged one (gamma's was made after the start):
  // read back, all else is as written.
  auto withoutAddresses = [](Model model, int &addresses) {
    for (auto &[id, host] : model.hosts)
      for (Model::Service &service : std::get<10>(host))
        addresses +=
            static_cast<int>(std::erase_if(std::get<8>(service), [](const Model::Statistic &st) {
              return std::get<1>(st) == 79;
            }));
    return model;
  };
  int before = 0;
  int after = 0;
  EXPECT_EQ(withoutAddresses(changed, before), withoutAddresses(model(), after));
  EXPECT_EQ(2, before);
  EXPECT_EQ(3, after);
  EXPECT_EQ("written at shut-down",
            value("SELECT description FROM host WHERE id=" + std::to_string(kBeta) + ";"));
  EXPECT_EQ((std::map<std::int64_t, int>{{gammaId, GroupedHostObject::kWeb},
                                         {kAlpha, GroupedHostObject::kAgent}}),
            model().groups[dbId].second);
}

TEST_P(CacheManagerTest, WithoutAConnectionNothingIsReadOrWritten) {
  manager_->users().getForWrite(kAdmin)->fullname = "not yet";
  manager_->hosts().getForWrite(kAlpha)->description = "not yet";
  Model before = model();
  {
    std::vector<dunnel::PooledConnection> held = exhaust(0);
    CacheManager fresh(*pool_, *queue_, observable_, sequence_, *names_, messages_, *realm_,
                       path());
    try {
      fresh.load();
      ADD_FAILURE() << "loaded without a connection";
    } catch (const dunnel::SQLException &e) {
      EXPECT_STREQ("CacheManager: Cannot load data -- Connection not available", e.message());
    }
    EXPECT_EQ(0, fresh.hosts().number());
    try {
      manager_->unload();
      ADD_FAILURE() << "unloaded without a connection";
    } catch (const dunnel::SQLException &e) {
      EXPECT_STREQ("CacheManager: Cannot unload data -- Connection not available", e.message());
    }
  }
  EXPECT_EQ(before, model());
  EXPECT_EQ("first", value("SELECT description FROM host WHERE id=201;"));
  EXPECT_EQ("Administrator", value("SELECT fullname FROM users WHERE id=7;"));

  stop();  // now with connections to spare
  EXPECT_EQ("not yet", value("SELECT description FROM host WHERE id=201;"));
  EXPECT_EQ("not yet", value("SELECT fullname FROM users WHERE id=7;"));
}

TEST_P(CacheManagerTest, FailingHostGroupUnloadKeepsTheHostsWrittenBeforeIt) {
  manager_->hosts().getForWrite(kAlpha)->description = "written";
  manager_->hostGroups().getForWrite(kWebGroup)->addHost(kBeta, GroupedHostObject::kWeb);
  manager_->users().getForWrite(kAdmin)->fullname = "after the groups";
  queue_.reset();
  {
    // The unload's own connection is the last: the groups find none.
    std::vector<dunnel::PooledConnection> held = exhaust(1);
    EXPECT_THROW(manager_->unload(), dunnel::SQLException);
  }
  EXPECT_EQ("written", value("SELECT description FROM host WHERE id=201;"));
  EXPECT_EQ("no row", value("SELECT hostid FROM groupedhost WHERE hostid=202;"));
  EXPECT_EQ("Administrator", value("SELECT fullname FROM users WHERE id=7;"));
  manager_.reset();
  names_.reset();
}

// Writes of cached users and message formats, made on a request's thread
// with the object borrowed, meet a row another session holds (a transaction
// left open at a database prompt): each fails after the bound with the
// database's text instead of holding the thread, and the borrow, for good,
// and passes once the row is free. They waited without end on PostgreSQL
// and MariaDB; SQLite bounds every wait already.
TEST_P(CacheManagerTest, AWriteWaitingForARowAnotherSessionHoldsFailsAfterTheBound) {
  if (GetParam() == Dialect::SQLite) GTEST_SKIP() << "SQLite bounds every wait already";
  using namespace std::chrono_literals;
  Users &users = manager_->users();
  MessageFormats &formats = manager_->messageFormats();
  users.setLockWait(300ms);
  formats.setLockWait(300ms);
  struct Case {
    const char *what;
    std::string held;
    std::function<void()> write;
  } cases[] = {
      {"user", "UPDATE users SET title='held' WHERE id=" + std::to_string(kAdmin),
       [&] {
         Users::WriteBorrow admin = users.getForWrite(kAdmin);
         admin->fullname = "Ada Admin";
         users.update(admin);
       }},
      {"message format",
       "UPDATE messageformat SET description='held' WHERE id=" +
           std::to_string(MessageFormats::kAlert),
       [&] {
         MessageFormats::WriteBorrow alert = formats.getForWrite(MessageFormats::kAlert);
         alert->sendername = "Ada";
         formats.update(alert);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    dunnel::PooledConnection holder = pool_->getConnectionOrException();
    holder->beginTransaction();
    holder->execute(c.held);
    auto writing = std::async(std::launch::async, [&] {
      try {
        c.write();
      } catch (const yurn::Exception &e) {
        return std::string(e.name()) + ": " + e.message();
      }
      return std::string("written");
    });
    // Far beyond the bound: the write waits no longer than it.
    const bool answered = writing.wait_for(60s) == std::future_status::ready;
    holder->rollback();
    holder = {};
    ASSERT_TRUE(answered);
    EXPECT_EQ(0u, writing.get().find("SQLException: "));
    c.write();
  }
  EXPECT_EQ(users.getForRead(kAdmin)->fullname, std::optional<std::string>("Ada Admin"));
  EXPECT_EQ(formats.getForRead(MessageFormats::kAlert)->sendername,
            std::optional<std::string>("Ada"));
}

// A stop that meets a host row another session holds waits for it one bound
// in all, and still writes the rows nobody holds. It waited a bound for the
// queue's last write of the host and a whole one again for the unload's
// (with the default bound 22 seconds), and the unload's wait came once per
// held host. The waits are counted where they run out, with the bound each
// session had: one of them may be a whole bound, the others what was left.
TEST_P(CacheManagerTest, AStopWaitsForARowAnotherSessionHoldsOneBoundInAll) {
  if (GetParam() == Dialect::SQLite) GTEST_SKIP() << "SQLite bounds every wait already";
  using namespace std::chrono_literals;
  const bool postgresql = GetParam() == Dialect::PostgreSQL;
  // Above twice a second, up to which MariaDB, in whole seconds, may round
  // a wait of what is left of the bound.
  constexpr std::chrono::milliseconds kBound = 3s;
  // The manager again, on sessions whose lock waits the proxy sees.
  stop();
  proxy_ =
      std::make_unique<dunnel::test::DatabaseProxy>(database_->url(), yurn::test::listenPort());
  ASSERT_NE(proxy_->port(), 0);
  proxy_->watchLockWaits(
      postgresql ? "SET lock_timeout" : "SET SESSION innodb_lock_wait_timeout",
      postgresql ? "canceling statement due to lock timeout" : "Lock wait timeout exceeded");
  pool_ = dunnel::test::startedPool(proxy_->url(), 1, kConnections);
  start();
  Hosts &hosts = manager_->hosts();
  hosts.setLockWait(kBound);
  {
    // Queued, and written by the queue as the stop begins.
    Hosts::WriteBorrow alpha = hosts.getForWrite(kAlpha);
    alpha->description = "queued";
    hosts.update(std::move(alpha));
  }
  // Written by the unload alone.
  hosts.getForWrite(kBeta)->description = "written at shut-down";
  dunnel::PooledConnection holder = pool_->getConnectionOrException();
  holder->beginTransaction();
  holder->execute("UPDATE host SET poll=poll WHERE id=201;");

  testing::internal::CaptureStderr();
  stop();
  const std::string log = testing::internal::GetCapturedStderr();
  holder->rollback();
  holder = {};
  // The bounds of the waits that ran out, in milliseconds (MariaDB's in
  // whole seconds, 0 for none); none waited as the database's own.
  std::vector<long long> waits = proxy_->lockWaitsTimedOut();
  for (long long &wait : waits) {
    EXPECT_GE(wait, 0);
    if (!postgresql) wait *= 1000;
  }
  EXPECT_EQ(1, std::count_if(waits.begin(), waits.end(),
                             [&](long long wait) { return wait > kBound.count() / 2; }))
      << testing::PrintToString(waits);
  EXPECT_EQ(2u, waits.size()) << testing::PrintToString(waits);
  EXPECT_NE(std::string::npos, log.find("when updating hostid 201 on shutdown")) << log;
  EXPECT_EQ("first", value("SELECT description FROM host WHERE id=201;"));
  EXPECT_EQ("written at shut-down", value("SELECT description FROM host WHERE id=202;"));
}

INSTANTIATE_TEST_SUITE_P(Dialects, CacheManagerTest, testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
