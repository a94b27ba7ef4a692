// Service groups on each database: a host's groups written, reported again,
// deleted and loaded back; and the failed writes, which are logged, leave
// their marks and are repeated by the next synchronisation.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "DatabaseSupport.hpp"
#include "TestSupport.hpp"
#include "core/Sequence.hpp"
#include "core/ServiceGroupObject.hpp"

namespace ostrane {
namespace {

using dunnel::test::Dialect;
using List = ServiceGroupObject::List;

// What is kept of a group: id, name id, host id and members.
using Group = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::vector<std::uint64_t>>;

std::vector<Group> contents(const List &groups) {
  std::vector<Group> seen;
  for (const auto &group : groups) {
    std::vector<std::uint64_t> members;
    group->members.map([&](std::uint64_t n) { members.push_back(n); });
    seen.emplace_back(group->id, group->nameid, group->hostid, members);
  }
  std::sort(seen.begin(), seen.end());
  return seen;
}

void report(List &groups, std::int64_t nameid, std::vector<std::uint64_t> members) {
  ServiceGroupObject &group = ServiceGroupObject::reported(groups, nameid);
  for (std::uint64_t member : members) group.members.put(member);
}

class ServiceGroupObjectTest : public testing::TestWithParam<Dialect> {
 protected:
  void SetUp() override {
    if (!dunnel::test::isConfigured(GetParam())) GTEST_SKIP() << "no database configured";
    open();
  }

  // A fresh database with the schema, and a sequence seeded from it.
  void open() {
    pool_.reset();
    database_ = std::make_unique<dunnel::test::SchemaDatabase>(GetParam());
    pool_ = dunnel::test::startedPool(database_->url(), 1, 4);
    sequence_ = std::make_unique<Sequence>();
    sequence_->init(*pool_);
  }

  bool synchronize(List &groups) {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    ServiceGroupObject::Statements statements(*con);
    return ServiceGroupObject::synchronize(groups, dropped_, kHost, statements, *sequence_);
  }

  List load() { return ServiceGroupObject::load(*pool_->getConnectionOrException(), kHost); }

  void execute(const std::string &sql) { pool_->getConnectionOrException()->execute(sql); }

  long long count(const std::string &sql) {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    dunnel::ResultSet &r = con->executeQuery(sql);
    return r.next() ? r.getLLong(1) : -1;
  }

