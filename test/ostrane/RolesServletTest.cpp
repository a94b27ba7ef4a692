// The roles servlet over the schema's two built-in roles (admin 4 with the
// user admin, collector 5) and two of the test's: each change as the tables
// and the access manager's list show it afterwards, the refusals with what
// they leave unchanged, and the guards of the built-in administrator role.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "ServletTestSupport.hpp"
#include "ostrane/RolesServlet.hpp"

namespace ostrane {
namespace {

using test::kViewerLogin;

// operators (21) is an admin role of admin's own; watchers (22) lets its
// members view host 201.
const char *const kSeed =
    "INSERT INTO roles (id, role, description, admin, active, builtin) VALUES "
    "(21, 'operators', 'ops', 1, 1, 0), (22, 'watchers', NULL, 0, 1, 0);"
    "INSERT INTO rolerow (id, roleid) VALUES (31, 22);"
    "INSERT INTO rolerowhost (rolerowid, hostid) VALUES (31, 201);"
    "INSERT INTO rolerowpermission (rolerowid, permission) VALUES (31, 2);"
    "INSERT INTO userroles (userid, roleid) VALUES (7, 21);";

const std::string kWatchers =
    R"([{"id":22,"name":"watchers","description":"","admin":false,"active":true,"builtin":false,)"
    R"("rolerows":[{"hosts":["201"],"hostgroups":[],"permission":["2"]}],"members":{"users":[]}}])";

std::string error(const std::string &message) { return R"({"error":")" + message + "\"}"; }

class RolesServletTest : public test::AdminServletFixture {
 protected:
  RolesServletTest() : AdminServletFixture(kSeed) {}

  void addServlets(yurn::Context &root) override {
    root.addServlet("RolesServlet", "/admin/roles/*",
                    std::make_unique<RolesServlet>(*runner_, *access_, observable_, sequence_));
  }

  std::string role(const std::string &id) {
    yurn::test::Reply reply = get("/admin/roles/list?id=" + id);
    EXPECT_EQ(200, reply.status) << reply.body;
    return reply.body;
  }

  void expectAnswer(const yurn::test::Reply &reply, int status, const std::string &body) {
    EXPECT_EQ(status, reply.status);
    EXPECT_EQ(body, reply.body);
  }

