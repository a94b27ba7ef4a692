// The host group servlet over three cached hosts and two groups: the list
// as the group editor reads it, each change as the list and the tables show
// it afterwards, the refusals, and that only an administrator gets anywhere.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "ServletTestSupport.hpp"
#include "core/Hosts.hpp"
#include "log/Logger.hpp"
#include "ostrane/HostGroupServlet.hpp"

namespace ostrane {
namespace {

using test::kViewerLogin;

// Group web holds alpha from the web interface and gamma from gamma's
// agent; group spare holds nobody.
const char *const kSeed =
    "INSERT INTO name (id, name) VALUES (101, 'alpha'), (102, 'beta'), (103, 'gamma'), "
    "(107, 'web'), (108, 'spare');"
    "INSERT INTO host (id, nameid, tavroid, ipaddrin, portin, poll, description) VALUES "
    "(201, 101, 'a1', '10.0.0.1', 2812, 30, ''), (202, 102, 'a2', '10.0.0.2', 2812, 30, ''), "
    "(203, 103, 'a3', '10.0.0.3', 2812, 30, '');"
    "INSERT INTO hostgroup (id, nameid) VALUES (601, 107), (602, 108);"
    "INSERT INTO groupedhost (groupid, hostid, origin) VALUES (601, 201, 0), (601, 203, 1);";

// The opening of a list reply, up to and including the comma before the groups. It stays the same
// through these tests because they change groups and members, never the three seeded hosts, so
// groups() can check it and cut it off.
const std::string kHosts =
    R"({"hosts":[{"id":201,"name":"alpha","address":"10.0.0.1"},)"
    R"({"id":202,"name":"beta","address":"10.0.0.2"},{"id":203,"name":"gamma","address":"10.0.0.3"}],)";

// The tests look at a change from two sides: groups() shows what the servlet answers from then on,
// and text() shows what the tables hold.
class HostGroupServletTest : public test::AdminServletFixture {
 protected:
  HostGroupServletTest() : AdminServletFixture(kSeed) {}

  // Both patterns get an instance of their own, but the instances work on the manager's one set of
  // hosts and groups. A group created under /api/2 therefore shows in the list read under /admin.
  void addServlets(yurn::Context &root) override {
    for (const char *pattern : {"/admin/groups/*", "/api/2/admin/groups/*"})
      root.addServlet("HostGroupServlet", pattern,
                      std::make_unique<HostGroupServlet>(*runner_, manager_->hosts(),
                                                         manager_->hostGroups(), *names_));
  }

  // The groups of the list, after the hosts.
  std::string groups() {
    yurn::test::Reply reply = get("/admin/groups/list");
    EXPECT_EQ(200, reply.status) << reply.body;
    EXPECT_EQ(kHosts, reply.body.substr(0, kHosts.size()));
    // substr throws when its start lies past the end, so a short error body is cut at its own
    // length. The result is then an empty string and the caller's comparison fails, instead of an
    // exception ending the test.
    return reply.body.substr(std::min(kHosts.size(), reply.body.size()));
  }