  static constexpr std::int64_t kHost = 5;
  std::unique_ptr<dunnel::test::SchemaDatabase> database_;
  std::unique_ptr<dunnel::ConnectionPool> pool_;
  std::unique_ptr<Sequence> sequence_;
  // The ids of groups gone from memory whose delete has not gone in.
  std::vector<std::int64_t> dropped_;
};

TEST_P(ServiceGroupObjectTest, ReportedGroupsAreWrittenAndLoadedBack) {
  List groups;
  ServiceGroupObject::beginReport(groups);
  report(groups, 10, {100, 101});
  report(groups, 11, {102});
  report(groups, 12, {});  // stored without member rows, so never loaded
  ASSERT_TRUE(synchronize(groups));
  for (const auto &group : groups) {
    EXPECT_GT(group->id, 0);
    EXPECT_EQ(ServiceGroupObject::kStored, group->flags);
  }
  std::int64_t empty = groups[2]->id;
  EXPECT_EQ(1, count("SELECT COUNT(*) FROM servicegroup WHERE id=" + std::to_string(empty)));
  groups.erase(groups.begin() + 2);
  EXPECT_EQ(contents(groups), contents(load()));

  // The next report keeps 10, drops 11 and 12 and adds 13.
  std::int64_t dropped = groups[1]->id;
  ServiceGroupObject::beginReport(groups);
  EXPECT_EQ(0u, groups[0]->members.length());
  report(groups, 10, {100, 101});
  report(groups, 13, {103});
  EXPECT_EQ(ServiceGroupObject::kStored | ServiceGroupObject::kDelete, groups[1]->flags);
  ASSERT_TRUE(synchronize(groups));
  ASSERT_EQ(2u, groups.size());
  EXPECT_EQ(13, groups[1]->nameid);

  // Members are rewritten, not added again; a deleted group's members go.
  EXPECT_EQ(2, count("SELECT COUNT(*) FROM groupedservices WHERE servicegroupid=" +
                     std::to_string(groups[0]->id)));
  EXPECT_EQ(0, count("SELECT COUNT(*) FROM servicegroup WHERE id=" + std::to_string(dropped)));
  EXPECT_EQ(0, count("SELECT COUNT(*) FROM groupedservices WHERE servicegroupid=" +
                     std::to_string(dropped)));
  List loaded = load();
  EXPECT_EQ(contents(groups), contents(loaded));
  for (const auto &group : loaded) EXPECT_EQ(ServiceGroupObject::kStored, group->flags);
  EXPECT_TRUE(ServiceGroupObject::load(*pool_->getConnectionOrException(), kHost + 1).empty());
}

TEST_P(ServiceGroupObjectTest, AFailedWriteIsLoggedAndRepeatedByTheNextSynchronisation) {
  // Member rows made unique, so that a row already there refuses an insert,
  // and pinned by a foreign key, so that a pinned row refuses its delete.
  const std::string constrain =
      "CREATE UNIQUE INDEX member_once ON groupedservices (servicegroupid, service_nameid);"
      "CREATE TABLE pin (g BIGINT, n BIGINT, FOREIGN KEY (g, n) REFERENCES groupedservices "
      "(servicegroupid, service_nameid));";
  struct Case {
    const char *what;
    bool stored;  // the group has a row when the test starts
    std::vector<std::uint64_t> members;
    std::string setup;  // makes the first synchronisation fail
    std::string logged;
    bool storedAfterFailure;
    std::string repair;  // lets the next one succeed
  };
  const Case cases[] = {
      {"group insert",
       false,
       {1, 2},
       "INSERT INTO servicegroup (id, nameid, hostid) VALUES (900, 0, 0);",
       "ServiceGroup: database insert error (hostid=5, servicegroupid=900) -- SQLException: ",
       false,
       "DELETE FROM servicegroup WHERE id=900;"},
      {"member insert",
       false,
       {1, 2},
       constrain + "INSERT INTO groupedservices VALUES (900, 2);",
       "ServiceGroup: database error, cannot insert service members to the group "
       "(servicegroupid=900, service member nameid=2) -- SQLException: ",
       true,
       ""},
      {"member removal",
       true,
       {3},
       constrain + "INSERT INTO servicegroup VALUES (900, 10, 5);"
                   "INSERT INTO groupedservices VALUES (900, 1), (900, 2); INSERT INTO pin VALUES "
                   "(900, 1);",
       "ServiceGroup: database update error, cannot remove members from the group "
       "(servicegroupid=900) -- SQLException: ",
       true,
       "DELETE FROM pin;"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    open();
    execute(c.setup);
    List groups;
    auto group = std::make_unique<ServiceGroupObject>();
    group->id = 900;
    group->nameid = 10;
    group->flags = c.stored ? ServiceGroupObject::kStored : 0;
    for (std::uint64_t member : c.members) group->members.put(member);
    groups.push_back(std::move(group));

    testing::internal::CaptureStderr();
    bool written = synchronize(groups);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(written);
    EXPECT_EQ(0u, log.find(c.logged)) << log;
    EXPECT_EQ(1, std::count(log.begin(), log.end(), '\n')) << log;
    ASSERT_EQ(1u, groups.size());
    EXPECT_EQ(c.storedAfterFailure, (groups[0]->flags & ServiceGroupObject::kStored) != 0);
    EXPECT_EQ(c.members.size(), groups[0]->members.length());

    if (!c.repair.empty()) execute(c.repair);
    EXPECT_TRUE(synchronize(groups));
    EXPECT_EQ(900, groups[0]->id);
    EXPECT_EQ(contents(groups), contents(load()));
  }
}

TEST_P(ServiceGroupObjectTest, DeletingAStoredGroupFreesItAlsoWhenTheDeleteFails) {
  execute(
      "INSERT INTO servicegroup VALUES (900, 10, 5); INSERT INTO groupedservices VALUES (900, 1);");
  dunnel::PooledConnection con = pool_->getConnectionOrException();
  ServiceGroupObject::Statements statements(*con);
  List groups = ServiceGroupObject::load(*con, kHost);
  ASSERT_EQ(1u, groups.size());
  EXPECT_TRUE(ServiceGroupObject::executeDelete(std::move(groups[0]), statements.remove,
                                                statements.update));
  EXPECT_EQ(0, count("SELECT COUNT(*) FROM servicegroup"));
  EXPECT_EQ(0, count("SELECT COUNT(*) FROM groupedservices"));

  auto never = std::make_unique<ServiceGroupObject>();  // no row: nothing to run
  EXPECT_TRUE(
      ServiceGroupObject::executeDelete(std::move(never), statements.remove, statements.update));

  auto stored = std::make_unique<ServiceGroupObject>();
  stored->id = 901;
  stored->flags = ServiceGroupObject::kStored;
  con->execute("DROP TABLE groupedservices;");
  testing::internal::CaptureStderr();
  EXPECT_FALSE(
      ServiceGroupObject::executeDelete(std::move(stored), statements.remove, statements.update));
  EXPECT_EQ(0u, testing::internal::GetCapturedStderr().find(
                    "ServiceGroup: database delete error (servicegroupid=901) -- SQLException: "));
}

// A stored group no longer reported leaves memory at the synchronisation
// whatever the database answers. Its rows, a delete refused, are deleted by
// the next synchronisation (before, they came back at the next start); a
// group of its name reported meanwhile is a new one, which stays.
TEST_P(ServiceGroupObjectTest, ARefusedDeleteIsRepeatedByTheNextSynchronisation) {
  // A pinned member row refuses its delete.
  execute(
      "CREATE UNIQUE INDEX member_once ON groupedservices (servicegroupid, service_nameid);"
      "CREATE TABLE pin (g BIGINT, n BIGINT, FOREIGN KEY (g, n) REFERENCES groupedservices "
      "(servicegroupid, service_nameid));"
      "INSERT INTO servicegroup VALUES (900, 10, 5); INSERT INTO groupedservices VALUES (900, 1);"
      "INSERT INTO pin VALUES (900, 1);");
  List groups = load();
  ServiceGroupObject::beginReport(groups);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(synchronize(groups));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(0u, log.find("ServiceGroup: database delete error (servicegroupid=900) -- ")) << log;
  EXPECT_TRUE(groups.empty());
  EXPECT_EQ(std::vector<std::int64_t>{900}, dropped_);

  report(groups, 10, {1});
  execute("DELETE FROM pin;");
  EXPECT_TRUE(synchronize(groups));
  EXPECT_TRUE(dropped_.empty());
  EXPECT_EQ(0, count("SELECT COUNT(*) FROM servicegroup WHERE id=900"));
  EXPECT_EQ(0, count("SELECT COUNT(*) FROM groupedservices WHERE servicegroupid=900"));
  ASSERT_EQ(1u, groups.size());
  EXPECT_NE(900, groups[0]->id);
  EXPECT_EQ(contents(groups), contents(load()));
}

INSTANTIATE_TEST_SUITE_P(Databases, ServiceGroupObjectTest,
                         testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