  // Every row of the role tables, to tell that a refusal wrote nothing.
  std::string tables() {
    std::string all;
    for (const char *table :
         {"roles", "rolerow", "rolerowhost", "rolerowhostgroup", "rolerowpermission", "userroles"})
      all += text(std::string("SELECT COUNT(*) FROM ") + table) + ",";
    return all + role("21") + role("22");
  }
};

TEST_P(RolesServletTest, OnlyAnAdministratorListsOrChanges) {
  EXPECT_EQ(kWatchers, role("22"));
  EXPECT_EQ("[]", role("99"));
  yurn::test::Reply all = get("/admin/roles/list");
  EXPECT_EQ(0u, all.body.find(R"([{"id":4,"name":"admin",)")) << all.body;

  const std::string denied = error("ServletException: Permission denied");
  expectAnswer(get("/admin/roles/list", kViewerLogin), 403, denied);
  // An id that is no number names no role: refused as a value the list does
  // not take, not failed as the server's fault.
  expectAnswer(get("/admin/roles/list?id=abc"), 400,
               error("ServletException: Invalid &#39;id&#39; parameter: abc"));
  expectAnswer(get("/admin/roles/list?id=99999999999999999999"), 400,
               error("ServletException: Invalid &#39;id&#39; parameter: 99999999999999999999"));
  const std::string before = tables();
  for (const char *change :
       {"create?name=x&admin=0&active=1", "update?id=22&name=x&description=&admin=0&active=1",
        "delete?id=22", "adduser?id=22&userid=10", "removeuser?id=21&userid=7",
        "updateactive?id=22&active=0"}) {
    SCOPED_TRACE(change);
    expectAnswer(post(std::string("/admin/roles/") + change, "", kViewerLogin), 403, denied);
  }
  expectAnswer(post("/admin/roles/list", ""), 404, error("No such service"));
  EXPECT_EQ(before, tables());
}

TEST_P(RolesServletTest, CreateWritesTheRowsAndMembersAndTakesEffect) {
  yurn::test::Reply made =
      post("/admin/roles/create",
           "name=deputies&admin=ON&active=true&rolerowscount=2&hosts0=201&hosts0=202&"
           "permission0=2&permission0=4&hostgroups1=601&permission1=1&userid=10");
  ASSERT_EQ(200, made.status) << made.body;
  ASSERT_EQ(0u, made.body.find(R"({"id":)")) << made.body;
  const std::string id = made.body.substr(6, made.body.size() - 7);
  EXPECT_EQ("[{\"id\":" + id +
                R"(,"name":"deputies","description":"","admin":true,"active":true,)"
                R"("builtin":false,"rolerows":[{"hosts":["201","202"],"hostgroups":[],)"
                R"("permission":["2","4"]},{"hosts":[],"hostgroups":["601"],"permission":["1"]}],)"
                R"("members":{"users":["10"]}})"
                "]",
            role(id));
  EXPECT_EQ("NULL", text("SELECT description FROM roles WHERE id=" + id));
  EXPECT_EQ("0", text("SELECT builtin FROM roles WHERE id=" + id));
  EXPECT_EQ("2", text("SELECT COUNT(*) FROM rolerow WHERE roleid=" + id));
  // The new member is an administrator at once.
  EXPECT_EQ(200, get("/admin/roles/list", kViewerLogin).status);
}

TEST_P(RolesServletTest, CreateRefusalsWriteNothing) {
  const std::string before = tables();
  const struct {
    std::string body;
    const char *error;
  } refused[] = {
      {"admin=1&active=1", "ServletException: Missing required name parameter"},
      {"name=&admin=1&active=1", "ServletException: Missing required name parameter"},
      {"name=x&active=1", "ServletException: Missing required admin parameter"},
      {"name=x&admin=1", "ServletException: Missing required active parameter"},
      {"name=watchers&admin=0&active=1",
       "ServletException: Role already exist. Please choose another name"},
      // A value that is no number is the user's error.
      {"name=x&admin=0&active=1&rolerowscount=1&hosts0=201&hosts0=x",
       "ServletException: hosts0: For input string x"},
      {"name=x&admin=0&active=1&userid=10&userid=y",
       "ServletException: userid: For input string y"},
      {"name=x&admin=0&active=1&rolerowscount=1&hostgroups0=-",
       "ServletException: hostgroups0: For input string -"},
      {"name=x&admin=0&active=1&rolerowscount=1&permission0=4294967298",
       "ServletException: permission0: For input string 4294967298"},
      {"name=x&admin=0&active=1&rolerowscount=one",
       "ServletException: rolerowscount: For input string one"},
      // Every announced row is written, filled or not: a count is bounded by
      // the parameters a request may hold, which the last row here reaches.
      {"name=x&admin=0&active=1&rolerowscount=2000000000",
       "ServletException: rolerowscount: Invalid value 2000000000 (at most 10000)"},
      {"name=x&admin=0&active=1&rolerowscount=10001",
       "ServletException: rolerowscount: Invalid value 10001 (at most 10000)"},
      {"name=x&admin=0&active=1&rolerowscount=10000&hosts0=x",
       "ServletException: hosts0: For input string x"},
      // Bounded as the page bounds them; over 64 KB failed in MariaDB.
      {"name=" + std::string(256, 'n') + "&admin=0&active=1",
       "ServletException: name: Input too long (max 255 characters)"},
      {"name=" + std::string(70000, 'n') + "&admin=0&active=1",
       "ServletException: name: Input too long (max 255 characters)"},
      {"name=x&description=" + std::string(256, 'd') + "&admin=0&active=1",
       "ServletException: description: Input too long (max 255 characters)"},
  };
  for (const auto &r : refused) {
    SCOPED_TRACE(r.body.substr(0, 80));
    expectAnswer(post("/admin/roles/create", r.body), 400, error(r.error));
  }
  EXPECT_EQ(before, tables());
}

TEST_P(RolesServletTest, UpdateReplacesTheRowsAndKeepsTheAdministratorRole) {
  expectAnswer(post("/admin/roles/update",
                    "id=22&name=lookers&description=read+only&admin=0&active=off&"
                    "rolerowscount=1&hostgroups0=601&permission0=2"),
               200, "");
  EXPECT_EQ(R"([{"id":22,"name":"lookers","description":"read only","admin":false,)"
            R"("active":false,"builtin":false,"rolerows":[{"hosts":[],"hostgroups":["601"],)"
            R"("permission":["2"]}],"members":{"users":[]}}])",
            role("22"));
  EXPECT_EQ("0", text("SELECT COUNT(*) FROM rolerowhost WHERE rolerowid=31"));
  // A built-in role other than the administrators' may change.
  expectAnswer(post("/admin/roles/update",
                    "id=5&name=collector&description=agents&admin=0&active=1&rolerowscount=1&"
                    "permission0=1"),
               200, "");

  const std::string before = tables();
  const struct {
    std::string body;
    const char *error;
  } refused[] = {
      {"name=x&description=&admin=0&active=1",
       "ServletException: Missing required role id parameter"},
      {"id=22&name=" + std::string(70000, 'n') + "&description=&admin=0&active=1",
       "ServletException: name: Input too long (max 255 characters)"},
      {"id=22&name=x&description=" + std::string(256, 'd') + "&admin=0&active=1",
       "ServletException: description: Input too long (max 255 characters)"},
      {"id=-2&name=x&description=&admin=0&active=1",
       "ServletException: Missing required role id parameter"},
      {"id=22&name=x&admin=0&active=1", "ServletException: Missing required description parameter"},
      {"id=99&name=x&description=&admin=0&active=1", "ServletException: Role id 99 not found"},
      {"id=22&name=x&description=&admin=0&active=1&rolerowscount=2147483647",
       "ServletException: rolerowscount: Invalid value 2147483647 (at most 10000)"},
      {"id=4&name=admin&description=&admin=0&active=1",
       "ServletException: The built-in administrator role must stay active and keep its admin "
       "flag"},
      {"id=4&name=admin&description=&admin=1&active=0",
       "ServletException: The built-in administrator role must stay active and keep its admin "
       "flag"},
  };
  for (const auto &r : refused) {
    SCOPED_TRACE(r.body.substr(0, 80));
    // A role that is not there is the one refusal of what the form names.
    const bool missing = std::string(r.error).find("not found") != std::string::npos;
    expectAnswer(post("/admin/roles/update", r.body), missing ? 404 : 400, error(r.error));
  }
  EXPECT_EQ(before, tables());
  expectAnswer(post("/admin/roles/update", "id=4&name=admins&description=all&admin=1&active=1"),
               200, "");
  EXPECT_EQ("admins", text("SELECT role FROM roles WHERE id=4"));
}

TEST_P(RolesServletTest, BuiltInRolesAreNeitherDisabledNorDeleted) {
  const struct {
    const char *path;
    const char *body;
    const char *error;
  } refused[] = {
      {"delete", "id=5", "ServletException: Built-in role cannot be deleted"},
      {"delete", "", "ServletException: Missing required role id parameter"},
      {"updateactive", "id=4&active=0", "ServletException: Built-in role cannot be disabled"},
      {"updateactive", "active=0", "ServletException: Missing required id parameter"},
      {"updateactive", "id=22", "ServletException: Missing required active parameter"},
  };
  for (const auto &r : refused) {
    SCOPED_TRACE(std::string(r.path) + "?" + r.body);
    expectAnswer(post(std::string("/admin/roles/") + r.path, r.body), 400, error(r.error));
  }
  EXPECT_EQ("1", text("SELECT active FROM roles WHERE id=4"));

  expectAnswer(post("/admin/roles/updateactive", "id=22&active=false"), 200, "");
  EXPECT_EQ("0", text("SELECT active FROM roles WHERE id=22"));
  expectAnswer(post("/admin/roles/delete", "id=22"), 200, "");
  EXPECT_EQ("[]", role("22"));
  EXPECT_EQ("0", text("SELECT COUNT(*) FROM rolerowpermission WHERE rolerowid=31"));
}

// A change meeting a row another session holds (a transaction left open at
// a database prompt) fails after the bound with the database's text instead
// of holding its worker for good, and the row stays as it was; once the row
// is free the same change passes. It waited without end on PostgreSQL and
// MariaDB; SQLite bounds every wait already.
TEST_P(RolesServletTest, AChangeWaitingForARowAnotherSessionHoldsFailsAfterTheBound) {
  if (GetParam() == dunnel::test::Dialect::SQLite) GTEST_SKIP() << "SQLite bounds every wait";
  runner_->setLockWait(std::chrono::milliseconds(300));
  dunnel::PooledConnection holder = pool_->getConnectionOrException();
  holder->beginTransaction();
  holder->execute("UPDATE roles SET description='held' WHERE id=22;");
  auto changing = std::async(
      std::launch::async, [&] { return post("/admin/roles/updateactive", "id=22&active=false"); });
  // Far beyond the bound: the change waits no longer than it.
  const bool answered = changing.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  holder->rollback();
  holder = {};
  ASSERT_TRUE(answered);
  yurn::test::Reply reply = changing.get();
  EXPECT_EQ(500, reply.status);
  EXPECT_EQ(0u, reply.body.find(R"({"error":"SQLException: )")) << reply.body;
  EXPECT_EQ("1", text("SELECT active FROM roles WHERE id=22"));

  expectAnswer(post("/admin/roles/updateactive", "id=22&active=false"), 200, "");
  EXPECT_EQ("0", text("SELECT active FROM roles WHERE id=22"));
}

TEST_P(RolesServletTest, MembersComeAndGoButNobodyLeavesTheAdministratorsAlone) {
  expectAnswer(post("/admin/roles/adduser", "id=4&userid=10"), 200, "");
  EXPECT_NE(std::string::npos, role("4").find(R"("members":{"users":["7","10"]})"));
  // admin's own id ends the request: viewer's removal before it is undone.
  expectAnswer(post("/admin/roles/removeuser", "id=4&userid=10&userid=7"), 400,
               error("ServletException: You cannot remove yourself from the admin role"));
  EXPECT_NE(std::string::npos, role("4").find(R"("members":{"users":["7","10"]})"));
  expectAnswer(post("/admin/roles/removeuser", "id=21&userid=7"), 200, "");
  EXPECT_NE(std::string::npos, role("21").find(R"("members":{"users":[]})"));

  const struct {
    const char *path;
    const char *body;
    const char *error;
  } refused[] = {
      {"adduser", "userid=10", "ServletException: missing required role id parameter"},
      {"adduser", "id=22", "ServletException: missing required userid parameters"},
      {"removeuser", "id=22", "ServletException: missing required parameters"},
      {"removeuser", "userid=10", "ServletException: missing required parameters"},
  };
  for (const auto &r : refused) {
    SCOPED_TRACE(std::string(r.path) + "?" + r.body);
    expectAnswer(post(std::string("/admin/roles/") + r.path, r.body), 400, error(r.error));
  }
}

// A role or user the form names that does not exist is the user's error:
// adding a member of none failed in the database, and the other changes
// answered success for nothing done.
TEST_P(RolesServletTest, WhatTheFormNamesMustExist) {
  const std::string before = tables();
  const struct {
    const char *path;
    const char *body;
    const char *error;
  } refused[] = {
      {"adduser", "id=99999&userid=10", "ServletException: Role id 99999 not found"},
      {"adduser", "id=22&userid=99999", "ServletException: User id 99999 not found"},
      // The member added before the missing one is taken back.
      {"adduser", "id=22&userid=10&userid=99999", "ServletException: User id 99999 not found"},
      {"removeuser", "id=99999&userid=10", "ServletException: Role id 99999 not found"},
      {"removeuser", "id=21&userid=99999", "ServletException: User id 99999 not found"},
      {"updateactive", "id=99999&active=1", "ServletException: Role id 99999 not found"},
      {"delete", "id=99999", "ServletException: Role id 99999 not found"},
      {"create", "name=fresh&admin=0&active=1&userid=7&userid=99999",
       "ServletException: User id 99999 not found"},
  };
  for (const auto &r : refused) {
    SCOPED_TRACE(std::string(r.path) + "?" + r.body);
    expectAnswer(post(std::string("/admin/roles/") + r.path, r.body), 404, error(r.error));
  }
  EXPECT_EQ(before, tables());
  EXPECT_EQ("0", text("SELECT COUNT(*) FROM roles WHERE role='fresh'"));

  // A user who exists but is no member is removed as before: nothing to do.
  const std::string members = text("SELECT COUNT(*) FROM userroles WHERE roleid=22");
  EXPECT_EQ("0", text("SELECT COUNT(*) FROM userroles WHERE roleid=22 AND userid=10"));
  expectAnswer(post("/admin/roles/removeuser", "id=22&userid=10"), 200, "");
  EXPECT_EQ(members, text("SELECT COUNT(*) FROM userroles WHERE roleid=22"));
}

INSTANTIATE_TEST_SUITE_P(Dialects, RolesServletTest, testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
