// Roles read from each database answering every question: a table of users
// and hosts against the expected answers, the SQL filter, the roles JSON,
// and refreshes after committed changes (also one that fails part-way).

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CacheManagerSupport.hpp"
#include "DatabaseSupport.hpp"
#include "ServletSupport.hpp"
#include "TestSupport.hpp"
#include "core/AccessManager.hpp"
#include "core/CacheManager.hpp"
#include "core/HostGroupObject.hpp"
#include "exceptions/Exception.hpp"
#include "http/Principal.hpp"
#include "system/Crypto.hpp"
#include "util/Bit.hpp"
#include "util/Observable.hpp"

namespace ostrane {
namespace {

// Puts one seeded set of roles, users and groups to an AccessManager by several routes, so that
// the single host check, the set of allowed hosts and the SQL condition have to agree. The roles
// are a snapshot: a test commits SQL through change(), which then notifies a topic, and only then
// does the manager read them again. Group membership is live instead, so edits through the group
// objects count without the test notifying a topic. The fixture creates the manager after its base
// has set up the database and drops it before the base tears down.
const auto *cryptoStarted = yurn::test::beforeAllTests(yurn::Crypto::start);

using dunnel::test::Dialect;

// Seeded: user 7 in the admin role 4, user 8 in the built-in "collector"
// role 5 whose row grants collector access on all hosts.
constexpr std::int64_t kAdmin = 7, kAgent = 8;
// Users of the roles below; kNobody holds none.
constexpr std::int64_t kRetired = 9, kViewer = 10, kMixed = 11, kGrouped = 12, kNobody = 13,
                       kShouting = 14, kImpostor = 15, kBoth = 16;
// Hosts; group 601 holds host 202 and group 602 host 203.
constexpr std::int64_t kH1 = 201, kH2 = 202, kH3 = 203, kG1 = 601, kG2 = 602;
// Used two ways: as a host argument it asks whether the permission holds for all hosts, and as the
// only entry of an expected list it stands for the all-hosts set.
constexpr std::int64_t kAll = -1;

// The ids here are the ones the constants and the literal role ids below refer to, so change both
// together. To follow one grant: user 11 holds role 22, whose row 32 carries permission 2 and
// names host 201 and group 601, which holds host 202. User 11 may therefore view hosts 201 and
// 202, but not 203.
constexpr const char *kSeed =
    "INSERT INTO name (id, name) VALUES (101, 'one'), (102, 'two'), (103, 'three'), "
    "(106, 'web'), (107, 'db');"
    "INSERT INTO host (id, nameid, tavroid, ipaddrin, portin, poll, description) VALUES "
    "(201, 101, 'a1', '10.0.0.1', 2812, 30, ''), (202, 102, 'a2', '10.0.0.2', 2812, 30, ''), "
    "(203, 103, 'a3', '10.0.0.3', 2812, 30, '');"
    "INSERT INTO hostgroup (id, nameid) VALUES (601, 106), (602, 107);"
    "INSERT INTO groupedhost (groupid, hostid, origin) VALUES (601, 202, 0), (602, 203, 0);"
    "INSERT INTO users (id, uname) VALUES (9, 'retired'), (10, 'viewer'), (11, 'mixed'), "
    "(12, 'grouped'), (13, 'nobody'), (14, 'shouting'), (15, 'impostor'), (16, 'both');"
    // An inactive built-in admin role whose row would grant View everywhere.
    "INSERT INTO roles (id, role, description, admin, active, builtin) VALUES "
    "(20, 'boss', 'gone', 1, 0, 1), (21, 'viewers', NULL, 0, 1, 0), "
    "(22, 'mixed', 'say \"hi\"', 0, 1, 0), (23, 'grouponly', '', 0, 1, 0), "
    "(24, 'COLLECTOR', '', 0, 1, 1), (25, 'collector', 'not built in', 0, 1, 0);"
    "INSERT INTO rolerow (id, roleid) VALUES (30, 20), (31, 21), (32, 22), (33, 23), (34, 24), "
    "(35, 25);"
    "INSERT INTO rolerowpermission (rolerowid, permission) VALUES (30, 2), (31, 2), (32, 2), "
    "(33, 2), (33, 4), (34, 1), (35, 1);"
    // Row 32 names host 201 and group 601; row 33 names group 602 only.
    "INSERT INTO rolerowhost (rolerowid, hostid) VALUES (32, 201);"
    "INSERT INTO rolerowhostgroup (rolerowid, hostgroupid) VALUES (32, 601), (33, 602);"
    "INSERT INTO userroles (userid, roleid) VALUES (9, 20), (10, 21), (11, 22), (12, 23), "
    "(14, 24), (15, 25), (16, 22), (16, 23);";

// Callers compare the result with ordered lists, so the order in which map visits the members
// matters. The cast turns the largest unsigned 64-bit value into -1, which is how an all-hosts set
// comes out equal to {kAll}.
std::vector<std::int64_t> ids(const yurn::Bit &set) {
  std::vector<std::int64_t> out;
  set.map([&](std::uint64_t id) { out.push_back(static_cast<std::int64_t>(id)); });
  return out;
}

// The body of an HTTP response as the test pass wrote it.
std::string body(const std::string &response) {
  // The first blank line ends the headers, and the 4 skips its two CRLF pairs. Without one the
  // result is empty, so a comparison fails instead of substr throwing.
  std::size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

class AccessManagerTest : public test::CacheManagerFixture {
 protected:
  AccessManagerTest() : CacheManagerFixture(kSeed, 4, {600, 0}) {}

  void SetUp() override {
    CacheManagerFixture::SetUp();
    // A skip or a fatal failure in the base only returns from its SetUp, so it has to be looked
    // for here before the pool and the managers are used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The constructor already reads the roles, so the seed must be in the database by now.
    access_ = std::make_unique<AccessManager>(*pool_, observable_, manager_->hostGroups(),
                                              manager_->users());
  }

  void TearDown() override {
    // The manager was built on the fixture's pool, observable and group and user managers, so it
    // goes before them. After an early return from SetUp the pointer is null and the reset does
    // nothing.
    access_.reset();
    CacheManagerFixture::TearDown();
  }

  // Runs sql (committed statement by statement), then notifies topic with
  // the connection.
  bool change(const char *topic, const std::string &sql) {
    // The same connection runs the SQL and is handed to the observers. A false result means a
    // refresh failed, which one test below expects.
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    con->execute(sql);
    return observable_.notifyObservers(topic, con.get());
  }

  // A null id leaves the parameter out, while an empty string sends it empty; RolesAsJson needs
  // both. An exception from the manager passes through to the caller.
  std::string json(const char *id) {
    yurn::test::Pass pass("/roles");
    if (id) pass.request->addParameter("id", id);
    access_->json(*pass.request, *pass.response);
    return body(pass.output());
  }

  // A pointer, since the manager can only be made once the base SetUp has run, and
  // RefreshesOnEveryTopic destroys it in mid-test.
  std::unique_ptr<AccessManager> access_;
};

// Covers admin, inactive, unrestricted, host-and-group, group-only and roleless users. The
// permission is part of the grant: row 33 carries 2 and 4, so kGrouped may view and act on host
// 203 but has no collector access there.
TEST_P(AccessManagerTest, HostPermissions) {
  struct Case {
    std::int64_t user, host;
    int permission;
    bool expected;
  } cases[] = {
      {kAdmin, kH3, AccessManager::kServiceActions, true},
      {kAdmin, kAll, AccessManager::kCollectorAccess, true},
      // The inactive admin role grants nothing, its row neither.
      {kRetired, kH1, AccessManager::kView, false},
      {kRetired, kAll, AccessManager::kView, false},
      // A row naming nothing covers every host, also one not yet known.
      {kViewer, kH1, AccessManager::kView, true},
      {kViewer, 999, AccessManager::kView, true},
      {kViewer, kAll, AccessManager::kView, true},
      {kViewer, kH1, AccessManager::kServiceActions, false},
      // Hosts {201} and groups {601 holding 202}: the test accepts both.
      {kMixed, kH1, AccessManager::kView, true},
      {kMixed, kH2, AccessManager::kView, true},
      {kMixed, kH3, AccessManager::kView, false},
      {kMixed, kAll, AccessManager::kView, false},
      {kGrouped, kH3, AccessManager::kView, true},
      {kGrouped, kH3, AccessManager::kServiceActions, true},
      {kGrouped, kH3, AccessManager::kCollectorAccess, false},
      {kGrouped, kH2, AccessManager::kView, false},
      {kNobody, kH1, AccessManager::kView, false},
      {kNobody, kAll, AccessManager::kCollectorAccess, false},
      {kAgent, kAll, AccessManager::kCollectorAccess, true},
      {kAgent, kH1, AccessManager::kView, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(access_->checkHostPermission(c.host, c.user, c.permission), c.expected)
        << "user " << c.user << " host " << c.host << " permission " << c.permission;
    // kAll is a question about all hosts and not a host id, so looking it up as a member of the
    // set would prove nothing.
    if (c.host == kAll) continue;
    // The set a host list walks with answers every known host alike.
    yurn::Bit permitted = access_->listAllowedHosts(c.user, c.permission);
    // isAllHosts has to be asked as well, since the all-hosts set does not list the hosts. For
    // kViewer and host 999 the set has no member 999, yet the answer is true.
    EXPECT_EQ(AccessManager::isAllHosts(permitted) ||
                  permitted.member(static_cast<std::uint64_t>(c.host)),
              c.expected)
        << "set of user " << c.user << " host " << c.host << " permission " << c.permission;
  }

  // A group is granted to a non-admin when a row with the permission names that group. Row 32
  // names group 601, so kMixed passes for kG1; row 33 names only 602, so kGrouped fails there.
  struct GroupCase {
    std::int64_t user, group;
    int permission;
    bool expected;
  } groupCases[] = {
      {kGrouped, kG2, AccessManager::kView, true},
      {kGrouped, kG1, AccessManager::kView, false},
      {kGrouped, kG2, AccessManager::kCollectorAccess, false},
      {kMixed, kG1, AccessManager::kView, true},
      // A row covering all hosts does not count for groups.
      {kViewer, kG1, AccessManager::kView, false},
      {kAdmin, kG2, AccessManager::kServiceActions, true},
      {kRetired, kG1, AccessManager::kView, false},
      {kNobody, kG1, AccessManager::kView, false},
  };
  for (const GroupCase &c : groupCases)
    EXPECT_EQ(access_->checkHostgroupPermission(c.group, c.user, c.permission), c.expected)
        << "user " << c.user << " group " << c.group << " permission " << c.permission;
}

TEST_P(AccessManagerTest, AllowedHostsAndTheirSqlFilter) {
  // The set and the filter express the same grant: {kAll} goes with an empty filter, no hosts with
  // a condition that is never true, and anything else with an IN list. kBoth shows the union over
  // roles: role 22 gives 201 and 202 and role 23 gives 203, but only role 23's row carries
  // kServiceActions, which leaves 203 alone.
  struct Case {
    std::int64_t user;
    int permission;
    std::vector<std::int64_t> allowed;
    std::string filter;
  } cases[] = {
      {kAdmin, AccessManager::kView, {kAll}, ""},
      {kViewer, AccessManager::kView, {kAll}, ""},
      {kRetired, AccessManager::kView, {}, " 1=0"},
      {kNobody, AccessManager::kView, {}, " 1=0"},
      // A row naming hosts and groups gives both, as the host test does.
      {kMixed, AccessManager::kView, {kH1, kH2}, " event.hostid IN (201,202)"},
      {kGrouped, AccessManager::kView, {kH3}, " event.hostid IN (203)"},
      {kBoth, AccessManager::kView, {kH1, kH2, kH3}, " event.hostid IN (201,202,203)"},
      {kBoth, AccessManager::kServiceActions, {kH3}, " event.hostid IN (203)"},
      {kAgent, AccessManager::kCollectorAccess, {kAll}, ""},
      {kAgent, AccessManager::kView, {}, " 1=0"},
  };
  for (const Case &c : cases) {
    yurn::Bit allowed = access_->listAllowedHosts(c.user, c.permission);
    EXPECT_EQ(ids(allowed), c.allowed) << "user " << c.user << " permission " << c.permission;
    EXPECT_EQ(AccessManager::isAllHosts(allowed), c.allowed == std::vector<std::int64_t>{kAll});
    // The filter brings its own leading space, so it can follow WHERE directly. For an
    // unrestricted user the text ends in WHERE; here it is only compared, not run.
    std::string sql = "SELECT 1 FROM event WHERE";
    EXPECT_EQ(access_->getHostFilterForSql(c.user, c.permission, "event.hostid", sql),
              "SELECT 1 FROM event WHERE" + c.filter);
  }
  // The condition the server appends is one every database takes.
  dunnel::PooledConnection con = pool_->getConnectionOrException();
  EXPECT_FALSE(con->executeQuery("SELECT id FROM host WHERE" +
                                 access_->getHostFilterForSql(kNobody, AccessManager::kView, "id"))
                   .next());
  // The ORDER BY is needed because the rows are compared with a list in a fixed order.
  dunnel::ResultSet &rows = con->executeQuery(
      "SELECT id FROM host WHERE" +
      access_->getHostFilterForSql(kBoth, AccessManager::kView, "id") + " ORDER BY id");
  std::vector<std::int64_t> found;
  while (rows.next()) found.push_back(rows.getLLong(1));
  EXPECT_EQ(found, (std::vector<std::int64_t>{kH1, kH2, kH3}));

  // A member a group gains later counts for the rows naming the group, with
  // hosts or without.
  {
    // save takes the borrow over by move, so group must not be used after it. The braces end each
    // borrow before the queries below ask about the same groups.
    HostGroups::WriteBorrow group = manager_->hostGroups().getForWrite(kG1);
    ASSERT_TRUE(group);
    group->addHost(kH3, HostGroupObject::Origin::kWeb);
    manager_->hostGroups().save(std::move(group));
  }
  {
    HostGroups::WriteBorrow group = manager_->hostGroups().getForWrite(kG2);
    ASSERT_TRUE(group);
    group->addHost(kH1, HostGroupObject::Origin::kWeb);
    manager_->hostGroups().save(std::move(group));
  }
  // Group 601 now holds 202 and 203, which together with host 201 from row 32 gives all three.
  // Group 602 holds 201 and 203, the whole of what kGrouped may see.
  EXPECT_EQ(ids(access_->listAllowedHosts(kMixed, AccessManager::kView)),
            (std::vector<std::int64_t>{kH1, kH2, kH3}));
  EXPECT_EQ(access_->getHostFilterForSql(kGrouped, AccessManager::kView, "hostid"),
            " hostid IN (201,203)");
  EXPECT_TRUE(access_->checkHostPermission(kH3, kMixed, AccessManager::kView));
  drain();

  // A member removed is gone at once too, before the queue deletes its row.
  for (std::int64_t groupid : {kG1, kG2}) {
    HostGroups::WriteBorrow group = manager_->hostGroups().getForWrite(groupid);
    ASSERT_TRUE(group);
    ASSERT_TRUE(group->removeHost(kH3, HostGroupObject::Origin::kWeb));
    // scheduleSync leaves the borrow with this scope, unlike save, so the group is held until the
    // loop body ends. The checks therefore stay outside the loop.
    manager_->hostGroups().scheduleSync(*group);
  }
  // Group 601 is back to 202 and group 602 holds only 201. kMixed keeps host 201 because row 32
  // names it directly, kGrouped has it through group 602.
  EXPECT_EQ(ids(access_->listAllowedHosts(kMixed, AccessManager::kView)),
            (std::vector<std::int64_t>{kH1, kH2}));
  EXPECT_EQ(access_->getHostFilterForSql(kGrouped, AccessManager::kView, "hostid"),
            " hostid IN (201)");
  EXPECT_FALSE(access_->checkHostPermission(kH3, kMixed, AccessManager::kView));
  EXPECT_FALSE(access_->checkHostPermission(kH3, kGrouped, AccessManager::kView));
  EXPECT_TRUE(access_->checkHostPermission(kH1, kGrouped, AccessManager::kView));
  drain();
  // Asked again once the queue has run, as deleting the rows must not alter an answer that already
  // left the host out.
  EXPECT_EQ(ids(access_->listAllowedHosts(kMixed, AccessManager::kView)),
            (std::vector<std::int64_t>{kH1, kH2}));
}

TEST_P(AccessManagerTest, RolesAndUsers) {
  EXPECT_TRUE(access_->isAdminUser(kAdmin));
  // Role 20 has the admin flag but is inactive, and an inactive role gives its holders no admin
  // rights.
  EXPECT_FALSE(access_->isAdminUser(kRetired));
  EXPECT_FALSE(access_->isAdminUser(kViewer));
  // Collector: built in, active, named so in any letter case.
  EXPECT_TRUE(access_->isCollectorUser(kAgent));
  // Role 24 is built in and named COLLECTOR, so it counts; role 25 has the exact lower-case name
  // but is not built in, so its holder does not.
  EXPECT_TRUE(access_->isCollectorUser(kShouting));
  EXPECT_FALSE(access_->isCollectorUser(kImpostor));
  EXPECT_FALSE(access_->isCollectorUser(kAdmin));
  // Names compare exactly.
  EXPECT_TRUE(access_->hasRole("collector"));
  EXPECT_TRUE(access_->hasRole("COLLECTOR"));
  EXPECT_FALSE(access_->hasRole("Collector"));
  EXPECT_FALSE(access_->hasRole("Viewers"));
  EXPECT_FALSE(access_->hasRole(""));
  // Being built in does not depend on being active: role 20 is inactive and still counts. An
  // unknown id such as 999 gives false, not an error.
  EXPECT_TRUE(access_->isBuiltinRole(20));
  EXPECT_TRUE(access_->isBuiltinRole(5));
  EXPECT_FALSE(access_->isBuiltinRole(21));
  EXPECT_FALSE(access_->isBuiltinRole(999));
  EXPECT_TRUE(access_->isAdminRole(4));
  // Unlike isBuiltinRole, this needs an active role, so 20 fails in spite of its admin flag.
  EXPECT_FALSE(access_->isAdminRole(20));
  EXPECT_FALSE(access_->isAdminRole(21));
  EXPECT_FALSE(access_->isAdminRole(999));
  // Assignments are listed whether or not the role is active, so role 20 shows up here although it
  // grants nothing.
  EXPECT_EQ(ids(access_->listAssignedRolesForUser(kRetired)), std::vector<std::int64_t>{20});
  EXPECT_EQ(ids(access_->listAssignedRolesForUser(kBoth)), (std::vector<std::int64_t>{22, 23}));
  EXPECT_TRUE(ids(access_->listAssignedRolesForUser(kNobody)).empty());

  // A request without a principal and one whose name matches no user both give -1. The lookup
  // respects letter case, so MIXED is not the user mixed.
  struct Case {
    const char *remoteUser;
    std::int64_t expected;
  } cases[] = {{nullptr, -1}, {"mixed", kMixed}, {"MIXED", -1}, {"stranger", -1}};
  for (const Case &c : cases) {
    yurn::test::Pass pass("/");
    if (c.remoteUser)
      pass.request->setUserPrincipal(std::make_shared<yurn::Principal>(c.remoteUser));
    EXPECT_EQ(access_->getUserid(*pass.request), c.expected) << (c.remoteUser ? c.remoteUser : "");
  }
}

TEST_P(AccessManagerTest, RolesAsJson) {
  // The role's own id is a number, while the ids inside the rows and members are strings. Quotes
  // in the description have to come out escaped.
  EXPECT_EQ(json("22"),
            "[{\"id\":22,\"name\":\"mixed\",\"description\":\"say \\\"hi\\\"\",\"admin\":false,"
            "\"active\":true,\"builtin\":false,\"rolerows\":[{\"hosts\":[\"201\"],\"hostgroups\":"
            "[\"601\"],\"permission\":[\"2\"]}],\"members\":{\"users\":[\"11\",\"16\"]}}]");
  // The seed's NULL description becomes an empty string. Empty hosts and hostgroups lists are what
  // a row covering every host looks like.
  EXPECT_EQ(json("21"),
            "[{\"id\":21,\"name\":\"viewers\",\"description\":\"\",\"admin\":false,\"active\":true,"
            "\"builtin\":false,\"rolerows\":[{\"hosts\":[],\"hostgroups\":[],\"permission\":[\"2\"]"
            "}],\"members\":{\"users\":[\"10\"]}}]");
  // An unknown id gives an empty array, whereas an id that is no number throws, as checked further
  // down.
  EXPECT_EQ(json("999"), "[]");
  // Every role, in ascending id.
  std::string all = json("");
  // An empty id parameter means the same as none.
  EXPECT_EQ(all, json(nullptr));
  std::vector<std::size_t> at;
  // The opening brace and the comma pin each search to one whole role id, so that 4 cannot match a
  // longer number.
  for (const char *id : {"{\"id\":4,", "{\"id\":5,", "{\"id\":20,", "{\"id\":25,"})
    at.push_back(all.find(id));
  // npos is the largest size_t, so a missing role followed by a found one breaks the ascending
  // order. If only the last ones are missing the order still holds, which is why the last position
  // is checked too.
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()) && at.back() != std::string::npos) << all;
  EXPECT_THROW(json("x22"), yurn::NumberFormatException);

  // A client that accepts gzip gets it.
  yurn::test::Pass pass("/roles");
  pass.request->setAcceptEncoding(1);
  access_->json(*pass.request, *pass.response);
  std::string response = pass.output();
  EXPECT_NE(response.find("Content-Encoding: gzip"), std::string::npos) << response;
  // The two bytes every gzip stream starts with, so the body itself is compressed and not just
  // labelled so.
  EXPECT_EQ(body(response).substr(0, 2), "\x1f\x8b");
}

TEST_P(AccessManagerTest, RefreshesOnEveryTopic) {
  // Until its notification the committed change is not seen.
  {
    dunnel::PooledConnection con = pool_->getConnectionOrException();
    con->execute("INSERT INTO userroles (userid, roleid) VALUES (13, 21);");
  }
  EXPECT_FALSE(access_->checkHostPermission(kH1, kNobody, AccessManager::kView));
  // seen is a function because its answer must be taken after the change; a plain bool would be
  // worked out while the table is built. The cases run on one manager and build on each other, so
  // by the end kGrouped is an admin.
  struct Case {
    const char *topic;
    std::string sql;
    std::function<bool()> seen;
  } cases[] = {
      {AccessManager::kRoleChangeTopic, "UPDATE roles SET active=1 WHERE id=20;",
       [&] { return access_->isAdminUser(kRetired); }},
      {"user change", "INSERT INTO userroles (userid, roleid) VALUES (12, 4);",
       [&] { return access_->isAdminUser(kGrouped); }},
      {"host change", "DELETE FROM rolerowhost WHERE hostid=201;",
       [&] { return !access_->checkHostPermission(kH1, kMixed, AccessManager::kView); }},
      {"hostgroup change", "DELETE FROM rolerow WHERE id=33;",
       [&] { return !access_->checkHostPermission(kH3, kBoth, AccessManager::kServiceActions); }},
  };
  for (const Case &c : cases) {
    ASSERT_TRUE(change(c.topic, c.sql)) << c.topic;
    EXPECT_TRUE(c.seen()) << c.topic;
  }
  // The membership inserted at the start was never notified by itself; the first refresh picked it
  // up, since a refresh reads everything and not just what its topic names.
  EXPECT_TRUE(access_->checkHostPermission(kH1, kNobody, AccessManager::kView));

  // A group's delete notifies on its own; the role whose one row named it
  // goes with it.
  ASSERT_TRUE(manager_->hostGroups().remove(kG1));
  // The host case above already removed host 201 from row 32, so group 601 was all it named. Kept
  // without the group, the row would name nothing and so cover every host, turning a narrow grant
  // into a full one.
  EXPECT_FALSE(access_->checkHostPermission(kH2, kMixed, AccessManager::kView));
  EXPECT_FALSE(access_->hasRole("mixed"));
  EXPECT_EQ(json("22"), "[]");

  // Gone, the manager observes nothing any more.
  access_.reset();
  // The notification has to succeed with the manager destroyed, so its destructor must have taken
  // it off the topics.
  EXPECT_TRUE(change(AccessManager::kRoleChangeTopic, "DELETE FROM userroles WHERE roleid=21;"));
}

TEST_P(AccessManagerTest, FailedRefreshKeepsWhatItReadAndReleasesTheRoles) {
  std::string rename = dunnel::test::pick<std::string>(
      GetParam(), "ALTER TABLE userroles RENAME TO members;",
      "ALTER TABLE userroles RENAME TO members;", "RENAME TABLE userroles TO members;");
  // Both statements are committed before the notification, so the refresh finds the new role name
  // and then fails on the missing userroles table. That order makes visible how far it got.
  ASSERT_FALSE(change(AccessManager::kRoleChangeTopic,
                      rename + "UPDATE roles SET role='watchers' WHERE id=21;"));
  // The roles were read, their members not: nobody holds a role, and the
  // queries still run.
  EXPECT_TRUE(access_->hasRole("watchers"));
  // This also shows that the failed refresh let go of its lock, as the query could not return
  // otherwise.
  EXPECT_FALSE(access_->isAdminUser(kAdmin));
  std::string back = dunnel::test::pick<std::string>(
      GetParam(), "ALTER TABLE members RENAME TO userroles;",
      "ALTER TABLE members RENAME TO userroles;", "RENAME TABLE members TO userroles;");
  // A later refresh that succeeds restores the memberships in full, with no need for a new
  // manager.
  ASSERT_TRUE(change(AccessManager::kRoleChangeTopic, back));
  EXPECT_TRUE(access_->isAdminUser(kAdmin));
}

TEST_P(AccessManagerTest, NoConnectionNoManager) {
  // A separate pool with one connection, which held keeps until the test ends, so the constructor
  // finds none to borrow. The rest comes from the fixture, leaving the connection as the only
  // thing it lacks.
  auto pool = dunnel::test::startedPool(database_->url(), 1, 1);
  dunnel::PooledConnection held = pool->getConnectionOrException();
  try {
    AccessManager manager(*pool, observable_, manager_->hostGroups(), manager_->users());
    // Reached only if the constructor returns. An exception of another type is not caught below
    // and fails the test as well.
    ADD_FAILURE() << "made without a connection";
  } catch (const yurn::AssertException &e) {
    EXPECT_STREQ(e.message(),
                 "AccessManager: cannot initialize roles, aborting -- no db connection available");
  }
}

// Runs every test above once for each dialect, and GetParam() tells a test which one it is on, as
// the table renames need.
INSTANTIATE_TEST_SUITE_P(Dialects, AccessManagerTest,
                         testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
