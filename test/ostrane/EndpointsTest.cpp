// Every JSON endpoint of the application, on the routes the server makes,
// asked by an administrator, by a user whose role sees one host group, and
// by nobody signed in, over a started application with seeded hosts,
// services, groups and events: each answers valid JSON, or the empty body or
// plain text its servlet promises, or its documented error status with a
// JSON error; the restricted user never reads a host outside his group.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "JsonSupport.hpp"
#include "ServletTestSupport.hpp"
#include "ostrane/Ostrane.hpp"
#include "ostrane/Routes.hpp"
#include "system/Time.hpp"

namespace ostrane {
namespace {

using yurn::test::Reply;

// Hosts alpha (in group web), beta and gamma, with delta to be deleted;
// events on alpha, beta and gamma. The viewer's role sees group web only.
std::string seeded() {
  // Dated ten minutes back from the moment of seeding, so the events have the same age whenever
  // the test runs. The second is taken once and shared by all three events, which differ only in
  // collectedusec: 0, 1 and 2.
  const std::string recent = std::to_string(yurn::Time::now() - 600);
  // Plain INSERTs, as the same text is run on every dialect. Rows come before those that refer to
  // them: names, hosts, services, then the group and the role. What the viewer may see follows
  // from a chain of ids: user 10 has role 21, whose row 31 holds a permission and group 601, whose
  // one host is 201, alpha. User 10 is not inserted here and has to exist already. The request
  // tables below use these ids as literals, so a renumbered row must be changed there too. Host
  // 204 has no service, event or group, so deleting it takes nothing from the other cases.
  return "INSERT INTO name (id, name) VALUES (101, 'alpha'), (102, 'beta'), (103, 'gamma'), "
         "(104, 'delta'), (107, 'web'), (111, 'cpu'), (112, 'disk');"
         "INSERT INTO host (id, nameid, tavroid, ipaddrin, portin, poll, description) VALUES "
         "(201, 101, 'a1', '127.0.0.1', 1, 30, ''), (202, 102, 'a2', '127.0.0.1', 1, 30, ''), "
         "(203, 103, 'a3', '127.0.0.1', 1, 30, ''), (204, 104, 'a4', '127.0.0.1', 1, 30, '');"
         "INSERT INTO service (id, nameid, hostid, type, status, monitoringstate) VALUES "
         "(301, 111, 201, 5, 0, 1), (302, 112, 201, 0, 1, 1), (303, 111, 202, 5, 0, 1), "
         "(304, 111, 203, 5, 0, 1);"
         "INSERT INTO hostgroup (id, nameid) VALUES (601, 107);"
         "INSERT INTO groupedhost (groupid, hostid, origin) VALUES (601, 201, 0);"
         "INSERT INTO roles (id, role, description, admin, active, builtin) VALUES "
         "(21, 'web viewers', NULL, 0, 1, 0);"
         "INSERT INTO rolerow (id, roleid) VALUES (31, 21);"
         "INSERT INTO rolerowpermission (rolerowid, permission) VALUES (31, 2);"
         "INSERT INTO rolerowhostgroup (rolerowid, hostgroupid) VALUES (31, 601);"
         "INSERT INTO userroles (userid, roleid) VALUES (10, 21);"
         "INSERT INTO event (id, hostid, collectedsec, collectedusec, service_nameid, "
         "servicetype, event, state, action, message, active, hasnotice) VALUES "
         "(401, 201, " +
         recent + ", 0, 112, 0, 2, 1, 1, 'disk full', 1, 0), (402, 202, " + recent +
         ", 1, 111, 5, 2, 1, 1, 'beta cpu high', 1, 0), (403, 203, " + recent +
         ", 2, 111, 5, 2, 0, 1, 'gamma cpu ok', 1, 0);";
}

// What an endpoint answers a user.
enum class Answer {
  // The text is only parsed, not compared, so a row of this kind holds whatever the rows before it
  // have stored.
  Json,    // 200 and a JSON text
  Empty,   // 200 and no body
  Text,    // 200 and plain text
  // The 403 is fixed in expect(), which does not look at the row's status for this kind. A row can
  // therefore pair it with an Error for the administrator: starting a service on host 201 is 500
  // for him and 403 for the viewer.
  Denied,  // 403 {"error":"ServletException: Permission denied..."}
  // Also used for a 403 that need not begin with the permission text, as when the viewer asks for
  // the status of host 202.
  Error,   // the case's status and a JSON object with "error"
};

// One request and what each of the two signed-in users must get for it. It stays an aggregate, so
// that the table's rows can be written as plain lists and leave off the status where neither
// answer is an Error.
struct Endpoint {
  const char *method;
  std::string path;
  // Empty for the GET rows, whose parameters stand in the path; ask() passes it on either way.
  std::string form;  // a POST's body
  Answer admin;
  Answer viewer;
  // Shared by both users, so one row cannot expect two different Error statuses. A row with an
  // Error has to set it: the default 0 would be compared with the reply's status and fail.
  int status = 0;  // of Error
};

// Runs the requests against a started application for one dialect at a time. The base class asks
// for the rows and the servlets through the two overrides; ask() then sends a request and expect()
// judges the reply, so a test body is a table and a loop.
class EndpointsTest : public test::StartedApplicationFixture {
 protected:
  std::string seed() override { return seeded(); }