  // Compares the whole body, so an expected text has to match in member order and spacing too. A
  // failure is reported at these lines, which is why callers in a loop set a SCOPED_TRACE first.
  void expectAnswer(const yurn::test::Reply &reply, int status, const std::string &body) {
    EXPECT_EQ(status, reply.status);
    EXPECT_EQ(body, reply.body);
  }
};

TEST_P(HostGroupServletTest, ListShowsEveryHostAndEveryGroupWithItsMembers) {
  const std::string all =
      kHosts +
      R"("groups":[{"id":601,"name":"web","hosts":[{"id":201,"origin":0},{"id":203,"origin":1}]},)"
      R"({"id":602,"name":"spare","hosts":[]}]})";
  expectAnswer(get("/admin/groups/list"), 200, all);
  // The action is found whatever its case, and the API path gives the same body as the editor's
  // path.
  yurn::test::Reply api = get("/api/2/admin/groups/LIST");
  expectAnswer(api, 200, all);
  EXPECT_EQ("application/json", api.header("Content-Type"));
}

TEST_P(HostGroupServletTest, OnlyAnAdministratorListsOrChanges) {
  const std::string denied = R"({"error":"ServletException: Permission denied"})";
  expectAnswer(get("/admin/groups/list", kViewerLogin), 403, denied);
  // Each change names seeded ids and a free name, so an administrator's request would go through
  // and the login alone accounts for the 403.
  for (const char *change : {"create?name=db", "update?id=602&name=db", "delete?id=602",
                             "add?id=602&hostid=201", "remove?id=601&hostid=201"}) {
    SCOPED_TRACE(change);
    expectAnswer(post(std::string("/admin/groups/") + change, "", kViewerLogin), 403, denied);
  }
  // The groups are as seeded, so no change was carried out before its refusal.
  EXPECT_EQ(
      R"("groups":[{"id":601,"name":"web","hosts":[{"id":201,"origin":0},{"id":203,"origin":1}]},)"
      R"({"id":602,"name":"spare","hosts":[]}]})",
      groups());
  // Sent as an administrator, so this is no denial: list is answered for GET, and a POST to it is
  // an unknown service.
  expectAnswer(post("/admin/groups/list", ""), 404, R"({"error":"No such service"})");
}

TEST_P(HostGroupServletTest, CreateAnswersTheNewIdAndRefusesBadOrTakenNames) {
  // In a form body a plus stands for a space, so the stored name is expected as "db servers".
  yurn::test::Reply made = post("/api/2/admin/groups/create", "name=db+servers");
  // Ends the test on an error reply, whose JSON body would make stoll throw.
  ASSERT_EQ(200, made.status) << made.body;
  const std::string id = made.body;
  ASSERT_GT(std::stoll(id), 0);
  // stoll skips leading blanks and stops at the first character that is no digit, so the number is
  // turned back into text. A body of 12 with a newline after it would come back as 12 and differ.
  EXPECT_EQ(std::to_string(std::stoll(id)), id) << "a bare number";
  EXPECT_NE(std::string::npos,
            groups().find(R"({"id":)" + id + R"(,"name":"db servers","hosts":[]})"));

  // The limit is tried from both sides: a name of exactly kLongestName characters is accepted
  // here, and the same name with one more n is refused below.
  const std::string longest(HostGroupServlet::kLongestName, 'n');
  EXPECT_EQ(200, post("/admin/groups/create", "name=" + longest).status);
  struct {
    std::string body;
    int status;
    const char *error;
  } refused[] = {
      {"", 400, "Invalid Host Group name"},
      {"name=", 400, "Invalid Host Group name"},
      {"name=" + longest + "n", 400, "Invalid Host Group name"},
      {"name=web", 400, "ServletException: Host group exists already. Please choose another name"},
  };
  for (const auto &r : refused) {
    SCOPED_TRACE(r.body.substr(0, 20));
    expectAnswer(post("/admin/groups/create", r.body), r.status,
                 std::string(R"({"error":")") + r.error + "\"}");
  }
  drain();
  EXPECT_EQ("db servers", text("SELECT name FROM hostgroup, name WHERE hostgroup.nameid=name.id "
                               "AND hostgroup.id=" +
                               id));
  // The two seeded groups, "db servers" and the longest name make four; the refused requests left
  // no row.
  EXPECT_EQ("4", text("SELECT COUNT(*) FROM hostgroup"));
}

TEST_P(HostGroupServletTest, UpdateRenamesToAFreeNameOrTheGroupsOwn) {
  expectAnswer(
      post("/admin/groups/update", "id=602&name=web"), 400,
      R"({"error":"ServletException: Host group exists already. Please choose another name"})");
  // A group's own name does not count as taken, so saving it unchanged succeeds.
  expectAnswer(post("/admin/groups/update", "id=602&name=spare"), 200, "");
  expectAnswer(post("/admin/groups/update", "id=602&name=backup"), 200, "");
  expectAnswer(post("/admin/groups/update", "id=999&name=other"), 404,
               R"({"error":"ServletException: Host Group id 999 not found"})");
  // A missing id is read as -1, which no group has, so the answer is 404 and not 400.
  expectAnswer(post("/admin/groups/update", "name=other"), 404,
               R"({"error":"ServletException: Host Group id -1 not found"})");
  expectAnswer(post("/admin/groups/update", "id=602"), 400,
               R"({"error":"Invalid Host Group name"})");
  EXPECT_NE(std::string::npos, groups().find(R"({"id":602,"name":"backup","hosts":[]})"));
  // The old name is free again.
  EXPECT_EQ(200, post("/admin/groups/create", "name=spare").status);
  drain();
  EXPECT_EQ("backup", text("SELECT name FROM hostgroup, name WHERE hostgroup.nameid=name.id AND "
                           "hostgroup.id=602"));
}

TEST_P(HostGroupServletTest, MembersComeAndGoFromTheWebInterfaceOnly) {
  // A host that does not exist joins all the same.
  expectAnswer(post("/admin/groups/add", "id=601&hostid=202&hostid=999"), 200, "");
  // The first member goes, the agent's stays.
  expectAnswer(post("/admin/groups/remove", "id=601&hostid=201&hostid=203"), 200, "");
  // Web began with 201 from the web interface and 203 from the agent. Adding 202 and 999 and
  // removing 201 and 203 leaves 202, 203 and 999, as a member of origin 1 is passed over without
  // an error. Members are listed by host id.
  EXPECT_EQ(
      R"("groups":[{"id":601,"name":"web","hosts":[{"id":202,"origin":0},{"id":203,"origin":1},)"
      R"({"id":999,"origin":0}]},{"id":602,"name":"spare","hosts":[]}]})",
      groups());
  // Written without waiting for another change of the group.
  drain();
  // Three rows in all, and three that match below, together mean that exactly these rows are
  // there.
  EXPECT_EQ("3", text("SELECT COUNT(*) FROM groupedhost WHERE groupid=601"));
  EXPECT_EQ("3", text("SELECT COUNT(*) FROM groupedhost WHERE groupid=601 AND ((hostid=202 AND "
                      "origin=0) OR (hostid=203 AND origin=1) OR (hostid=999 AND origin=0))"));
}

TEST_P(HostGroupServletTest, MemberChangesAreRefusedWhole) {
  const std::string before = groups();
  const std::string log = path() + "/host.log";
  // A log file of this test's own, so that the search below finds only what is logged from here
  // on.
  host_->setLogger(std::make_unique<yurn::Logger>(log.c_str()));
  struct {
    const char *path;
    const char *body;
    int status;
    const char *error;
  } refused[] = {
      {"add", "id=601", 400, "missing required parameters"},
      {"remove", "hostid=201", 400, "missing required parameters"},
      // A group that does not exist, as for a rename.
      {"add", "id=999&hostid=201", 404,
       "Cannot add hosts to hostgroup (id=999) -- group not found"},
      {"remove", "id=999&hostid=201", 404,
       "Cannot remove hosts from hostgroup (id=999) -- group not found"},
      {"update", "id=999&name=web2", 404, "ServletException: Host Group id 999 not found"},
      {"delete", "id=999", 404,
       "Failed to delete hostgroup id [999]-- ServletException: Hostgroup not found (id=999)"},
      // A value that is no number is the user's error.
      {"add", "id=602&hostid=201&hostid=x", 400, "ServletException: hostid: For input string x"},
      {"remove", "id=601&hostid=201&hostid=", 400, "ServletException: hostid: require a value."},
      {"add", "id=60x&hostid=201", 400, "ServletException: id: For input string 60x"},
      {"remove", "id=99999999999999999999&hostid=201", 400,
       "ServletException: id: For input string 99999999999999999999"},
      {"update", "id=six&name=web2", 400, "ServletException: id: For input string six"},
      {"delete", "id=", 400, "ServletException: id: require a value."},
  };
  for (const auto &r : refused) {
    SCOPED_TRACE(std::string(r.path) + "?" + r.body);
    yurn::test::Reply reply = post(std::string("/admin/groups/") + r.path, r.body);
    EXPECT_EQ(r.status, reply.status);
    EXPECT_EQ(std::string(R"({"error":")") + r.error + "\"}", reply.body);
  }
  // Several requests mix a good host id with a bad one, such as 201 and then x. The list is the
  // same as before, so the good id was not applied either.
  EXPECT_EQ(before, groups());
  // Each refusal is a line of the log of its own.
  host_->getLogger()->flush();
  std::string lines = yurn::test::fileContents(log);
  for (const auto &r : refused) {
    SCOPED_TRACE(r.error);
    size_t at = lines.find(r.error);
    ASSERT_NE(at, std::string::npos) << lines;
    // The newline has to follow the message directly. at() throws if the log ends right after the
    // message, where an index would read the terminator.
    EXPECT_EQ('\n', lines.at(at + strlen(r.error))) << lines;
  }
}

TEST_P(HostGroupServletTest, DeleteTakesTheGroupFromListAndTables) {
  drain();
  expectAnswer(post("/admin/groups/delete", "id=601"), 200, "");
  EXPECT_EQ(R"("groups":[{"id":602,"name":"spare","hosts":[]}]})", groups());
  // Read without a drain after the request: unlike the other changes, a delete has reached the
  // database by the time it is answered.
  EXPECT_EQ("0", text("SELECT COUNT(*) FROM hostgroup WHERE id=601"));
  EXPECT_EQ("0", text("SELECT COUNT(*) FROM groupedhost WHERE groupid=601"));
  // The second half needs the x delimiter, because its text holds a parenthesis followed by a
  // quote, which would end a plain raw string early.
  expectAnswer(post("/admin/groups/delete", "id=601"), 404,
               R"({"error":"Failed to delete hostgroup id [601]-- ServletException: Hostgroup )"
               R"x(not found (id=601)"})x");
  expectAnswer(post("/admin/groups/delete", ""), 404,
               R"({"error":"Failed to delete hostgroup id [-1]-- ServletException: Hostgroup )"
               R"x(not found (id=-1)"})x");

  // A database that refuses the delete is a failure, and the group stays.
  pool_->getConnectionOrException()->execute("DROP TABLE rulerowhostgroup;");
  // The delete also needs the table just dropped, so it fails in the database. That is answered
  // with 500, apart from the 404 of an unknown group.
  expectAnswer(post("/admin/groups/delete", "id=602"), 500,
               R"({"error":"Failed to delete hostgroup id [602]-- ServletException: The database )"
               R"(did not delete the group"})");
  // The group leaves the list only once the database has deleted it, so list and table still agree
  // after the failure.
  EXPECT_EQ(R"("groups":[{"id":602,"name":"spare","hosts":[]}]})", groups());
  EXPECT_EQ("1", text("SELECT COUNT(*) FROM hostgroup WHERE id=602"));
}

// Runs each test once for every dialect, with the dialect in the test's name.
INSTANTIATE_TEST_SUITE_P(Dialects, HostGroupServletTest,
                         testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