  // The aliases go into the same context after the application's own servlets. The table asks some
  // endpoints by their plain path and others under /api/2, so both forms have to be answered here.
  void addServlets(yurn::Context &root) override {
    app_->addServlets(root, {&server_->connector()});
    Routes::addAliases(root);
  }

  // The login is put directly in front of the form's content type with nothing between them, so it
  // has to be complete header text that ends its own line. An empty login makes a request without
  // credentials. Only method, path and form of the endpoint are read; its expected answers are
  // left to the caller.
  Reply ask(const Endpoint &e, const std::string &login) {
    return yurn::test::ask(port_, e.method, e.path, login + test::kFormType, e.form);
  }

  // The failures of reply as an answer of kind to endpoint e.
  static void expect(const Endpoint &e, Answer kind, const Reply &reply) {
    // There is no default branch: a kind added to Answer needs its own case here, or replies of
    // that kind would pass with nothing checked. The checks are EXPECTs, so one wrong reply does
    // not keep the remaining rows from being asked.
    switch (kind) {
      case Answer::Json:
        EXPECT_EQ(200, reply.status) << reply.body;
        // Building the Flat is the parse, and it throws on text that is not JSON. The body is
        // printed with the failure, since the exception alone would not show what the server sent.
        EXPECT_NO_THROW(test::Flat{reply.body}) << reply.body;
        // Checked apart from the parse, so that a missing body fails whatever the parser makes of
        // an empty text.
        EXPECT_FALSE(reply.body.empty());
        break;
      case Answer::Empty:
        EXPECT_EQ(200, reply.status) << reply.body;
        // A 200 alone is not enough: a servlet that starts to write something, even valid JSON,
        // breaks the row.
        EXPECT_EQ("", reply.body);
        break;
      case Answer::Text:
        EXPECT_EQ(200, reply.status) << reply.body;
        // A search rather than a comparison, so that a charset may follow the type. The text
        // itself is left open.
        EXPECT_NE(std::string::npos, reply.header("Content-Type").find("text/plain"));
        break;
      case Answer::Denied:
      // Both kinds are a JSON object with an error text. They differ in where the status comes
      // from and in how much of the text is fixed.
      case Answer::Error: {
        EXPECT_EQ(kind == Answer::Denied ? 403 : e.status, reply.status) << reply.body;
        // The placeholder starts with '<', so if the body cannot be parsed the quote check below
        // fails and prints the body, instead of an exception ending the test in the middle of the
        // table.
        std::string error = "<not JSON>";
        try {
          // The value is kept as it stands in the JSON, with its quotes, which is why the checks
          // below look for a leading quote.
          error = test::Flat(reply.body)["error"];
        } catch (...) {
        }
        // A leading quote shows that the value is a string, not a number, null or a nested object.
        EXPECT_EQ('"', error.front()) << reply.body;
        // Only the beginning is fixed: position 0 means that the text starts with these words, and
        // what follows them may differ from servlet to servlet.
        if (kind == Answer::Denied)
          EXPECT_EQ(0u, error.find("\"ServletException: Permission denied")) << reply.body;
        break;
      }
    }
  }
};

// All rows run against one application and its one database, so what a row changes is there for
// the rows after it. Each row is asked three times: signed out, as the viewer, as the
// administrator. Where the viewer is to be denied, the administrator's request also depends on
// that refusal: had the viewer's creation of user carol gone through, the administrator's would
// meet a name already taken.
TEST_P(EndpointsTest, EveryEndpointAnswersJSONOrItsDocumentedError) {
  using A = Answer;
  // The order of some rows matters. Adding host 203 to group 601 lets the viewer see gamma until
  // the next row removes it, so no other row should come between them. The update of user 10
  // changes the viewer himself and repeats his name and role 21, because later rows still sign in
  // as him and expect his limits. Likewise the updates of host 201 and group 601 keep their names.
  // The uptime row with range=11 ends its dates at the largest signed 64-bit value, which must
  // still give JSON.
  const std::vector<Endpoint> endpoints = {
      // The dictionaries.
      {"GET", "/map", "", A::Json, A::Json},
      {"POST", "/map/event", "", A::Json, A::Json},
      {"GET", "/map/user", "", A::Json, A::Json},
      {"GET", "/map/user/remote", "", A::Json, A::Json},
      {"GET", "/map/service", "", A::Json, A::Json},
      {"GET", "/map/servicegroup", "", A::Json, A::Json},
      {"GET", "/map/id", "", A::Json, A::Json},
      {"GET", "/map/name/host", "", A::Json, A::Json},
      {"GET", "/api/2/map/service?hostid=202", "", A::Json, A::Json},
      {"GET", "/map/service?hostid=x", "", A::Error, A::Error, 400},
      // The session's values.
      {"POST", "/session/put", "page=1", A::Empty, A::Empty},
      {"GET", "/session/get", "", A::Json, A::Json},
      {"POST", "/api/2/session/delete", "page", A::Empty, A::Empty},
      {"GET", "/session/other", "", A::Error, A::Error, 405},
      // Host status.
      {"GET", "/status/hosts/list", "", A::Json, A::Json},
      {"GET", "/status/hosts/summary", "", A::Json, A::Json},
      {"GET", "/status/hosts/get?id=201", "", A::Json, A::Json},
      {"GET", "/api/2/status/hosts/get?id=202", "", A::Json, A::Error, 403},
      {"POST", "/status/hosts/other", "", A::Error, A::Error, 404},
      // Analytics.
      {"GET", "/reports/analytics/get", "", A::Json, A::Json},
      {"POST", "/reports/analytics/get", "range=4&hostid=202", A::Json, A::Json},
      {"GET", "/reports/analytics/get?range=12", "", A::Error, A::Error, 400},
      {"POST", "/reports/analytics/other", "", A::Error, A::Error, 404},
      // Events.
      {"GET", "/reports/events/list", "", A::Json, A::Json},
      {"GET", "/reports/events/summary", "", A::Json, A::Json},
      {"GET", "/api/2/reports/events/get?id=401", "", A::Json, A::Json},
      {"GET", "/reports/events/get?id=402", "", A::Json, A::Error, 404},
      {"POST", "/reports/events/notice", "id=401&notice=seen", A::Empty, A::Empty},
      {"POST", "/reports/events/dismiss", "id=403", A::Empty, A::Error, 404},
      {"GET", "/reports/events/dismiss", "", A::Error, A::Error, 405},
      // Uptime.
      {"GET", "/reports/uptime/list", "", A::Json, A::Json},
      {"GET", "/reports/uptime/get?range=11&datefrom=1&dateto=9223372036854775807", "", A::Json,
       A::Json},
      {"GET", "/reports/uptime/host/list?id=201", "", A::Json, A::Json},
      {"GET", "/api/2/reports/uptime/host/get?id=202", "", A::Json, A::Error, 403},
      // The system notices.
      {"GET", "/admin/general/messages", "", A::Json, A::Json},
      // Hosts.
      {"GET", "/admin/hosts/list", "", A::Json, A::Denied},
      {"GET", "/api/2/admin/hosts/get?id=201", "", A::Json, A::Denied},
      {"POST", "/admin/hosts/update", "id=201&hostname=alpha&tavrouser=u&tavropassword=p", A::Empty,
       A::Denied},
      {"POST", "/admin/hosts/test", "ipaddr=127.0.0.1&port=1", A::Json, A::Denied},
      {"POST", "/admin/hosts/action", "id=201&action=start&service=cpu", A::Error, A::Denied, 500},
      {"POST", "/admin/hosts/delete", "id=204", A::Empty, A::Denied},
      {"POST", "/admin/hosts/other", "", A::Error, A::Error, 404},
      // Host groups.
      {"GET", "/admin/groups/list", "", A::Json, A::Denied},
      {"POST", "/admin/groups/create", "name=fresh", A::Json, A::Denied},
      {"POST", "/api/2/admin/groups/update", "id=601&name=web", A::Empty, A::Denied},
      {"POST", "/admin/groups/add", "id=601&hostid=203", A::Empty, A::Denied},
      {"POST", "/admin/groups/remove", "id=601&hostid=203", A::Empty, A::Denied},
      {"POST", "/admin/groups/delete", "id=999", A::Error, A::Denied, 404},
      // Users.
      {"GET", "/admin/users/list", "", A::Json, A::Denied},
      {"GET", "/api/2/admin/users/get?id=10", "", A::Json, A::Json},
      {"GET", "/admin/users/get?id=7", "", A::Json, A::Denied},
      {"GET", "/admin/users/avatar?id=10", "", A::Error, A::Error, 404},
      {"POST", "/admin/users/create", "uname=carol&password=plumtaver&fullname=Carol", A::Empty,
       A::Denied},
      {"POST", "/admin/users/update", "id=10&uname=viewer&fullname=Vic&roleid=21", A::Empty,
       A::Empty},
      {"POST", "/admin/users/upload", "", A::Error, A::Error, 400},
      {"POST", "/admin/users/delete", "id=99", A::Error, A::Denied, 404},
      // Roles.
      {"GET", "/admin/roles/list", "", A::Json, A::Denied},
      {"POST", "/admin/roles/create", "name=fresh&admin=0&active=1&rolerowscount=0", A::Json,
       A::Denied},
      {"POST", "/admin/roles/adduser", "id=21&userid=7", A::Empty, A::Denied},
      {"POST", "/admin/roles/removeuser", "id=21&userid=7", A::Empty, A::Denied},
      {"POST", "/admin/roles/updateactive", "id=21&active=1", A::Empty, A::Denied},
      {"POST", "/admin/roles/other", "", A::Error, A::Error, 404},
      // Settings.
      {"GET", "/admin/settings/get", "", A::Json, A::Denied},
      {"POST", "/admin/settings/update", "auditmd5password=1&auditdefaultpassword=1", A::Json,
       A::Denied},
      {"POST", "/admin/settings/other", "", A::Error, A::Error, 404},
      // Alert rules.
      {"GET", "/admin/alerts/list", "", A::Json, A::Denied},
      {"POST", "/admin/alerts/create",
       "description=rule&operator=0&rulerowscount=0&actionrowscount=0", A::Json, A::Denied},
      {"POST", "/admin/alerts/updateactive", "active=1", A::Error, A::Denied, 400},
      {"POST", "/admin/alerts/delete", "id=999", A::Empty, A::Denied},
      {"POST", "/admin/alerts/testmessage", "action=5", A::Error, A::Denied, 400},
      {"POST", "/admin/alerts/testprogram", "program=echo+hi", A::Text, A::Denied},
      {"POST", "/admin/alerts/other", "", A::Error, A::Error, 404},
      // Alert messages.
      {"GET", "/admin/alert/messages/list", "", A::Json, A::Denied},
      {"POST", "/admin/alert/messages/update",
       "sendername=Ops&senderaddress=ops%40example.com&contenttype=0&flushinterval=1&maxevents=9",
       A::Json, A::Denied},
      {"GET", "/admin/alert/messages/other", "", A::Error, A::Error, 404},
      // Mail and chat servers.
      {"GET", "/admin/alert/mail/list", "", A::Json, A::Denied},
      {"POST", "/admin/alert/mail/test", "host=127.0.0.1&port=1", A::Json, A::Denied},
      {"POST", "/admin/alert/mail/delete", "id=999", A::Empty, A::Denied},
      {"GET", "/admin/alert/jabber/list", "", A::Json, A::Denied},
      {"POST", "/admin/alert/jabber/test", "host=127.0.0.1&port=1", A::Json, A::Denied},
      {"POST", "/admin/alert/jabber/other", "", A::Error, A::Error, 404},
      // The release checks of the first run.
      {"POST", "/welcome/settavro", "newtavronotification=off", A::Json, A::Denied},
      {"POST", "/welcome/setostrane", "newostranenotification=off", A::Json, A::Denied},
  };
  // Both logins are built once and sent anew with each request, so a row does not have to follow a
  // sign-in.
  const std::string admin = test::basic("admin", "secret");
  const std::string viewer = test::basic("viewer", "secret");
  for (const Endpoint &e : endpoints) {
    // The checks in expect() are shared by all rows, and a failure there shows only its own line.
    // The trace adds the method, path and form; the inner ones add who was asking, and their
    // blocks end each before the next user's turn.
    SCOPED_TRACE(std::string(e.method) + " " + e.path + " " + e.form);
    {
      SCOPED_TRACE("signed out");
      // Expected of each row alike, also of those with an unknown action or a bad value:
      // /session/other is 405 to a signed-in user but 401 here. The sign-in is thus decided before
      // the path's last part, the method or the form is looked at, and the request must leave the
      // row's work undone for the two that follow.
      EXPECT_EQ(401, ask(e, "").status);
    }
    {
      SCOPED_TRACE("restricted");
      // The viewer asks before the administrator, so he meets the data as the row before left it.
      // Event 403 shows why: he gets 404 for dismissing it while it is still there, and the
      // administrator then dismisses it.
      Reply reply = ask(e, viewer);
      // Whatever the kind of answer, the body is also searched below for the hosts outside his
      // group, so an error text that names one of them fails as well.
      expect(e, e.viewer, reply);
      // Only alpha is his to see.
      for (const char *hidden : {"beta", "gamma", "delta"})
        EXPECT_EQ(std::string::npos, reply.body.find(hidden)) << hidden << " in " << reply.body;
    }
    {
      SCOPED_TRACE("administrator");
      // Asked last, as this is the request that makes the change in most of the rows that store or
      // delete something. No names are searched for, since the administrator may read all hosts.
      expect(e, e.admin, ask(e, admin));
    }
  }
}

// Every value of an administration form that the server does not take, too
// long, out of its range, missing, naming nothing or clashing with what is
// stored, is the user's error: 400 (404 for what the form names but does
// not exist) with the message the form shows, never a failure of the
// server.
TEST_P(EndpointsTest, EveryRefusedFormValueIsTheUsersError) {
  // Appended to host forms so that the agent's user and password are present and the value under
  // test is the one refused. The row about the missing tavrouser writes its form out without it.
  const std::string host = "&tavrouser=u&tavropassword=p";
  // Leaves out actionrowscount, which the rows add themselves along with the action they try.
  const std::string rule = "&operator=0&rulerowscount=0";
  // Has no leading '&', unlike the two above, so it goes first in a form. The row with the 70000
  // character sender name adds a second sendername after this short one and still expects the
  // length error.
  const std::string messages = "sendername=Ops&senderaddress=ops%40example.com&contenttype=0";
  // A POST by the administrator and the exact refusal it must get. Several values sit right at a
  // limit: 256 characters where 255 are allowed, 21 for a login name of 20, 10241 for a note of
  // 10240, and ports 0 and 65536 on either side of 1 to 65535. Others, such as the 70000 character
  // names, go far beyond it and must give the same kind of message.
  struct Case {
    std::string path;
    std::string form;
    // Written without JSON escapes and put between quotes as it is when compared, so a message
    // with a quote or backslash in it would have to be given here in its escaped form.
    std::string error;  // the answer's "error"
    // Rows give a status only where the form is well made but names something that does not exist,
    // which is 404.
    int status = 400;
  } cases[] = {
      // Hosts.
      {"/admin/hosts/update", "id=201&hostname=" + std::string(256, 'h') + host,
       "ServletException: hostname: Input too long (max 255 characters)"},
      {"/admin/hosts/update", "id=201&hostname=alpha&portout=1234567" + host,
       "ServletException: portout: Input too long (max 6 characters)"},
      {"/admin/hosts/update", "id=201&hostname=alpha&tavropassword=p",
       "ServletException: tavrouser: require a value."},
      {"/admin/hosts/update", "id=201&hostname=alpha&status=3" + host,
       "ServletException: status: Invalid value 3 (0 Active, 1 Inactive, 2 Ignored)"},
      {"/admin/hosts/update", "hostname=alpha" + host,
       "ServletException: Missing required host id parameter"},
      {"/admin/hosts/delete", "",
       "ServletException: Missing required host id parameter or inactive value"},
      {"/admin/hosts/action", "id=201&action=explode&service=cpu",
       "ServletException: Invalid action"},
      {"/admin/hosts/action", "id=201&action=stop", "ServletException: Service name is required"},
      {"/admin/hosts/action", "action=stop&service=cpu", "ServletException: Host id is required"},
      {"/admin/hosts/action", "id=201&action=stop&service=mail",
       "ServletException: Service name not found", 404},
      {"/admin/hosts/test", "ipaddr=127.0.0.1&port=0" + host,
       "ServletException: port: Invalid value 0 (1 to 65535)"},
      {"/admin/hosts/test", "ipaddr=127.0.0.1&port=70000" + host,
       "ServletException: port: Invalid value 70000 (1 to 65535)"},
      {"/admin/hosts/test", "ipaddr=" + std::string(300, 'a') + "&port=2812" + host,
       "ServletException: ipaddr: Input too long (max 255 characters)"},
      {"/admin/hosts/delete", "id=99999", "ServletException: Host not found (id=99999)", 404},
      // Host groups.
      {"/admin/groups/create", "name=" + std::string(257, 'g'), "Invalid Host Group name"},
      {"/admin/groups/create", "name=web",
       "ServletException: Host group exists already. Please choose another name"},
      {"/admin/groups/update", "id=999&name=other", "ServletException: Host Group id 999 not found",
       404},
      {"/admin/groups/remove", "id=999&hostid=201",
       "Cannot remove hosts from hostgroup (id=999) -- group not found", 404},
      {"/admin/groups/add", "id=999&hostid=201",
       "Cannot add hosts to hostgroup (id=999) -- group not found", 404},
      {"/admin/groups/delete", "id=999",
       "Failed to delete hostgroup id [999]-- ServletException: Hostgroup not found (id=999)", 404},
      // Roles.
      {"/admin/roles/create", "admin=0&active=1",
       "ServletException: Missing required name parameter"},
      {"/admin/roles/create", "name=" + std::string(70000, 'r') + "&admin=0&active=1",
       "ServletException: name: Input too long (max 255 characters)"},
      {"/admin/roles/create", "name=web+viewers&admin=0&active=1",
       "ServletException: Role already exist. Please choose another name"},
      {"/admin/roles/update", "id=21&name=web&admin=0&active=1",
       "ServletException: Missing required description parameter"},
      {"/admin/roles/update", "id=999&name=web&description=&admin=0&active=1",
       "ServletException: Role id 999 not found", 404},
      {"/admin/roles/update", "id=4&name=admin&description=&admin=0&active=1",
       "ServletException: The built-in administrator role must stay active and keep its admin "
       "flag"},
      {"/admin/roles/delete", "", "ServletException: Missing required role id parameter"},
      {"/admin/roles/delete", "id=4", "ServletException: Built-in role cannot be deleted"},
      {"/admin/roles/adduser", "id=21", "ServletException: missing required userid parameters"},
      {"/admin/roles/removeuser", "id=21", "ServletException: missing required parameters"},
      {"/admin/roles/updateactive", "id=21", "ServletException: Missing required active parameter"},
      {"/admin/roles/updateactive", "id=4&active=0",
       "ServletException: Built-in role cannot be disabled"},
      {"/admin/roles/adduser", "id=99999&userid=1", "ServletException: Role id 99999 not found",
       404},
      {"/admin/roles/adduser", "id=21&userid=99999", "ServletException: User id 99999 not found",
       404},
      {"/admin/roles/removeuser", "id=99999&userid=1", "ServletException: Role id 99999 not found",
       404},
      {"/admin/roles/updateactive", "id=99999&active=1",
       "ServletException: Role id 99999 not found", 404},
      {"/admin/roles/delete", "id=99999", "ServletException: Role id 99999 not found", 404},
      // Users.
      {"/admin/users/create", "uname=" + std::string(21, 'u') + "&password=plumtaver",
       "ServletException: uname: Input too long (max 20 characters)"},
      {"/admin/users/create", "uname=carol&fullname=N",
       "ServletException: password: require a value."},
      {"/admin/users/create", "uname=Admin&password=plumtaver&fullname=N",
       "ServletException: User Name already exists. Please choose another one"},
      {"/admin/users/create", "uname=+carol&password=plumtaver&fullname=N",
       "ServletException: uname: A login name cannot begin or end with a blank"},
      {"/admin/users/create", "uname=opera%D1%82or&password=plumtaver&fullname=N",
       "ServletException: uname: A login name cannot mix Latin, Greek and Cyrillic letters. Please "
       "write it in one of these scripts"},
      {"/admin/users/update", "id=10&uname=viewer&image=picture.exe&fullname=N",
       "ServletException: Invalid image file"},
      {"/admin/users/create", "uname=okname2&fullname=a&password=plumtaver&roleid=99999",
       "ServletException: Role id 99999 not found", 404},
      {"/admin/users/create", "uname=okname2%00b&fullname=a&password=plumtaver",
       "ServletException: uname: A value cannot hold a NUL byte"},
      {"/admin/users/upload", "",
       "ServletException: Uploading user image -- Missing upload image parameter"},
      {"/admin/users/delete", "id=99999", "ServletException: User not found", 404},
      // Settings.
      {"/admin/settings/update", "purgeevents=soon",
       "ServletException: purgeevents: For input string soon"},
      // Mail and chat servers.
      {"/admin/alert/mail/create", "hostname=mail&port=0", "ServletException: Invalid port: 0"},
      {"/admin/alert/mail/create", "hostname=mail&port=65536",
       "ServletException: Invalid port: 65536"},
      {"/admin/alert/mail/create", "hostname=mail&port=25&enableSSL=2",
       "ServletException: Invalid SSL flag: 2"},
      {"/admin/alert/mail/create", "port=25&enableSSL=0",
       "ServletException: Hostname or IP is required"},
      {"/admin/alert/mail/create",
       "hostname=mail&port=25&enableSSL=0&enableAuthentication=1&username=u",
       "ServletException: Username and password required"},
      {"/admin/alert/jabber/create", "hostname=chat&port=0&username=u&password=p",
       "ServletException: Invalid port: 0"},
      {"/admin/alert/jabber/create", "port=5222&username=u&password=p",
       "ServletException: Hostname or IP is required"},
      {"/admin/alert/jabber/create", "hostname=chat&port=5222&username=u",
       "ServletException: Username and password required"},
      {"/admin/alert/mail/create", "hostname=" + std::string(70000, 'm') + "&port=25&enableSSL=0",
       "ServletException: hostname: Input too long (max 255 characters)"},
      {"/admin/alert/jabber/create",
       "hostname=chat&port=5222&password=p&username=" + std::string(70000, 'u'),
       "ServletException: username: Input too long (max 255 characters)"},
      // Alert messages.
      {"/admin/alert/messages/update",
       "sendername=Ops&senderaddress=ops%40example.com&contenttype=3&flushinterval=1&maxevents=1",
       "ServletException: Invalid content type: 3"},
      {"/admin/alert/messages/update", messages + "&flushinterval=-1&maxevents=1",
       "ServletException: Invalid flush interval: -1"},
      {"/admin/alert/messages/update", messages + "&flushinterval=1&maxevents=-1",
       "ServletException: Invalid maximum events per message: -1"},
      {"/admin/alert/messages/update", "contenttype=0&flushinterval=1&maxevents=1",
       "ServletException: The sender address is required"},
      {"/admin/alert/messages/update",
       "senderaddress=nobody&contenttype=0&flushinterval=1&maxevents=1",
       "ServletException: Invalid email address"},
      {"/admin/alert/messages/update",
       messages + "&flushinterval=1&maxevents=1&sendername=" + std::string(70000, 's'),
       "ServletException: sendername: Input too long (max 255 characters)"},
      // Alert rules.
      {"/admin/alerts/create", "operator=0", "ServletException: Please set the rule name"},
      {"/admin/alerts/create", "description=taken" + rule + "&actionrowscount=0",
       "ServletException: Rule exists already. Please choose another name"},
      {"/admin/alerts/update", "description=other" + rule,
       "ServletException: Missing required rule id parameter"},
      {"/admin/alerts/create", "description=r1" + rule + "&actionrowscount=1&action0=9",
       "ServletException: Invalid action: 9"},
      {"/admin/alerts/create",
       "description=r2" + rule + "&actionrowscount=1&action0=1&targets0=nobody",
       "ServletException: Invalid email address"},
      {"/admin/alerts/create",
       "description=r3" + rule + "&actionrowscount=1&action0=3&targets0=no+body",
       "ServletException: Invalid jabber id"},
      {"/admin/alerts/create",
       "description=r4" + rule + "&actionrowscount=1&action0=0&targets0=999",
       "ServletException: Invalid user"},
      {"/admin/alerts/create", "description=r5" + rule + "&actionrowscount=1&action0=4&targets0=",
       "ServletException: Invalid program"},
      {"/admin/alerts/testmessage", "action=4", "ServletException: Unsupported action type: 4"},
      {"/admin/alerts/create", "description=" + std::string(70000, 'r') + rule,
       "ServletException: description: Input too long (max 255 characters)"},
      // Event notes.
      {"/reports/events/notice", "id=401&notice=" + std::string(10241, 'n'),
       "ServletException: notice: the input is too long (max 10240 characters)"},
      {"/reports/events/notice", "id=4x&notice=seen", "ServletException: id: 4x is invalid"},
      {"/reports/events/notice", "notice=seen", "ServletException: id: the field is required"},
  };
  // Only the administrator asks here: the viewer would mostly be stopped by his missing permission
  // before a form value is looked at.
  const std::string admin = test::basic("admin", "secret");
  // Stored before the loop so that the case creating a rule named taken has something to clash
  // with. Its form is the same as that case's, so the name is the only reason left for a refusal.
  // The two answers merely fill the struct, as ask() does not read them.
  const Endpoint taken = {"POST", "/admin/alerts/create",
                          "description=taken" + rule + "&actionrowscount=0", Answer::Json,
                          Answer::Json};
  // An ASSERT, because without this rule the clashing case would succeed in creating it, and its
  // failure would point at the wrong cause.
  ASSERT_EQ(200, ask(taken, admin).status);
  for (const Case &c : cases) {
    // Cut to 120 characters, since some forms are over 70000 long and would bury the failure
    // message.
    SCOPED_TRACE(c.path + " " + c.form.substr(0, 120));
    // The answers and the status only complete the Endpoint. expect() is not used, as it would
    // accept any error text, while these cases fix the whole of it.
    Reply reply = ask({"POST", c.path, c.form, Answer::Error, Answer::Error, c.status}, admin);
    EXPECT_EQ(c.status, reply.status) << reply.body;
    // The whole body is compared, so a further field or a changed word fails. For the unknown
    // action it has to be {"error":"ServletException: Invalid action"}.
    EXPECT_EQ("{\"error\":\"" + c.error + "\"}", reply.body);
  }
  // None of them stored anything.
  for (const char *rule : {"r1", "r2", "r3", "r4", "r5"}) {
    // The rules r1 to r5 have a valid name and are refused for their action, so a server that
    // stored the rule before checking its actions would leave the name in this list. The loop's
    // rule is that name and hides the form fragment of the same name above.
    const Endpoint list = {"GET", "/admin/alerts/list", "", Answer::Json, Answer::Json};
    // Searched with its quotes, so that r1 is found only as a complete JSON string and not inside
    // some longer text.
    EXPECT_EQ(std::string::npos, ask(list, admin).body.find(std::string("\"") + rule + "\""))
        << rule;
  }
  // Two cases could leave this name behind: the one with role 99999, if the user were stored
  // before the role is looked up, and the one with a NUL byte, if okname2%00b were cut at the NUL
  // and stored as okname2.
  const Endpoint users = {"GET", "/admin/users/list", "", Answer::Json, Answer::Json};
  EXPECT_EQ(std::string::npos, ask(users, admin).body.find("okname2"));
}

// Makes each TEST_P above run once per dialect, with the dialect in the test's name. Without it
// the bodies would be compiled but not run.
INSTANTIATE_TEST_SUITE_P(Dialects, EndpointsTest, testing::ValuesIn(dunnel::test::allDialects()),
                         dunnel::test::DialectName());

}  // namespace
}  // namespace ostrane
